// SPDX-License-Identifier: MIT
#include <atomic>
#include <memory>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "codec/sliding_minimum.h"

namespace {

// Positions are searched in blocks of this size, each from a restart of
// its finder (a block's first positions index the window before it).
constexpr uint32_t kSearchBlock = 256 * 1024;

// A block's first search indexes the window before it (a finder that did
// not restart would index every position since its last block instead:
// the same matches, more work).
// A match of the longest length allowed, at distance d, proves one of at
// least that length less one at d a position on, and one of the longest
// length where the byte it gains matches too: then no longer one exists,
// and that position's search is spared (runs and long repeats, where
// searches cost most). The distance may be another than the nearest; the
// smallest parses need the longest length, at any distance.
void SearchBlock(const uint8_t* input, uint32_t size, MatchFinder& finder, uint32_t block,
                 PackedMatches* longest) {
  const uint32_t start = block * kSearchBlock;
  const uint32_t end = size - start < kSearchBlock ? size : start + kSearchBlock;
  finder.RestartAt(start);
  Match previous{0, 0};
  for (uint32_t pos = start; pos < end; ++pos) {
    const uint32_t last = pos + MaxMatchLength - 1;
    const Match match = previous.length == MaxMatchLength && size - pos >= MaxMatchLength &&
                                input[last] == input[last - previous.distance]
                            ? previous
                            : finder.Find(pos);
    previous = match;
    longest->Set(pos, match.length < MinMatchLength
                          ? 0
                          : match.length << kDistanceBits | (match.distance - 1));
  }
}

}  // namespace

void FindLongestMatches(const uint8_t* input, uint32_t size, MatchFinder& finder,
                        unsigned threads, const TableMemory* memory, PackedMatches* longest,
                        const std::function<void(uint32_t)>& done) {
  const uint32_t blocks = size / kSearchBlock + (size % kSearchBlock != 0 ? 1 : 0);
  std::atomic<uint32_t> next{0};
  std::unique_ptr<std::atomic<bool>[]> finished;
  if (threads > 1 && blocks > 1) finished.reset(new (std::nothrow) std::atomic<bool>[blocks]);
  if (!finished) {
    // One core: the blocks in order, told as they end.
    for (uint32_t block = 0; block < blocks; ++block) {
      SearchBlock(input, size, finder, block, longest);
      done(block + 1 == blocks ? size : (block + 1) * kSearchBlock);
    }
    return;
  }
  for (uint32_t block = 0; block < blocks; ++block) finished[block] = false;
  auto work = [&](MatchFinder& own) {
    for (uint32_t block; (block = next.fetch_add(1)) < blocks;) {
      SearchBlock(input, size, own, block, longest);
      finished[block].store(true, std::memory_order_release);
    }
  };
  std::vector<std::thread> workers;
  for (unsigned k = 1; k < threads && k < blocks; ++k) {
    try {
      workers.emplace_back([&] {
        MatchFinder own;
        if (own.Reset(input, size, memory)) work(own);
      });
    } catch (const std::system_error&) {
      break;  // no more threads: the ones there are (and this one) do it
    }
  }
  // This thread takes blocks too, and tells how far the searched prefix
  // reaches whenever it finishes one.
  uint32_t told = 0;
  for (uint32_t block; (block = next.fetch_add(1)) < blocks;) {
    SearchBlock(input, size, finder, block, longest);
    finished[block].store(true, std::memory_order_release);
    while (told < blocks && finished[told].load(std::memory_order_acquire)) ++told;
    done(told == blocks ? size : told * kSearchBlock);
  }
  for (std::thread& worker : workers) worker.join();
  done(size);
}
