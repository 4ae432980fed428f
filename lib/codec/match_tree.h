// SPDX-License-Identifier: MIT
// The match search for every position, as the smallest parses need it: the
// longest earlier match of 3 to 273 bytes starting 1 to 4096 bytes back,
// and among the longest the nearest, as MatchFinder finds it. Where the
// greedy parse searches only where an item starts, the smallest parses
// search at every position; search trees of the window's positions, one
// per hash of their first three bytes, ordered by their bytes, find each
// position's match in a walk of about a tree's depth whatever the data,
// where chains of short keys grow long on data of few letters.
#ifndef CODEC_MATCH_TREE_H_
#define CODEC_MATCH_TREE_H_

#include <cstdint>
#include <memory>

#include "codec/match_finder.h"
#include "codec/yaz0_format.h"

class MatchTree {
 public:
  /// Starts over on |size| bytes at |input|. False when the tables' memory
  /// (under 1 MiB) cannot be had.
  bool Reset(const uint8_t* input, uint32_t size);
  /// Starts over to search from |start| on: the window before |start| is
  /// put in the trees on the first search.
  void RestartAt(uint32_t start);
  /// The longest match at |pos|, the nearest among the longest (length 0
  /// where none of 3 bytes or more exists). Positions are asked for in
  /// increasing order; the ones passed over are put in the trees on the
  /// way.
  Match Find(uint32_t pos) {
    while (next_ < pos) Insert(next_++);
    next_ = pos + 1;
    return Insert(pos);
  }

 private:
  // One tree per hash of the first three bytes: every match of 3 bytes or
  // more lies in the tree of the position's own (with the positions of
  // other keys of that hash, which order apart from them).
  static constexpr int kRootBits = 16;
  static constexpr uint32_t kRoots = 1u << kRootBits;
  // A position's node is kept in a ring of twice the window: a node inside
  // the window is never the slot of the position being inserted.
  static constexpr uint32_t kRing = 2 * WindowSize;
  static constexpr uint32_t kRingMask = kRing - 1;

  // Puts |pos| at the root of its tree and returns its match.
  Match Insert(uint32_t pos);

  const uint8_t* input_ = nullptr;
  uint32_t size_ = 0;
  uint32_t next_ = 0;  // the next position to put in the trees
  // A tree's newest position + 1 (0: an empty tree).
  std::unique_ptr<uint32_t[]> roots_;
  // For each position's slot, its subtrees (position + 1, 0 for none):
  // the positions whose bytes order below its own, then above.
  std::unique_ptr<uint32_t[]> children_;
};

#endif  // CODEC_MATCH_TREE_H_
