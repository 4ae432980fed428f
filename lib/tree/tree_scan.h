// SPDX-License-Identifier: MIT
// Reading a tree of files on disk as it goes into a disc image or an archive: names,
// sizes and what each entry is, kept so that the build can open every file
// again later and refuse one that is not what was scanned.
#ifndef TREE_TREE_SCAN_H_
#define TREE_TREE_SCAN_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tree/file_table.h"
#include "platform/platform.h"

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
  // A link that was followed, and the parts of its target's path below the
  // root (none for the root itself), which the build walks instead.
  bool followed = false;
  std::vector<std::string> target;
  std::vector<SourceNode> children;
  // The root's open directory, which every file is reached from.
  std::shared_ptr<const platform::Directory> handle;
  // A file whose bytes are not on disk: made in memory (|content|: an
  // archive packed back from the directory that stood for it), or the
  // |size| bytes at |imageOffset| of the image a build starts from
  // (|fromImage|: such an archive, unchanged). The scan makes neither.
  std::shared_ptr<const std::vector<uint8_t>> content;
  bool fromImage = false;
  uint64_t imageOffset = 0;
};

/// How a tree is read.
struct ScanOptions {
  // Links to regular files and directories that lie inside the tree are
  // taken for what they lead to (as tar -h); links that lead outside it,
  // nowhere, or around in a loop are refused all the same.
  bool followLinks = false;
  // The most bytes the names may take, each with its NUL: what the
  // format's name table addresses. Counted as the tree is read, so a tree
  // that -L makes large (a directory reached through many links) is
  // refused once it is past what could be built, before it takes memory.
  uint64_t maxNameBytes = kMaxNameTableSize;
  // The most bytes the entries' paths may add up to (each node keeps its
  // path, and builds index them): past it the tree is refused.
  uint64_t maxPathBytes = kMaxPathBytes;
  // How the host's names are stored; a name with no form there is refused.
  platform::NameEncoding names = platform::NameEncoding::kRaw;
};

/// Reads the tree below |root|, which the user named (links on the way to
/// it are followed). Refuses (with the path and the cause) links (every
/// one is reported, up to 50 lines, on lines of their own in |error|),
/// special files, a file too long for the format (4 GiB - 1), a tree
/// nested deeper than 256 levels or with more than 4,194,304 entries.
bool ScanTree(const std::string& root, SourceNode* tree, std::string* error,
              const ScanOptions& options = ScanOptions());

/// The same below the open directory |root|, named |root_path|.
bool ScanTree(platform::Directory root, const std::string& root_path, SourceNode* tree,
              std::string* error, const ScanOptions& options = ScanOptions());

/// Opens the files of a scanned tree again for copying: each relative to
/// the directories of the scan, never through a link (a link the scan
/// followed is walked to by its target's path), and checked to be the file
/// the scan saw (same file, same length), so that a file or directory
/// swapped after the scan, for a link or anything else, is refused instead
/// of packed. Directories stay open along the path of the last file, as
/// files of one directory usually follow one another.
class TreeFileOpener {
 public:
  explicit TreeFileOpener(const SourceNode& root) : root_(root) {}

  /// The file at the end of |path|: the nodes from a child of the root down
  /// to the file. Not open, with "PATH: cause" in |error|, when it cannot
  /// be opened or is not what the scan saw.
  platform::File Open(const std::vector<const SourceNode*>& path, std::string* error);

 private:
  struct OpenLevel {
    const SourceNode* node;
    platform::Directory dir;
  };
  platform::Directory WalkTo(const std::vector<std::string>& parts, size_t count,
                             std::string* error) const;
  platform::Directory OpenDirectory(const platform::Directory& parent, const SourceNode& node,
                                    std::string* error) const;
  platform::File OpenFile(const platform::Directory& here, const SourceNode& node,
                          std::string* error) const;

  const SourceNode& root_;
  std::vector<OpenLevel> open_;
};

/// Puts children in the order official discs use: names compared without
/// regard to the case of ASCII letters, then byte by byte.
void SortLikeDiscs(SourceNode* tree);

/// The order of SortLikeDiscs for two names.
bool DiscOrder(const std::string& a, const std::string& b);

#endif  // TREE_TREE_SCAN_H_
