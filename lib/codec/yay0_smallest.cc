// SPDX-License-Identifier: MIT
// The smallest Yay0 stream. Its length is 16 + the link and chunk bytes of
// its items + 4 bytes for every 32 items begun, so unlike Yaz0's (whose
// flag bits add up byte by byte) the cost of an item depends on how many
// came before it: the 1st, 33rd, 65th... item of a stream opens a mask
// word. The parse that is smallest for Yaz0 can therefore be a word longer
// than needed here; this one is found by the same backward search over
// each position's longest match, with the number of items before the
// position (modulo 32) as part of the state.
#include <algorithm>
#include <cassert>
#include <cstring>
#include <memory>
#include <new>
#include <thread>

#include "codec/sliding_minimum.h"
#include "codec/yay0.h"
#include "codec/yaz0_writer.h"

namespace {

constexpr uint32_t kItemsPerWord = 32;
constexpr uint32_t kWordBytes = 4;
constexpr uint32_t kLiteralBytes = 1;
constexpr uint32_t kShortReferenceBytes = 2;  // a link
constexpr uint32_t kLongReferenceBytes = 3;   // a link and a chunk byte

// The fewest bytes for the input from one position on, for each count of
// items before it (modulo 32). Starting a parse one item further into a
// word changes the number of words it opens by at most one, so the 32
// costs lie within 4 of the first: they are kept as it and 4-bit
// differences (0 to 8, for -4 to +4).
struct PositionCosts {
  uint32_t first;
  uint8_t differences[kItemsPerWord / 2];

  uint64_t Get(uint32_t state) const {
    const uint32_t nibble = (differences[state / 2] >> (4 * (state & 1))) & 0xF;
    return uint64_t{first} + nibble - kWordBytes;
  }
  void Set(const uint64_t* costs) {
    first = static_cast<uint32_t>(costs[0]);
    std::memset(differences, 0, sizeof differences);
    for (uint32_t state = 0; state < kItemsPerWord; ++state) {
      assert(costs[state] + kWordBytes >= costs[0] && costs[state] <= costs[0] + kWordBytes);
      const uint32_t nibble = static_cast<uint32_t>(costs[state] + kWordBytes - costs[0]);
      differences[state / 2] |= static_cast<uint8_t>(nibble << (4 * (state & 1)));
    }
  }
};

// Inputs whose smallest stream's cost might not fit the 32-bit first cost.
constexpr uint64_t kMaxInput = 0xE0000000u;

}  // namespace

bool EncodeYay0Smallest(const uint8_t* input, uint32_t size, const ByteSink& sink,
                        uint64_t* length, std::string* error, unsigned threads) {
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  if (size > kMaxInput) {
    *error = "the input is too large for the smallest Yay0 parse (3.5 GiB at most)";
    return false;
  }
  PackedMatches longest;
  std::unique_ptr<PositionCosts[]> table(new (std::nothrow) PositionCosts[size + 1]);
  if (!longest.Allocate(size + 1) || !table) {
    *error = "not enough memory to find the smallest stream";
    return false;
  }

  // costs[state][Slot(j)]: the fewest bytes from j on with |state| items
  // before j. A reference to j is taken from the state after the item, so
  // the sliding minima of each state run over that state's costs.
  std::vector<std::vector<uint64_t>> costs(kItemsPerWord,
                                           std::vector<uint64_t>(SlidingMinimum::kRing, 0));
  std::unique_ptr<SlidingMinimum[]> short_min(new (std::nothrow) SlidingMinimum[kItemsPerWord]);
  std::unique_ptr<SlidingMinimum[]> long_min(new (std::nothrow) SlidingMinimum[kItemsPerWord]);
  if (!short_min || !long_min) {
    *error = "not enough memory to find the smallest stream";
    return false;
  }
  const uint64_t none[kItemsPerWord] = {};
  table[size].Set(none);
  for (uint32_t state = 0; state < kItemsPerWord; ++state) {
    short_min[state].Reset();
    long_min[state].Reset();
  }
  uint32_t done = size;  // the positions from here on have their costs
  // Goes on backwards down to |from|, as far as the matches are found (on
  // several cores they are found from the end down, and this pass follows
  // them as they come). It works on locals: kept where the callers see
  // them, they would be reloaded after every store of the loop.
  const auto down_to = [&, size](uint32_t from) {
    std::vector<uint64_t>* const costs_of = costs.data();
    SlidingMinimum* const short_mins = short_min.get();
    SlidingMinimum* const long_mins = long_min.get();
    PositionCosts* const rows = table.get();
    uint64_t here[kItemsPerWord];
    uint32_t i = done;
    while (i > from) {
      --i;
      const uint32_t reach_match = longest.Get(i) >> kDistanceBits;
      const uint32_t reach = std::max(reach_match, MinMatchLength - 1);
      for (uint32_t state = 0; state < kItemsPerWord; ++state) {
        std::vector<uint64_t>& after = costs_of[state];
        if (i + MinMatchLength <= size) {
          short_mins[state].Add(i + MinMatchLength,
                                after[SlidingMinimum::Slot(i + MinMatchLength)], after);
        }
        if (i + MaxShortMatchLength + 1 <= size) {
          long_mins[state].Add(i + MaxShortMatchLength + 1,
                               after[SlidingMinimum::Slot(i + MaxShortMatchLength + 1)], after);
        }
        short_mins[state].DropAbove(i + std::min(reach, MaxShortMatchLength));
        long_mins[state].DropAbove(i + reach);
      }
      for (uint32_t state = 0; state < kItemsPerWord; ++state) {
        const uint32_t next = (state + 1) % kItemsPerWord;
        const uint64_t word = state == 0 ? kWordBytes : 0;
        const std::vector<uint64_t>& after = costs_of[next];
        uint64_t best = word + kLiteralBytes + after[SlidingMinimum::Slot(i + 1)];
        if (reach_match >= MinMatchLength && !short_mins[next].empty()) {
          best = std::min(best, word + kShortReferenceBytes +
                                    after[SlidingMinimum::Slot(short_mins[next].cheapest())]);
        }
        if (reach_match > MaxShortMatchLength && !long_mins[next].empty()) {
          best = std::min(best, word + kLongReferenceBytes +
                                    after[SlidingMinimum::Slot(long_mins[next].cheapest())]);
        }
        here[state] = best;
      }
      // Only now: the states above read the costs of positions after i.
      for (uint32_t state = 0; state < kItemsPerWord; ++state) {
        costs_of[state][SlidingMinimum::Slot(i)] = here[state];
      }
      rows[i].Set(here);
    }
    done = i;
  };
  if (!FindLongestMatches(input, size, threads, &longest, [](uint32_t) {}, down_to)) {
    *error = "not enough memory to find the smallest stream";
    return false;
  }

  // Front to back, any item that keeps to the smallest cost.
  // The items go first into a Yaz0 stream, which Yaz0ToYay0 rewrites.
  std::vector<uint8_t> yaz0;
  const ByteSink collect{AppendPiece, &yaz0};
  const std::unique_ptr<uint8_t[]> piece(new (std::nothrow) uint8_t[kPieceSize + kMaxGroupSize]);
  if (!piece) {
    *error = "not enough memory to find the smallest stream";
    return false;
  }
  GroupWriter items(piece.get(), collect);
  items.Header(size);
  uint32_t state = 0;
  for (uint32_t i = 0; i < size;) {
    const uint32_t next = (state + 1) % kItemsPerWord;
    const uint64_t word = state == 0 ? kWordBytes : 0;
    const uint64_t target = table[i].Get(state);
    const uint32_t reach = longest.Get(i) >> kDistanceBits;
    uint32_t take = 0;
    if (word + kLiteralBytes + table[i + 1].Get(next) == target) {
      take = 1;
    } else {
      for (uint32_t len = MinMatchLength; len <= reach && take == 0; ++len) {
        const uint64_t bytes = len <= MaxShortMatchLength ? kShortReferenceBytes
                                                          : kLongReferenceBytes;
        if (word + bytes + table[i + len].Get(next) == target) take = len;
      }
    }
    if (take == 0) {
      *error = "the smallest parse lost its way (a fault of the encoder)";
      return false;
    }
    if (take == 1) {
      items.Literal(input[i]);
    } else {
      items.BackReference((longest.Get(i) & kDistanceMask) + 1, take);
    }
    items.SendIfFull();
    i += take;
    state = next;
  }
  items.Finish();
  return Yaz0ToYay0(yaz0.data(), yaz0.size(), sink, length, error);
}
