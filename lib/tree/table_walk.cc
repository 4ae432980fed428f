// SPDX-License-Identifier: MIT
#include "tree/table_walk.h"

TableWalk::TableWalk(const FileSystemTable& table) : entries_(table.entries) {
  // The bottom level stands for the root and ends at n, which no index
  // reaches, so it is never removed.
  levels_.push_back({static_cast<int32_t>(entries_.size()), 0, 0, 0, true});
}

bool TableWalk::Charge(uint64_t bytes) {
  if (odd_work_ + bytes > kMaxOddPathWork) return false;
  odd_work_ += bytes;
  return true;
}

bool TableWalk::ChainPath(size_t index, bool* broken) {
  // Followed from the directory up, each step charged before it is taken;
  // a chain that leaves the table or runs longer than the deepest nesting
  // extracted (which is how a loop shows) stops there, broken, and the
  // path holds the part that was found.
  *broken = false;
  chain_.clear();
  for (size_t p = index;; p = entries_[p].offsetOrParent) {
    if (!Charge(entries_[p].name.size() + 1)) return false;
    chain_.push_back(p);
    const uint32_t parent = entries_[p].offsetOrParent;
    if (parent == 0) break;
    if (parent >= entries_.size() || chain_.size() > kMaxDirectoryDepth) {
      *broken = true;
      break;
    }
  }
  current_path_.clear();
  for (auto it = chain_.rbegin(); it != chain_.rend(); ++it) {
    current_path_ += '/';
    current_path_ += entries_[*it].name;
  }
  return true;
}

bool TableWalk::PathsMeet() {
  return current_path_.size() == nest_path_.size() && Charge(current_path_.size()) &&
         current_path_ == nest_path_;
}

bool TableWalk::Next() {
  if (next_ >= entries_.size()) return false;
  const size_t i = next_++;
  current_path_.resize(current_path_.size() - file_part_);
  file_part_ = 0;
  // Close the directories that end before this entry, innermost first,
  // taking from the listed path exactly what each one added to it (which
  // leaves the path of the directory its parent field names) and from the
  // written path its name. Both lose the same length: paths that were the
  // same stay the same; others may meet again.
  while (levels_.back().endIndex <= static_cast<int32_t>(i)) {
    const Level& level = levels_.back();
    current_path_.resize(current_path_.size() >= level.pathPartLength
                             ? current_path_.size() - level.pathPartLength
                             : 0);
    nest_path_.resize(nest_path_.size() - level.nestPartLength);
    levels_.pop_back();
    current_true_ = current_true_ || PathsMeet();
  }
  const FstEntry& fst = entries_[i];
  entry_ = WalkEntry();
  entry_.index = i;
  entry_.depth = levels_.size() - 1;
  entry_.fst = &fst;
  entry_.isDirectory = fst.type != 0;
  entry_.nestedIn = levels_.back().index;
  if (entry_.isDirectory) {
    // Past the deepest nesting extracted nothing is written: the written
    // path is not extended (so no table makes it grow without bound) and
    // the listed one comes from the parent chain, as an odd directory's.
    const bool deep = levels_.size() > kMaxDirectoryDepth;
    // A directory whose parent field names the directory it lies in, whose
    // own path was true, is listed where it is written; another's path is
    // built from its parent chain and compared.
    if (!deep && fst.offsetOrParent == entry_.nestedIn && levels_.back().pathTrue) {
      if (!current_true_ && Charge(nest_path_.size())) current_path_ = nest_path_;
      current_path_ += '/';
      current_path_ += fst.name;
      current_true_ = true;
    } else {
      if (!ChainPath(i, &entry_.brokenChain)) {
        entry_.brokenChain = true;  // not followed: the work is spent
        current_path_ = "/";
        current_path_ += fst.name;
      }
      if (deep) {
        current_true_ = false;
      } else {
        nest_path_ += '/';
        nest_path_ += fst.name;
        current_true_ = PathsMeet();
        nest_path_.resize(nest_path_.size() - fst.name.size() - 1);
      }
    }
    entry_.path = current_path_;
    entry_.misplaced = !current_true_;
    const size_t nest_part = deep ? 0 : fst.name.size() + 1;
    levels_.push_back({static_cast<int32_t>(fst.lengthOrEnd), fst.name.size() + 1, i, nest_part,
                       current_true_});
    if (!deep) {
      nest_path_ += '/';
      nest_path_ += fst.name;
    }
  } else {
    current_path_ += '/';
    current_path_ += fst.name;
    file_part_ = fst.name.size() + 1;
    entry_.path = current_path_;
    entry_.misplaced = !current_true_;
    entry_.dataOffset = fst.offsetOrParent;
    entry_.dataLength = fst.lengthOrEnd;
  }
  return true;
}
