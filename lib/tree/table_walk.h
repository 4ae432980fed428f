// SPDX-License-Identifier: MIT
// One walk of the file-system table, in index order, the way the nesting
// (end indices) and the parent chains describe it. Extraction and listing
// are two consumers of it.
#ifndef TREE_TABLE_WALK_H_
#define TREE_TABLE_WALK_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tree/file_table.h"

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
  // from its parent chain, a file's from the nesting. Not escaped; held by
  // the walk until it moves on.
  std::string_view path;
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

/// The bytes of paths a walk builds or compares, in all, for directories
/// whose parent field names another directory than the one they lie in
/// (every other entry costs the length of its own name). Far past any
/// real table; a hostile one cannot make the walk work without bound:
/// past it, such a directory's parent chain is not followed (it is taken
/// as broken, which refuses it).
constexpr uint64_t kMaxOddPathWork = uint64_t{256} << 20;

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
    size_t pathPartLength;  // what the directory added to the listed path
    size_t index;           // the directory's own
    size_t nestPartLength;  // what it added to the written path
    bool pathTrue;          // its listed path was its written path
  };
  // Takes |bytes| of work from the budget for directories whose parent
  // field disagrees with the nesting; false once it is spent.
  bool Charge(uint64_t bytes);
  // Whether the listed path is the written one, compared (charged).
  bool PathsMeet();
  // Makes the listed path that of directory |index| from its parent
  // chain, charged as it is followed; false, with nothing built, once the
  // budget is spent.
  bool ChainPath(size_t index, bool* broken);
  const std::vector<FstEntry>& entries_;
  size_t next_ = 1;
  std::vector<Level> levels_;  // the root's end, then each open
                               // directory's
  std::string current_path_;   // as listed: from the parent chains
  std::string nest_path_;      // as written: the open directories' names
  bool current_true_ = true;   // current_path_ is nest_path_
  size_t file_part_ = 0;       // what the last file added to current_path_
  uint64_t odd_work_ = 0;      // bytes of paths built or compared for them
  std::vector<size_t> chain_;  // a parent chain being followed
  WalkEntry entry_;
};

#endif  // TREE_TABLE_WALK_H_
