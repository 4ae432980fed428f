// Making disc images from trees of files: a new layout from a system area
// and a tree, or a modified tree put back into the image it came from,
// where every file and byte that did not change stays where it was.
#ifndef DISC_IMAGE_BUILD_H_
#define DISC_IMAGE_BUILD_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/platform.h"
#include "disc/image_reader.h"

/// Files placed after what an image already holds start on this boundary,
/// as the files of official discs do.
constexpr uint64_t kFileAlignment = 32 * 1024;

/// A tree of files on disk, as it goes into an image. The build reads each
/// file again later, relative to the directories of the scan and without
/// following a link, and refuses one that is not what the scan saw.
struct SourceNode {
  std::string name;      // as it goes onto the disc
  std::string hostName;  // as the host names it in its directory
  bool directory = false;
  uint64_t size = 0;     // a file's length
  std::string path;      // how messages name it
  platform::FileIdentity identity;  // which file or directory the scan saw
  std::vector<SourceNode> children;
  // The root's open directory, which every file is reached from.
  std::shared_ptr<const platform::Directory> handle;
};

/// Reads the tree below |root|, which the user named (links on the way to
/// it are followed). Refuses (with the path and the cause) a link, a
/// special file, a file too long for the format (4 GiB - 1), a tree nested
/// deeper than 256 levels or with more than 4,194,304 entries.
bool ScanTree(const std::string& root, SourceNode* tree, std::string* error);

/// The same below the open directory |root|, named |root_path| in messages.
bool ScanTree(platform::Directory root, const std::string& root_path,
              SourceNode* tree, std::string* error);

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
/// every byte no change touches come from |image|. The things in use are
/// each part of the system area (header, bi2, apploader, executable), the
/// table and every file of the image that holds bytes. A file keeps its
/// offset while it fits the room up to the next thing in use (an unchanged
/// one always does; a file of no bytes occupies nothing, so a grown one has
/// no room where another starts) and overlaps no part of the system area;
/// others and added ones go past the last byte in use, on 32 KiB
/// boundaries. The table is rewritten in its place while it fits up to the
/// next thing in use, else moved past it too (never a file that did not
/// change); the header's maximum table size (a memory size for games of
/// several discs, not room on this one) is raised to the table's size when
/// it is below it. An unmodified extraction gives |image| byte for byte,
/// and holes of the image stay holes where the host keeps them. Entries
/// keep the order of |image|; added ones follow in disc order. Written to
/// |out_path| under a temporary name, renamed when complete.
bool BuildFromImage(const SourceNode& tree, ImageReader& image,
                    const std::string& out_path, BuildReport* report,
                    std::string* error);

/// A new image from the system files in |sys| (boot.bin, bi2.bin,
/// apploader.img, main.dol, opened without following links and checked by
/// their headers before anything is read whole; |sys_path| names it in
/// messages) and |tree|: header, bi2, apploader, DOL and table in that
/// order, then the files in table order on 32 KiB boundaries; padded to the
/// standard disc size unless |trim|. Refuses a tree that does not fit the
/// disc and a missing or malformed system file.
bool BuildFromSystemArea(const platform::Directory& sys, const std::string& sys_path,
                         const SourceNode& tree, bool trim, const std::string& out_path,
                         BuildReport* report, std::string* error);

#endif  // DISC_IMAGE_BUILD_H_
