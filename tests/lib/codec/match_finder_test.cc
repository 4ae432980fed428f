// SPDX-License-Identifier: MIT
#include "codec/match_finder.h"
#include "codec/match_tree.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "codec/yaz0_format.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The longest match at |pos| by trying every candidate, nearest first.
Match BruteForce(const Bytes& input, uint32_t pos) {
  const uint32_t limit =
      std::min<uint32_t>(MaxMatchLength, static_cast<uint32_t>(input.size()) - pos);
  Match best{0, 0};
  for (uint32_t distance = 1; distance <= std::min<uint32_t>(pos, WindowSize); ++distance) {
    uint32_t length = 0;
    while (length < limit && input[pos - distance + length] == input[pos + length]) ++length;
    if (length >= MinMatchLength && length > best.length) best = Match{length, distance};
  }
  return best;
}

std::vector<std::pair<std::string, Bytes>> Inputs() {
  std::vector<std::pair<std::string, Bytes>> inputs;
  std::mt19937 random(17);
  for (int letters : {2, 4, 256}) {
    Bytes input(12000);
    for (uint8_t& b : input) b = static_cast<uint8_t>(random() % letters);
    inputs.push_back({std::to_string(letters) + " letters", input});
  }
  for (size_t period : {1, 2, 3, 7, 273, 274, 4095, 4096, 4097}) {
    Bytes unit(period);
    for (uint8_t& b : unit) b = static_cast<uint8_t>(random());
    Bytes input;
    while (input.size() < 12000) {
      input.insert(input.end(), unit.begin(), unit.end());
      if (random() % 5 == 0) input.push_back(static_cast<uint8_t>(random()));
    }
    inputs.push_back({"period " + std::to_string(period), input});
  }
  Bytes copies;  // runs and copies at every scale, near the window's edge
  while (copies.size() < 12000) {
    if (copies.size() > 5000 && random() % 2) {
      const size_t back = 4090 + random() % 10;
      const size_t length = 1 + random() % 300;
      for (size_t k = 0; k < length && back <= copies.size(); ++k) {
        copies.push_back(copies[copies.size() - back]);
      }
    } else {
      copies.insert(copies.end(), random() % 20, static_cast<uint8_t>(random() % 3));
    }
  }
  inputs.push_back({"copies", copies});
  // Copies longer than the longest match, some with a changed byte, of
  // earlier stretches of few letters: positions equal as far as a match
  // goes replace one another in the trees, and the later searches go on
  // below them.
  Bytes variants(600);
  for (uint8_t& b : variants) b = static_cast<uint8_t>(random() % 4);
  while (variants.size() < 12000) {
    const size_t back = 1 + random() % std::min<size_t>(variants.size(), 4096);
    const size_t length = 200 + random() % 400;
    for (size_t k = 0; k < length; ++k) {
      variants.push_back(random() % 97 == 0 ? static_cast<uint8_t>(random() % 4)
                                            : variants[variants.size() - back]);
    }
  }
  inputs.push_back({"variants", variants});
  // Machine-code-like bytes: short repeats of a few opcodes, where the
  // 5-byte key serves (the others mostly keep the 8-byte one).
  const uint8_t opcodes[] = {0x48, 0x89, 0x8B, 0xE8, 0xFF, 0x83, 0xC3, 0x55, 0x5D, 0x31};
  Bytes code;
  while (code.size() < 40000) {
    code.push_back(opcodes[random() % sizeof opcodes]);
    if (random() % 4 == 0) code.push_back(static_cast<uint8_t>(random()));
    if (random() % 16 == 0) code.insert(code.end(), random() % 12, 0);
  }
  inputs.push_back({"code", code});
  // Records: a few bytes, then a run of zeros of 50 to 400 bytes, some
  // cut short by a byte and going on (tables of mostly empty fields).
  Bytes records;
  while (records.size() < 12000) {
    for (int k = random() % 6; k > 0; --k) records.push_back(static_cast<uint8_t>(random() % 8));
    records.insert(records.end(), 50 + random() % 350, 0);
    if (random() % 4 == 0) records.push_back(static_cast<uint8_t>(1 + random() % 2));
  }
  inputs.push_back({"records", records});
  // Keys that share the short chain's hash with a run's key: a candidate
  // found through the hash alone, just after one byte of the run and
  // before a run matched further back, must not be taken for part of a
  // run.
  Bytes shared;
  for (uint32_t b = 0; b < 256 && shared.size() < 12000; ++b) {
    const uint32_t run_key = b * 0x010101;
    for (uint32_t xy = 0; xy < 0x10000; ++xy) {
      const uint32_t key = xy | b << 16;
      if ((xy & 0xFF) == b || MatchFinder::HashKey(key) != MatchFinder::HashKey(run_key)) continue;
      for (uint32_t k = 0; k < 100; ++k) shared.push_back(static_cast<uint8_t>(b));
      for (uint32_t k = 1; k <= 40; ++k) shared.push_back(static_cast<uint8_t>(b + k));
      for (uint8_t x : {b + 41, b, xy & 0xFF, xy >> 8, b, b + 42}) shared.push_back(x);
      for (uint32_t k = 43; k <= 80; ++k) shared.push_back(static_cast<uint8_t>(b + k));
      for (uint32_t k = 0; k < 10; ++k) shared.push_back(static_cast<uint8_t>(b));
      shared.push_back(static_cast<uint8_t>(b + 81));
    }
  }
  EXPECT_GT(shared.size(), 2000u) << "no key shares a run's hash";
  inputs.push_back({"shared hashes", shared});
  return inputs;
}

// Both searches, the chains the greedy parse uses and the trees the
// smallest parses use, give what trying every candidate gives: asked at
// every position, at random increasing positions (the passed-over ones are
// indexed on the way), and at every position with restarts on the way.
template <typename Search>
class MatchSearch : public ::testing::Test {};
using Searches = ::testing::Types<MatchFinder, MatchTree>;
TYPED_TEST_SUITE(MatchSearch, Searches);

TYPED_TEST(MatchSearch, EqualsTheBruteForceSearch) {
  std::mt19937 random(3);
  enum class Order { kEvery, kGaps, kRestarts };
  for (const auto& [what, input] : Inputs()) {
    for (Order order : {Order::kEvery, Order::kGaps, Order::kRestarts}) {
      const std::unique_ptr<TypeParam> search(new TypeParam);
      ASSERT_TRUE(search->Reset(input.data(), static_cast<uint32_t>(input.size())));
      const uint32_t last = static_cast<uint32_t>(input.size()) - 1;
      uint32_t restarted = 0;  // where the last restart was asked
      for (uint32_t pos = 0; pos < input.size();
           pos += order == Order::kGaps ? 1 + random() % 300 : 1) {
        // Restarts past a gap shorter than the window (what was indexed
        // then overlaps the window indexed again), and back.
        if (order == Order::kRestarts && pos % 2900 == 1000 && pos > restarted) {
          restarted = pos;
          pos = pos % 5800 == 1000 ? std::min<uint32_t>(pos + 1000, last) : pos - 1500;
          search->RestartAt(pos);
        }
        const Match found = search->Find(pos);
        const Match expected = BruteForce(input, pos);
        ASSERT_EQ(found.length, expected.length) << what << " at " << pos;
        if (expected.length > 0) {
          ASSERT_EQ(found.distance, expected.distance) << what << " at " << pos;
        }
      }
    }
  }
}

// Skipping literals passes over exactly positions without a match and stops
// where the search is due, never past the end it is given; the search there
// still finds the best. Inputs with long stretches of unrepeated bytes
// between the repeats make the skips long.
TEST(MatchFinder, SkipsOnlyPositionsWithoutAMatch) {
  std::mt19937 random(5);
  auto inputs = Inputs();
  Bytes sparse(20000);
  for (uint8_t& b : sparse) b = static_cast<uint8_t>(random());
  for (size_t k = 0; k + 40 < sparse.size(); k += 700 + random() % 3000) {
    const size_t from = k >= 4096 ? k - 1 - random() % 4096 : 0;
    std::copy_n(sparse.begin() + from, 3 + random() % 30, sparse.begin() + k);
  }
  inputs.push_back({"sparse repeats", sparse});
  inputs.push_back({"too short", Bytes{1, 2, 3, 1, 2}});
  for (const auto& [what, input] : inputs) {
    const uint32_t size = static_cast<uint32_t>(input.size());
    MatchFinder finder;
    ASSERT_TRUE(finder.Reset(input.data(), size));
    for (uint32_t pos = 0; pos < size;) {
      const uint32_t end = std::min<uint32_t>(size, pos + 1 + random() % 5000);
      const uint32_t next = finder.SkipLiterals(pos, end);
      ASSERT_LE(next, end) << what;
      for (uint32_t q = pos; q < next; ++q) {
        ASSERT_EQ(BruteForce(input, q).length, 0u) << what << " skipped " << q;
      }
      // Where four bytes remain, it stops only where a match is (a stop
      // elsewhere costs a search for nothing).
      if (next < end && size - next >= 4) {
        ASSERT_GT(BruteForce(input, next).length, 0u) << what << " stopped at " << next;
      }
      if (next == size) break;
      if (next == end) {
        pos = next;
        continue;
      }
      const Match found = finder.Find(next);
      const Match expected = BruteForce(input, next);
      ASSERT_EQ(found.length, expected.length) << what << " at " << next;
      ASSERT_EQ(found.distance, expected.distance) << what << " at " << next;
      pos = next + std::max<uint32_t>(1, found.length);
    }
  }
}

}  // namespace
