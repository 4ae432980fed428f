// SPDX-License-Identifier: MIT
// One walk of the file-system table, in index order, the way the nesting
// (end indices) and the parent chains describe it. Extraction and listing
// are two consumers of it.
#ifndef DISC_TABLE_WALK_H_
#define DISC_TABLE_WALK_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "disc/disc_image.h"

// The deepest directory nesting that is extracted. Each open directory holds
// a descriptor, and a path this deep is already far past what Windows or
// ordinary tools handle; a real disc nests a handful of levels. It also
// bounds how far a directory's parent chain is followed.
constexpr size_t kMaxDirectoryDepth = 256;

/// One entry as the walk meets it.
struct WalkEntry {
  size_t index = 0;        // in the table
  size_t depth = 0;        // directories open around it (0: at the root)
  const FstEntry* fst = nullptr;
  bool isDirectory = false;
  // The entry's path from the disc root as bytes ("/a/b"): a directory's
  // from its parent chain, a file's from the nesting. Not escaped.
  std::string path;
  bool brokenChain = false;  // a directory whose parent chain loops or
                             // leaves the table (the path holds what was
                             // found)
  // The path (a directory's from its parent chain, a file's from the
  // directory before it) is not the one the nesting writes the entry at:
  // a directory on the way has a parent field that names another entry
  // than the directory it lies in, and the listing would name another
  // place than the one written.
  bool misplaced = false;
  size_t nestedIn = 0;       // the index of the directory it lies in
  uint64_t dataOffset = 0;   // a file's data: where and how long
  uint64_t dataLength = 0;
};

/// Walks entries 1 to n - 1. Before each entry it closes the directories
/// that end there; a consumer that keeps something per open directory keeps
/// |depth| + 1 levels (the root's and one per open directory) and adds one
/// after each directory entry.
class TableWalk {
 public:
  explicit TableWalk(const FileSystemTable& table);
  /// Moves to the next entry; false once every entry has been met.
  bool Next();
  const WalkEntry& entry() const { return entry_; }

 private:
  struct Level {
    int32_t endIndex;
    size_t pathPartLength;  // what the directory added to the current path
    size_t index;           // the directory's own
  };
  // Whether |path| is |nest_path_| followed by "/" and |name|: the place
  // the nesting writes an entry of that name.
  bool IsNestedPlace(const std::string& path, std::string_view name) const;
  const std::vector<FstEntry>& entries_;
  size_t next_ = 1;
  std::vector<Level> levels_;  // the root's end, then each open
                               // directory's
  std::string current_path_;   // as listed: from the parent chains
  std::string nest_path_;      // as written: the open directories' names
  WalkEntry entry_;
};

#endif  // DISC_TABLE_WALK_H_
