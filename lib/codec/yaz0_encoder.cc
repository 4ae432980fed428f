// SPDX-License-Identifier: MIT
#include "codec/yaz0_encoder.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#include "codec/greedy_parse.h"
#include "codec/match_finder.h"
#include "codec/yaz0_smallest.h"
#include "codec/yaz0_writer.h"
#include "common/byte_order.h"

namespace {

// The parallel parse's items, written as they come, in order.
class ItemWriter : public ItemConsumer {
 public:
  ItemWriter(const uint8_t* input, GroupWriter& writer, ProgressTeller& progress)
      : input_(input), writer_(writer), progress_(progress) {}

  void Item(uint32_t pos, const ParseItem& item) override {
    progress_.Tell(static_cast<int64_t>(pos) - 1);
    if (item.distance == 0) {
      writer_.Literal(input_[pos]);
    } else {
      writer_.BackReference(item.distance, item.length);
    }
    writer_.SendIfFull();
  }

  void Literals(uint32_t pos, uint32_t count) override {
    progress_.TellRange(static_cast<int64_t>(pos) - 1, static_cast<int64_t>(pos) + count - 2);
    writer_.Literals(input_ + pos, count);
  }

  void Run(const EncodedItems& run, size_t first, ItemMark at) override {
    // The writer works on a copy of its own here: bytes written to the
    // piece may alias any memory that is not local, so the shared writer's
    // position and group would be reloaded after every byte.
    GroupWriter writer = writer_;
    ProgressTeller progress = progress_;
    constexpr size_t kPerMark = EncodedItems::kItemsPerMark;
    size_t i = first;
    while (i < run.count) {
      // Items that start at or before the index the progress routine next
      // wants need no call: they go out a group at a time, up to the last
      // mark (or the end) where that still holds.
      // (An item before position p is told p - 2 at most.)
      const int64_t next_call = progress.NextCall();
      size_t to = i;
      if (static_cast<int64_t>(run.end) - 2 < next_call) {
        to = run.count;
      } else {
        for (size_t m = i / kPerMark + 1; m * kPerMark < run.count &&
                                          static_cast<int64_t>(run.marks[m].pos) - 2 < next_call;
             ++m) {
          to = m * kPerMark;
        }
      }
      if (to > i) {
        writer.Items(run, i, to, at.offset);
        i = to;
        if (i < run.count) at = run.marks[i / kPerMark];
        continue;
      }
      // One item with its call.
      progress.Tell(static_cast<int64_t>(at.pos) - 1);
      writer.Item(run, i, run.bytes + at.offset);
      writer.SendIfFull();
      StepOver(run, i, &at);
      ++i;
    }
    writer_ = writer;
    progress_ = progress;
  }

 private:
  const uint8_t* input_;
  GroupWriter& writer_;
  ProgressTeller& progress_;
};

struct ItemCounts {
  uint64_t literals = 0;
  uint64_t references = 0;
};

// Writes the greedy parse's items from |pos| (an item's start) on, up to
// the first item that starts at |stop| or later; returns where that item
// starts (the input's size at the end). Counts the items in |counts|.
uint32_t EncodeGreedy(const uint8_t* input, uint32_t size, uint32_t pos, uint32_t stop,
                      MatchFinder& finder, GroupWriter& writer, ProgressTeller& progress,
                      ItemCounts* counts) {
  struct StreamOut {
    const uint8_t* input;
    GroupWriter& writer;
    ProgressTeller& progress;
    ItemCounts* counts;
    void Literals(uint32_t pos, uint32_t count) {
      progress.TellRange(static_cast<int64_t>(pos) - 1, static_cast<int64_t>(pos) + count - 2);
      writer.Literals(input + pos, count);
      counts->literals += count;
    }
    void BeforeSearch(uint32_t pos) { progress.Tell(static_cast<int64_t>(pos) - 1); }
    void Literal(uint32_t pos) {
      writer.Literal(input[pos]);
      counts->literals += 1;
      writer.SendIfFull();
    }
    void Reference(uint32_t, const Match& match) {
      writer.BackReference(match.distance, match.length);
      counts->references += 1;
      writer.SendIfFull();
    }
  } out{input, writer, progress, counts};
  return ParseGreedy(size, pos, stop, finder, out);
}

// The greedy parse of the first bytes is written on one core (while the
// workers start past them) and tells whether more cores pay: data that is
// mostly literals is parsed fastest by one thread that hands literals on in
// runs, and data of long repeats (items of 64 bytes or more on average) is
// parsed so fast that the threads' start and memory cost more than they
// give; both stay on one core.
constexpr uint32_t kProbeSize = 64 * 1024;
constexpr uint32_t kGlanceSize = 16 * 1024;
constexpr uint64_t kMinItemsPerBytes = 64;
bool OneCorePays(const ItemCounts& counts, uint32_t bytes) {
  return counts.literals * 8 >= uint64_t{bytes} * 7 ||
         (counts.literals + counts.references) * kMinItemsPerBytes < bytes;
}

}  // namespace

bool EncodeYaz0(const uint8_t* input, uint32_t size, const ByteSink& sink,
                const Yaz0Progress* progress, Yaz0Parse parse,
                Yaz0EncodeResult* result, std::string* error) {
  Yaz0EncodeOptions options;
  options.parse = parse;
  return EncodeYaz0(input, size, sink, progress, options, result, error);
}

bool EncodeYaz0(const uint8_t* input, uint32_t size, const ByteSink& sink,
                const Yaz0Progress* progress, const Yaz0EncodeOptions& options,
                Yaz0EncodeResult* result, std::string* error) {
  // Not cleared: every byte of a piece is written before it is sent.
  const std::unique_ptr<uint8_t[]> piece(
      new (std::nothrow) uint8_t[kPieceSize + kMaxGroupSize]);
  if (!piece) {
    *error = "not enough memory to compress";
    return false;
  }
  GroupWriter writer(piece.get(), sink);
  writer.Header(size);
  ProgressTeller teller(progress, size);
  const unsigned threads =
      options.threads != 0 ? options.threads : std::max(1u, std::thread::hardware_concurrency());
  if (options.parse == Yaz0Parse::kGreedy) {
    // The finder's tables are large; they live on the heap, once per call,
    // and need no clearing beyond what Reset does.
    const std::unique_ptr<MatchFinder> finder(new (std::nothrow) MatchFinder);
    if (!finder || !finder->Reset(input, size, options.memory)) {
      *error = "not enough memory to compress";
      return false;
    }
    const bool parallel = threads > 1 && size >= options.minParallelSize && options.blockSize > 0;
    ItemCounts counts;
    uint32_t pos = 0;
    bool in_parallel = false;
    const bool probe = parallel && options.minParallelSize > 0;
    // A glance at the first 16 KiB first: where one core is likely to pay
    // better, no thread is started at all.
    if (probe) pos = EncodeGreedy(input, size, 0, kGlanceSize, *finder, writer, teller, &counts);
    if (parallel && !(probe && OneCorePays(counts, pos))) {
      ItemWriter items(input, writer, teller);
      ParallelOptions parallel_options;
      parallel_options.threads = threads;
      parallel_options.blockSize = options.blockSize;
      parallel_options.start = probe ? std::min(size, kProbeSize) : 0;
      parallel_options.memory = options.memory;
      // While the workers start past the first 64 KiB, this thread writes
      // the parse of those: if one core pays better after all, the parallel
      // parse is given up and one core goes on.
      bool one_core = false;
      const std::function<uint32_t()> lead = [&]() -> uint32_t {
        if (!probe) return 0;
        pos = EncodeGreedy(input, size, pos, kProbeSize, *finder, writer, teller, &counts);
        one_core = OneCorePays(counts, pos);
        return one_core ? UINT32_MAX : pos;
      };
      // Where the threads or their memory cannot be had, one core goes on
      // (nothing was handed on then).
      std::string ignored;
      in_parallel = ParseGreedyInParallel(input, size, parallel_options, items, options.stats,
                                          &ignored, lead) &&
                    !one_core;
    }
    if (!in_parallel) EncodeGreedy(input, size, pos, size, *finder, writer, teller, &counts);
  } else if (!EncodeSmallest(input, size, writer, teller, threads)) {
    *error = "not enough memory to find the smallest stream";
    return false;
  }
  writer.Finish();
  result->length = writer.sent();
  result->outputFailed = writer.failed();
  return true;
}
