// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "codec/match_finder.h"
#include "codec/sliding_minimum.h"
#include "codec/yay0.h"
#include "codec/yaz0_encoder.h"
#include "tests/lib/codec/codec_test_support.h"
#include "tests/support/yaz0_reference.h"

namespace {

using codectest::Bytes;
using codectest::Encode;
using codectest::FromText;

// The fewest bits of any parse of |input| from |pos| on, searched over
// every parse: at each position a literal or any back-reference of any
// length at any distance that matches (bits: 9, 17 or 25 per item).
uint64_t FewestBits(const Bytes& input, size_t pos, std::vector<int64_t>* memo) {
  if (pos == input.size()) return 0;
  if ((*memo)[pos] >= 0) return static_cast<uint64_t>((*memo)[pos]);
  uint64_t best = 9 + FewestBits(input, pos + 1, memo);
  for (size_t distance = 1; distance <= std::min<size_t>(pos, 4096); ++distance) {
    for (size_t length = 1; length <= 273 && pos + length <= input.size(); ++length) {
      if (input[pos + length - 1] != input[pos + length - 1 - distance]) break;
      if (length < 3) continue;
      const uint64_t bits = (length <= 17 ? 17 : 25) + FewestBits(input, pos + length, memo);
      best = std::min(best, bits);
    }
  }
  (*memo)[pos] = static_cast<int64_t>(best);
  return best;
}

size_t SmallestPossible(const Bytes& input) {
  std::vector<int64_t> memo(input.size(), -1);
  return 16 + (FewestBits(input, 0, &memo) + 7) / 8;
}

// The smallest parse gives the smallest stream there is, decodes back, and
// is never longer than the greedy one.
TEST(SmallestParse, IsTheSmallestStreamThereIs) {
  std::vector<Bytes> inputs = {FromText(""), FromText("a"), FromText("aaaa"),
                               FromText("abcabcabc"), FromText("abcdeabcdXabcde"),
                               FromText(std::string(600, 'z')),
                               FromText("xyz1xyz2xyz")};
  std::mt19937 random(5);
  for (int round = 0; round < 300; ++round) {
    Bytes input(1 + random() % 60);
    const int letters = 1 + static_cast<int>(random() % 4);
    for (uint8_t& b : input) b = static_cast<uint8_t>('a' + random() % letters);
    inputs.push_back(input);
  }
  // Longer ones: runs and repeats that make greedy choose badly.
  for (int round = 0; round < 20; ++round) {
    Bytes input;
    while (input.size() < 700) {
      if (!input.empty() && random() % 2) {
        const size_t back = 1 + random() % input.size();
        const size_t length = 1 + random() % 40;
        for (size_t k = 0; k < length; ++k) input.push_back(input[input.size() - back]);
      } else {
        input.push_back(static_cast<uint8_t>('a' + random() % 3));
      }
    }
    inputs.push_back(input);
  }
  // Repeats longer than the longest match: inside them a search is spared
  // where the match one position back was of the longest length; at their
  // end (inside the input, and at the input's end) it must not be.
  for (const size_t repeat : {300u, 560u}) {
    Bytes unit(repeat);
    for (uint8_t& b : unit) b = static_cast<uint8_t>(random());
    Bytes input = unit;
    input.insert(input.end(), unit.begin(), unit.end());
    input.push_back(static_cast<uint8_t>(unit[0] + 1));  // the repeat breaks here
    input.insert(input.end(), unit.begin(), unit.begin() + 280);
    inputs.push_back(input);  // ...and the last one runs to the end
  }
  size_t smaller = 0;
  for (const Bytes& input : inputs) {
    const Bytes best = Encode(input, Yaz0Parse::kSmallest);
    const Bytes greedy = Encode(input, Yaz0Parse::kGreedy);
    ASSERT_EQ(best.size(), SmallestPossible(input))
        << std::string(input.begin(), input.end());
    EXPECT_LE(best.size(), greedy.size());
    if (best.size() < greedy.size()) ++smaller;
    Bytes decoded;
    std::string error;
    ASSERT_TRUE(yaz0ref::Decode(best, &decoded, &error)) << error;
    ASSERT_EQ(decoded, input);
  }
  EXPECT_GT(smaller, 0u);  // the inputs do include ones where greedy loses
}

}  // namespace

namespace {

// The longest matches the smallest parses start from, over several 256 KiB
// blocks of data that suits either search (few letters, runs and copies
// longer than a match that change now and then, code-like bytes): at every
// position the longest length (as the greedy parse's search finds it), at
// a distance where that match holds, on one core and on several.
TEST(SmallestParse, StartsFromTheLongestMatchAtEveryPosition) {
  Bytes input;
  std::mt19937 random(29);
  while (input.size() < 900 * 1024) {
    const size_t stretch = input.size() + 20000 + random() % 100000;
    switch (random() % 4) {
      case 0:  // few letters
        while (input.size() < stretch) input.push_back(static_cast<uint8_t>(random() % 3));
        break;
      case 1:  // runs, a changed byte now and then
        while (input.size() < stretch) {
          input.insert(input.end(), random() % 2000, static_cast<uint8_t>(random() % 2));
          input.push_back(static_cast<uint8_t>(random()));
        }
        break;
      case 2:  // long copies from inside the window, some bytes changed
        while (input.size() < stretch) {
          if (input.size() < 4096) {
            input.push_back(static_cast<uint8_t>(random()));
            continue;
          }
          const size_t back = 1 + random() % 4096;
          for (size_t k = random() % 1000; k-- > 0;) {
            input.push_back(random() % 500 == 0 ? static_cast<uint8_t>(random())
                                                : input[input.size() - back]);
          }
        }
        break;
      default:  // bytes with short repeats
        while (input.size() < stretch) {
          input.push_back(static_cast<uint8_t>(random() % 40 + (random() % 8 == 0 ? 100 : 0)));
        }
    }
  }
  const uint32_t size = static_cast<uint32_t>(input.size());
  MatchFinder finder;
  ASSERT_TRUE(finder.Reset(input.data(), size));
  std::vector<uint32_t> expected(size);
  for (uint32_t pos = 0; pos < size; ++pos) expected[pos] = finder.Find(pos).length;
  for (unsigned threads : {1u, 2u}) {
    PackedMatches longest;
    ASSERT_TRUE(longest.Allocate(size));
    // Each position told ready is searched already: the pass from the end
    // that follows may read it then. The count searched only grows.
    uint32_t ready_from = size;
    uint32_t searched = 0;
    ASSERT_TRUE(FindLongestMatches(
        input.data(), size, threads, &longest,
        [&](uint32_t count) {
          EXPECT_GE(count, searched);
          searched = count;
        },
        [&](uint32_t from) {
          ASSERT_LT(from, ready_from) << "on " << threads;
          for (uint32_t pos = from; pos < ready_from; ++pos) {
            ASSERT_EQ(longest.Get(pos) >> kDistanceBits, expected[pos])
                << "told ready at " << pos << " on " << threads;
          }
          ready_from = from;
        }));
    EXPECT_EQ(ready_from, 0u);
    EXPECT_EQ(searched, size);
    for (uint32_t pos = 0; pos < size; ++pos) {
      const uint32_t length = longest.Get(pos) >> kDistanceBits;
      const uint32_t distance = (longest.Get(pos) & kDistanceMask) + 1;
      ASSERT_EQ(length, expected[pos]) << "at " << pos << " on " << threads;
      if (length == 0) continue;
      ASSERT_LE(distance, pos) << "at " << pos;
      ASSERT_TRUE(std::equal(input.begin() + pos, input.begin() + pos + length,
                             input.begin() + (pos - distance)))
          << "at " << pos << " on " << threads;
    }
  }
}

// The smallest parses search their longest matches on every core, 256 KiB
// blocks at a time: the streams are those of one core, for inputs of many
// blocks with repeats across the blocks' borders.
TEST(SmallestParse, IsTheSameOnEveryCore) {
  Bytes input;
  std::mt19937 random(23);
  while (input.size() < 1300 * 1024) {
    if (input.size() >= 250 * 1024 && input.size() < 800 * 1024) {
      // Through whole blocks, runs far longer than a match between a few
      // other bytes of three letters: matches of the longest length one
      // position after another, where the one a position before, carried
      // on, is often not the nearest (a run's first bytes match those of
      // an older run, the run before is nearer).
      input.insert(input.end(), 600 + random() % 600, 0);
      for (int k = 0; k < 10; ++k) input.push_back(static_cast<uint8_t>(1 + random() % 3));
    } else if (input.size() >= 1000 * 1024 && input.size() < 1050 * 1024) {
      // Across the border of two blocks, bytes of three letters: matches
      // of many lengths on both sides, so the cheapest ways on from just
      // below the border run through positions above it (where several
      // cores hand the matches on a block at a time).
      input.push_back(static_cast<uint8_t>(random() % 3));
    } else if (input.size() > 5000 && random() % 3 != 0) {
      const size_t back = 1 + random() % 4096;
      const size_t length = 3 + random() % 300;
      for (size_t k = 0; k < length; ++k) input.push_back(input[input.size() - back]);
    } else {
      input.push_back(static_cast<uint8_t>(random() % 7));
    }
  }
  auto encode = [&](unsigned threads) {
    Bytes stream;
    Yaz0EncodeOptions options;
    options.parse = Yaz0Parse::kSmallest;
    options.threads = threads;
    Yaz0EncodeResult result;
    std::string error;
    EXPECT_TRUE(EncodeYaz0(input.data(), static_cast<uint32_t>(input.size()),
                           ByteSink{codectest::Collect, &stream}, nullptr, options, &result,
                           &error))
        << error;
    return stream;
  };
  const Bytes one = encode(1);
  EXPECT_EQ(encode(3), one);
  EXPECT_EQ(encode(8), one);
  auto yay0 = [&](unsigned threads) {
    Bytes stream;
    uint64_t length = 0;
    std::string error;
    EXPECT_TRUE(EncodeYay0Smallest(input.data(), static_cast<uint32_t>(input.size()),
                                   ByteSink{codectest::Collect, &stream}, &length, &error,
                                   threads))
        << error;
    return stream;
  };
  EXPECT_EQ(yay0(4), yay0(1));
}

}  // namespace
