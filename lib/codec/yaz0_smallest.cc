// SPDX-License-Identifier: MIT
#include "codec/yaz0_smallest.h"

#include <algorithm>
#include <memory>
#include <new>
#include <vector>

#include "codec/sliding_minimum.h"

namespace {

// The cost of an item in bits: its data bytes times 8, plus its flag bit.
// A stream's length is 16 + ceil(total bits / 8), so the parse with the
// fewest bits gives the smallest stream there is.
constexpr uint32_t kLiteralBits = 9;
constexpr uint32_t kShortReferenceBits = 17;
constexpr uint32_t kLongReferenceBits = 25;

// The smallest stream: the longest match at every position, then, from
// the end backwards, the cheapest way on from each position: a literal, or
// a back-reference of any length from 3 to the longest there (every
// shorter length is a prefix of the longest match). A position's longest
// match reaches at most one byte beyond its successor's (the successor has
// the same match, one byte shorter), so the ranges of lengths to choose
// from slide down with the position, and their cheapest ends are kept in
// two sliding minima (one for the 2-byte form, one for the 3-byte form).
// On several cores the matches are found from the end down, and this pass
// follows them as they come.
}  // namespace

bool EncodeSmallest(const uint8_t* input, uint32_t size, GroupWriter& writer,
                    ProgressTeller& progress, unsigned threads) {
  PackedMatches items;
  if (!items.Allocate(size)) return false;
  // What the pass from the end keeps between calls.
  struct Pass {
    // costs[Slot(j)]: the fewest bits for the input from j on.
    std::vector<uint64_t> costs = std::vector<uint64_t>(SlidingMinimum::kRing, 0);
    SlidingMinimum short_min;
    SlidingMinimum long_min;
    uint32_t i;  // the positions from here on have their cost
  } pass;
  pass.short_min.Reset();
  pass.long_min.Reset();
  pass.i = size;
  // Goes on backwards down to |from|, as far as the matches are found. The
  // state is worked on in locals: kept where the callers see it, it would
  // be reloaded after every byte the loop stores.
  const auto down_to = [&, size](uint32_t from) {
    std::vector<uint64_t> costs = std::move(pass.costs);
    SlidingMinimum short_min = pass.short_min;
    SlidingMinimum long_min = pass.long_min;
    uint32_t i = pass.i;
    PackedMatches& matches = items;
    while (i > from) {
      --i;
      const uint32_t longest = matches.Get(i) >> kDistanceBits;
      // The ranges [i + 3, i + min(17, longest)] and [i + 18, i + longest].
      const uint64_t after_literal = costs[SlidingMinimum::Slot(i + 1)];
      if (i + MinMatchLength <= size) {
        short_min.Add(i + MinMatchLength, costs[SlidingMinimum::Slot(i + MinMatchLength)], costs);
      }
      if (i + MaxShortMatchLength + 1 <= size) {
        long_min.Add(i + MaxShortMatchLength + 1,
                     costs[SlidingMinimum::Slot(i + MaxShortMatchLength + 1)], costs);
      }
      // No match means a longest match of at most 2 bytes (a shorter one is
      // not reported): the ends then stay where the next position may need
      // them.
      const uint32_t reach = std::max(longest, MinMatchLength - 1);
      short_min.DropAbove(i + std::min(reach, MaxShortMatchLength));
      long_min.DropAbove(i + reach);
      uint64_t best = kLiteralBits + after_literal;
      uint32_t best_length = 1;
      if (longest >= MinMatchLength && !short_min.empty()) {
        const uint32_t j = short_min.cheapest();
        const uint64_t cost = kShortReferenceBits + costs[SlidingMinimum::Slot(j)];
        if (cost < best) {
          best = cost;
          best_length = j - i;
        }
      }
      if (longest > MaxShortMatchLength && !long_min.empty()) {
        const uint32_t j = long_min.cheapest();
        const uint64_t cost = kLongReferenceBits + costs[SlidingMinimum::Slot(j)];
        if (cost < best) {
          best = cost;
          best_length = j - i;
        }
      }
      costs[SlidingMinimum::Slot(i)] = best;
      // The slot now holds the chosen length (1: a literal) and the distance.
      matches.Set(i, best_length << kDistanceBits | (matches.Get(i) & kDistanceMask));
    }
    pass.costs = std::move(costs);
    pass.short_min = short_min;
    pass.long_min = long_min;
    pass.i = i;
  };
  if (!FindLongestMatches(
          input, size, threads, &items,
          [&](uint32_t searched) {
            progress.Tell(static_cast<int64_t>(std::min(searched, size - 1)) - 1);
          },
          down_to)) {
    return false;
  }
  for (uint32_t pos = 0; pos < size;) {
    const uint32_t length = items.Get(pos) >> kDistanceBits;
    if (length < MinMatchLength) {
      writer.Literal(input[pos]);
      pos += 1;
    } else {
      writer.BackReference((items.Get(pos) & kDistanceMask) + 1, length);
      pos += length;
    }
    writer.SendIfFull();
  }
  return true;
}
