// SPDX-License-Identifier: MIT
#include "disc/table_walk.h"

namespace {

// A directory's path from the disc root, built by following its parent
// indices. A chain that leaves the table or runs longer than the deepest
// nesting extracted (which is how a loop shows) stops there; |*broken| then
// says so and the path holds the part that was found.
std::string DirectoryPath(const std::vector<FstEntry>& entries, size_t index,
                          bool* broken) {
  std::vector<size_t> chain{index};
  *broken = false;
  for (uint32_t p = entries[index].offsetOrParent; p != 0;
       p = entries[p].offsetOrParent) {
    if (p >= entries.size() || chain.size() > kMaxDirectoryDepth) {
      *broken = true;
      break;
    }
    chain.push_back(p);
  }
  std::string path;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    path += '/';
    path += entries[*it].name;
  }
  return path;
}

}  // namespace

TableWalk::TableWalk(const FileSystemTable& table) : entries_(table.entries) {
  // The bottom level stands for the root and ends at n, which no index
  // reaches, so it is never removed.
  levels_.push_back({static_cast<int32_t>(entries_.size()), 0, 0, true});
}

bool TableWalk::Next() {
  if (next_ >= entries_.size()) return false;
  const size_t i = next_++;
  // Close the directories that end before this entry, innermost first,
  // taking from the path exactly what each one added to it.
  // The cut leaves the path of the directory the parent field names, which
  // is the enclosing one's exactly when the closed directory's was true.
  while (levels_.back().endIndex <= static_cast<int32_t>(i)) {
    const size_t added = levels_.back().pathPartLength;
    current_path_.resize(current_path_.size() >= added ? current_path_.size() - added : 0);
    current_path_true_ = levels_.back().pathTrue;
    levels_.pop_back();
  }
  const FstEntry& fst = entries_[i];
  entry_ = WalkEntry();
  entry_.index = i;
  entry_.depth = levels_.size() - 1;
  entry_.fst = &fst;
  entry_.isDirectory = fst.type != 0;
  entry_.nestedIn = levels_.back().index;
  if (entry_.isDirectory) {
    current_path_ = DirectoryPath(entries_, i, &entry_.brokenChain);
    // The chain's path is the nesting's when the parent field names the
    // enclosing directory and that one's path is true.
    current_path_true_ = fst.offsetOrParent == entry_.nestedIn && levels_.back().pathTrue &&
                         !entry_.brokenChain;
    entry_.misplaced = !current_path_true_;
    entry_.path = current_path_;
    levels_.push_back({static_cast<int32_t>(fst.lengthOrEnd), fst.name.size() + 1, i,
                       current_path_true_});
  } else {
    entry_.misplaced = !current_path_true_;
    entry_.path = current_path_;
    entry_.path += '/';
    entry_.path += fst.name;
    entry_.dataOffset = fst.offsetOrParent;
    entry_.dataLength = fst.lengthOrEnd;
  }
  return true;
}
