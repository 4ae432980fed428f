// SPDX-License-Identifier: MIT
#include "codec/match_tree.h"

#include <algorithm>
#include <cstring>
#include <new>

// Each tree orders the positions inside the window by the bytes from them
// on (the comparison stopping at 273 bytes or the input's end) and keeps
// newer positions above older ones: the root is the newest. Putting a
// position in splits the tree along the walk from the root into the
// positions ordering below and above it, which become its two subtrees;
// the walk meets, newest first, the positions that order next to it, so
// the longest match is among them, and of all the positions with that
// longest match (next to one another in the order) the newest is the
// first met, the one closest above all of them in the tree.
// Two rules keep the trees small and the walks short:
// - a position older than the window ends the walk: everything below it is
//   older still, and is dropped from the tree;
// - a position whose bytes equal the new one's as far as the comparison
//   goes is replaced by it: whatever it would match, the new one matches
//   as far, nearer.

bool MatchTree::Reset(const uint8_t* input, uint32_t size) {
  input_ = input;
  size_ = size;
  next_ = 0;
  roots_.reset(new (std::nothrow) uint32_t[kRoots]());
  children_.reset(new (std::nothrow) uint32_t[2 * kRing]());
  return roots_ != nullptr && children_ != nullptr;
}

void MatchTree::RestartAt(uint32_t start) {
  const uint32_t from = start > WindowSize ? start - WindowSize : 0;
  // A node's subtrees are written whenever it is put in, and the walk only
  // follows links from the roots: the roots alone need clearing, and only
  // when a position put in so far lies at or past |from| (a walk ends at
  // any older one, as at an empty link).
  if (next_ > from) std::memset(roots_.get(), 0, kRoots * sizeof(uint32_t));
  next_ = from;
}

Match MatchTree::Insert(uint32_t pos) {
  const uint32_t limit = std::min<uint32_t>(MaxMatchLength, size_ - pos);
  // A match needs 3 bytes; no later position can use this one for one.
  if (limit < MinMatchLength) return Match{0, 0};
  const uint8_t* const here = input_ + pos;
  const uint32_t key = uint32_t{here[0]} << 16 | uint32_t{here[1]} << 8 | here[2];
  uint32_t* const root = &roots_[(key * 2654435761u) >> (32 - kRootBits)];
  uint32_t link = *root;
  *root = pos + 1;
  // Where the next position met that orders above ([0]) and below ([1])
  // this one goes, and how many first bytes every position still to meet
  // on that side is known to share with it. Indexed by the comparison's
  // outcome rather than branched on: which side a candidate falls is as
  // good as random.
  uint32_t* side[2] = {&children_[2 * (pos & kRingMask) + 1], &children_[2 * (pos & kRingMask)]};
  uint32_t side_length[2] = {0, 0};
  uint32_t best_length = MinMatchLength - 1;
  uint32_t best_distance = 0;
  for (;;) {
    if (link == 0 || pos + 1 - link > WindowSize) {
      *side[0] = 0;
      *side[1] = 0;
      break;
    }
    const uint32_t candidate = link - 1;
    uint32_t* const subtrees = &children_[2 * (candidate & kRingMask)];
    const uint8_t* const there = input_ + candidate;
    const uint32_t length =
        CommonLength(there, here, std::min(side_length[0], side_length[1]), limit);
    if (length > best_length) {
      best_length = length;
      best_distance = pos - candidate;
    }
    if (length == limit) {
      // Replaced by this position: its subtrees become this one's.
      *side[1] = subtrees[0];
      *side[0] = subtrees[1];
      break;
    }
    // A candidate below this position goes to the below side, and the walk
    // goes on among the positions above it (its subtree [1]); one above,
    // the other way round.
    const unsigned below = there[length] < here[length];
    *side[below] = link;
    side[below] = &subtrees[below];
    side_length[below] = length;
    link = subtrees[below];
  }
  if (best_length < MinMatchLength) return Match{0, 0};
  return Match{best_length, best_distance};
}
