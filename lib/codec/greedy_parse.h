// SPDX-License-Identifier: MIT
// The greedy parse's loop, shared by the encoder's one-core path and the
// parallel parse's workers, so that both make the same items the same way.
#ifndef CODEC_GREEDY_PARSE_H_
#define CODEC_GREEDY_PARSE_H_

#include <algorithm>
#include <cstdint>

#include "codec/match_finder.h"
#include "codec/yaz0_format.h"

/// Parses greedily from |pos| (an item's start) up to the first item that
/// starts at |stop| or later, and returns where that item starts (the
/// input's size at the end). |out| is told of each item in order:
/// Literals(pos, count) for a run of literals found without a search,
/// BeforeSearch(pos) before each search, then Literal(pos) or
/// Reference(pos, match).
template <class Out>
inline uint32_t ParseGreedy(uint32_t size, uint32_t pos, uint32_t stop, MatchFinder& finder,
                            Out& out) {
  bool after_literal = true;
  while (pos < stop) {
    // After a literal, the positions that cannot start a match go out as
    // literals in one run: incompressible data is mostly such runs.
    if (after_literal) {
      const uint32_t next = finder.SkipLiterals(pos, stop);
      if (next > pos) {
        out.Literals(pos, next - pos);
        pos = next;
        if (pos == stop) break;
      }
    }
    out.BeforeSearch(pos);
    const Match match = finder.Find(pos);
    after_literal = match.length < MinMatchLength;
    if (after_literal) {
      out.Literal(pos);
      pos += 1;
    } else {
      out.Reference(pos, match);
      pos += match.length;
    }
  }
  return std::min(pos, size);
}

#endif  // CODEC_GREEDY_PARSE_H_
