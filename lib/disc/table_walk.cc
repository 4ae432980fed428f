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
  levels_.push_back({static_cast<int32_t>(entries_.size()), 0, 0});
}

bool TableWalk::IsNestedPlace(const std::string& path, std::string_view name) const {
  return path.size() == nest_path_.size() + 1 + name.size() &&
         path.compare(0, nest_path_.size(), nest_path_) == 0 && path[nest_path_.size()] == '/' &&
         path.compare(nest_path_.size() + 1, name.size(), name) == 0;
}

bool TableWalk::Next() {
  if (next_ >= entries_.size()) return false;
  const size_t i = next_++;
  // Close the directories that end before this entry, innermost first,
  // taking from the listed path exactly what each one added to it (which
  // leaves the path of the directory its parent field names) and from the
  // written path its name.
  while (levels_.back().endIndex <= static_cast<int32_t>(i)) {
    const size_t added = levels_.back().pathPartLength;
    current_path_.resize(current_path_.size() >= added ? current_path_.size() - added : 0);
    const size_t nested = entries_[levels_.back().index].name.size() + 1;
    nest_path_.resize(nest_path_.size() >= nested ? nest_path_.size() - nested : 0);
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
    entry_.path = current_path_;
    levels_.push_back({static_cast<int32_t>(fst.lengthOrEnd), fst.name.size() + 1, i});
  } else {
    entry_.path = current_path_;
    entry_.path += '/';
    entry_.path += fst.name;
    entry_.dataOffset = fst.offsetOrParent;
    entry_.dataLength = fst.lengthOrEnd;
  }
  // An entry is refused exactly when its listing line would name another
  // place than the one it is written at.
  entry_.misplaced = !IsNestedPlace(entry_.path, fst.name);
  if (entry_.isDirectory) {
    nest_path_ += '/';
    nest_path_ += fst.name;
  }
  return true;
}
