// SPDX-License-Identifier: MIT
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "codec/sliding_minimum.h"
#include "codec/match_finder.h"
#include "codec/match_tree.h"

namespace {

// Positions are searched in blocks of this size, each from a restart of
// its search.
constexpr uint32_t kSearchBlock = 256 * 1024;
// Every few blocks of a thread begin with a trial of each search on this
// many positions.
constexpr uint32_t kTrial = 8 * 1024;
constexpr uint32_t kBlocksPerTrial = 4;
// The first searches of a trial stretch, left out of its timing.
constexpr uint32_t kUntimed = 512;

// The chains' tables for the smallest parses: zeroed by writing, so that
// every page is in place before the first trial times a search (fresh
// pages, faulted in one by one on first touch, made a thread's first trial
// of the chains up to ten times slower than the search itself, and the
// trees were taken where the chains are faster).
uint8_t* TouchedTable(void*, size_t size) {
  void* block = std::malloc(size);
  if (block != nullptr) std::memset(block, 0, size);
  return static_cast<uint8_t*>(block);
}
void FreeTouchedTable(void*, uint8_t* block, size_t) { std::free(block); }
const TableMemory kTouchedMemory{TouchedTable, FreeTouchedTable, nullptr};

// The two searches a thread has: both find at each position the longest
// match and the nearest among the longest, so which one finds it changes
// nothing but the time taken. The chains are faster where matches are
// rare or long enough for their longer keys (code, records); the trees
// where short matches abound (data of few letters), where a chain walks
// most of the window at every position.
struct Searches {
  MatchTree tree;
  MatchFinder finder;
  // Where each search stopped: one that goes on from there needs no
  // restart.
  uint32_t tree_end = UINT32_MAX;
  uint32_t finder_end = UINT32_MAX;
  bool tree_faster = true;  // as the last trial found
  uint32_t blocks = 0;      // searched by this thread
  bool Reset(const uint8_t* input, uint32_t size) {
    return tree.Reset(input, size) && finder.Reset(input, size, &kTouchedMemory);
  }
};

// Searches positions |from| to |to| with |search|, which stopped at
// |*search_end| (restarted where that is not |from|: the window before
// |from| is indexed again); |*previous| is the match at |from| - 1 (length
// 0 at a block's start), and becomes the one at |to| - 1.
// A match of the longest length allowed, at distance d, proves one of at
// least that length less one at d a position on, and one of the longest
// length where the byte it gains matches too: then no longer one exists,
// and that position's search is spared (runs and long repeats, where the
// chains' searches cost most; the trees index the position on the next
// search all the same). The distance may be another than the nearest; the
// smallest parses need the longest length, at any distance. Which match a
// position gets depends only on the input and the block's start, never on
// which search ran or where a trial ended: the stream is the same on any
// number of cores.
template <typename Search>
void SearchRange(const uint8_t* input, uint32_t size, Search& search, uint32_t* search_end,
                 uint32_t from, uint32_t to, Match* previous, PackedMatches* longest) {
  if (*search_end != from) search.RestartAt(from);
  *search_end = to;
  for (uint32_t pos = from; pos < to; ++pos) {
    const uint32_t last = pos + MaxMatchLength - 1;
    const Match match = previous->length == MaxMatchLength && size - pos >= MaxMatchLength &&
                                input[last] == input[last - previous->distance]
                            ? *previous
                            : search.Find(pos);
    *previous = match;
    longest->Set(pos, match.length < MinMatchLength
                          ? 0
                          : match.length << kDistanceBits | (match.distance - 1));
  }
}

// Searches a block: where the thread's last trial was a few blocks back,
// each search on a trial stretch at the block's start, then the one that
// took less time on the rest; else the one the last trial chose.
void SearchBlock(const uint8_t* input, uint32_t size, Searches& searches, uint32_t block,
                 PackedMatches* longest) {
  uint32_t from = block * kSearchBlock;
  const uint32_t end = size - from < kSearchBlock ? size : from + kSearchBlock;
  Match previous{0, 0};
  // Searches a trial stretch from |from| on and returns the time taken past
  // its first kUntimed searches: the first indexes the window before it (a
  // search that goes on does not), and the chains' first searches after a
  // restart index their longer keys' window and settle which key serves.
  const auto trial = [&](auto& search, uint32_t* search_end) {
    using Clock = std::chrono::steady_clock;
    SearchRange(input, size, search, search_end, from, from + kUntimed, &previous, longest);
    const Clock::time_point begun = Clock::now();
    SearchRange(input, size, search, search_end, from + kUntimed, from + kTrial, &previous,
                longest);
    from += kTrial;
    return Clock::now() - begun;
  };
  if (end - from >= 4 * kTrial && searches.blocks++ % kBlocksPerTrial == 0) {
    // Both on the same stretch (the second finds again what the first
    // found, from the same match before it): stretches of other data
    // would weigh as much as the searches (the last blocks of a tar of
    // documents took the trees, twice as slow there, for four blocks).
    const Match before = previous;
    const auto tree_time = trial(searches.tree, &searches.tree_end);
    from -= kTrial;
    previous = before;
    const auto finder_time = trial(searches.finder, &searches.finder_end);
    searches.tree_faster = tree_time < finder_time;
  }
  if (searches.tree_faster) {
    SearchRange(input, size, searches.tree, &searches.tree_end, from, end, &previous, longest);
  } else {
    SearchRange(input, size, searches.finder, &searches.finder_end, from, end, &previous,
                longest);
  }
}

}  // namespace

bool FindLongestMatches(const uint8_t* input, uint32_t size, unsigned threads,
                        PackedMatches* longest, const std::function<void(uint32_t)>& searched,
                        const std::function<void(uint32_t)>& ready) {
  const std::unique_ptr<Searches> searches(new (std::nothrow) Searches);
  if (!searches || !searches->Reset(input, size)) return false;
  const uint32_t blocks = size / kSearchBlock + (size % kSearchBlock != 0 ? 1 : 0);
  const auto block_start = [](uint32_t block) { return block * kSearchBlock; };
  const auto block_end = [&](uint32_t block) {
    return block + 1 == blocks ? size : block_start(block + 1);
  };
  std::unique_ptr<bool[]> finished;
  if (threads > 1 && blocks > 1) finished.reset(new (std::nothrow) bool[blocks]());
  if (!finished) {
    // One core: the blocks in order (each search goes on from the last
    // block's end, with no restart), then all at once.
    for (uint32_t block = 0; block < blocks; ++block) {
      SearchBlock(input, size, *searches, block, longest);
      searched(block_end(block));
    }
    ready(0);
    return true;
  }
  // Several cores: the blocks from the last one down, so that the
  // positions from some point to the end are all searched early, and
  // |ready| runs on this thread for them while the other threads search
  // on (the caller's pass from the end then overlaps the searches).
  std::mutex mutex;
  std::condition_variable changed;
  uint32_t unclaimed = blocks;  // blocks below this are still to take
  uint32_t bytes_searched = 0;
  const auto claim = [&](uint32_t* block) {
    std::lock_guard<std::mutex> lock(mutex);
    if (unclaimed == 0) return false;
    *block = --unclaimed;
    return true;
  };
  const auto finish = [&](uint32_t block) {
    std::lock_guard<std::mutex> lock(mutex);
    finished[block] = true;
    bytes_searched += block_end(block) - block_start(block);
    changed.notify_all();
  };
  auto work = [&](Searches& own) {
    for (uint32_t block; claim(&block);) {
      SearchBlock(input, size, own, block, longest);
      finish(block);
    }
  };
  std::vector<std::thread> workers;
  for (unsigned k = 1; k < threads && k < blocks; ++k) {
    try {
      workers.emplace_back([&] {
        const std::unique_ptr<Searches> own(new (std::nothrow) Searches);
        if (own && own->Reset(input, size)) work(*own);
      });
    } catch (const std::system_error&) {
      break;  // no more threads: the ones there are (and this one) do it
    }
  }
  // This thread searches blocks too; between them, and once none is left
  // to take, it hands on the blocks finished from the end down.
  uint32_t told = blocks;  // blocks from this one up are handed on
  const auto hand_on = [&](bool wait) {
    while (told > 0) {
      uint32_t total;
      {
        std::unique_lock<std::mutex> lock(mutex);
        if (wait) changed.wait(lock, [&] { return finished[told - 1]; });
        if (!finished[told - 1]) return;
        total = bytes_searched;
      }
      searched(total);
      --told;
      ready(block_start(told));
    }
  };
  for (uint32_t block; claim(&block);) {
    SearchBlock(input, size, *searches, block, longest);
    finish(block);
    hand_on(false);
  }
  hand_on(true);
  for (std::thread& worker : workers) worker.join();
  return true;
}
