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
void SearchBlock(uint32_t size, MatchFinder& finder, uint32_t block, PackedMatches* longest) {
  const uint32_t start = block * kSearchBlock;
  const uint32_t end = size - start < kSearchBlock ? size : start + kSearchBlock;
  finder.RestartAt(start);
  for (uint32_t pos = start; pos < end; ++pos) {
    const Match match = finder.Find(pos);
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
  std::unique_ptr<std::atomic<bool>[]> finished(new (std::nothrow) std::atomic<bool>[blocks]);
  if (!finished || threads <= 1 || blocks <= 1) {
    // One core: the blocks in order, told as they end.
    for (uint32_t block = 0; block < blocks; ++block) {
      SearchBlock(size, finder, block, longest);
      done(block + 1 == blocks ? size : (block + 1) * kSearchBlock);
    }
    return;
  }
  for (uint32_t block = 0; block < blocks; ++block) finished[block] = false;
  auto work = [&](MatchFinder& own) {
    for (uint32_t block; (block = next.fetch_add(1)) < blocks;) {
      SearchBlock(size, own, block, longest);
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
    SearchBlock(size, finder, block, longest);
    finished[block].store(true, std::memory_order_release);
    while (told < blocks && finished[told].load(std::memory_order_acquire)) ++told;
    done(told == blocks ? size : told * kSearchBlock);
  }
  for (std::thread& worker : workers) worker.join();
  done(size);
}
