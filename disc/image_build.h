// Making disc images from trees of files: a new layout from a system area
// and a tree, or a modified tree put back into the image it came from,
// where every file and byte that did not change stays where it was.
#ifndef DISC_IMAGE_BUILD_H_
#define DISC_IMAGE_BUILD_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "disc/image_reader.h"

/// Files placed after what an image already holds start on this boundary,
/// as the files of official discs do.
constexpr uint64_t kFileAlignment = 32 * 1024;

/// A tree of files on disk, as it goes into an image.
struct SourceNode {
  std::string name;
  bool directory = false;
  uint64_t size = 0;   // a file's length
  std::string path;    // where a file is read from
  std::vector<SourceNode> children;
};

/// Reads the tree below |root|. Refuses (with the path and the cause) a
/// link, a special file, a file too long for the format (4 GiB - 1), a tree
/// nested deeper than 256 levels or with more than 4,194,304 entries.
bool ScanTree(const std::string& root, SourceNode* tree, std::string* error);

/// Puts children in the order official discs use: names compared without
/// regard to the case of ASCII letters, then byte by byte.
void SortLikeDiscs(SourceNode* tree);

/// What a build did.
struct BuildReport {
  uint64_t imageSize = 0;
  size_t files = 0;
  size_t filesMoved = 0;   // with an image to start from: placed past its data
  size_t filesAdded = 0;
  bool tableMoved = false;
};

/// The image |image| with its tree replaced by |tree|: the system area and
/// every byte no change touches come from |image|; a file keeps its offset
/// while it fits the room it had (an unchanged one always does); others
/// and added ones go past the last byte in use, on 32 KiB boundaries; the
/// table is rewritten (in its place when it fits its maximum size), and the
/// header updated. An unmodified extraction gives |image| byte for byte.
/// Entries keep the order of |image|; added ones follow in disc order.
/// Written to |out_path| under a temporary name, renamed when complete.
bool BuildFromImage(const SourceNode& tree, FileImage& image,
                    const std::string& out_path, BuildReport* report,
                    std::string* error);

/// A new image from |sys_dir| (boot.bin, bi2.bin, apploader.img, main.dol)
/// and |tree|: header, bi2, apploader, DOL and table in that order, then the
/// files in table order on 32 KiB boundaries; padded to the standard disc
/// size unless |trim|. Refuses a tree that does not fit the disc and a
/// missing or malformed system file.
bool BuildFromSystemArea(const std::string& sys_dir, const SourceNode& tree,
                         bool trim, const std::string& out_path,
                         BuildReport* report, std::string* error);

#endif  // DISC_IMAGE_BUILD_H_
