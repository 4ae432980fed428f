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
#include "codec/sliding_minimum.h"
#include "common/byte_order.h"

namespace {

// The stream goes out in pieces of this size; memory does not grow with
// the input. Each fresh page of the piece costs a fault, which weighs more
// than the extra writes of a smaller piece (4 MiB of random bytes: about
// 5% faster than with pieces of 256 KiB).
constexpr size_t kPieceSize = 64 * 1024;

// The set bits of |bits| (without a library call where the instruction
// set has no count of its own).
uint32_t PopCount(uint8_t bits) {
  uint32_t v = bits;
  v = v - ((v >> 1) & 0x55);
  v = (v & 0x33) + ((v >> 2) & 0x33);
  return (v + (v >> 4)) & 0x0F;
}

// The group being filled: up to eight items under one flag byte. Its flag
// byte's place is kept free at FlagPos and its items' bytes go straight to
// the piece after it; the flag byte is written when the group is complete.
struct PendingGroup {
  uint8_t Flags = 0;
  uint8_t ItemCount = 0;
  size_t FlagPos = 0;
};

// Writes groups into pieces and hands each full piece to the sink. A group
// is never split between pieces, so a piece may run kMaxGroupSize past
// kPieceSize.
class GroupWriter {
 public:
  GroupWriter(uint8_t* piece, const Yaz0Sink& sink) : piece_(piece), sink_(&sink) {}

  void Header(uint32_t size) {
    std::memcpy(piece_, kYaz0Magic, sizeof kYaz0Magic);
    StoreBigEndian32(piece_ + kYaz0SizeField, size);
    std::memset(piece_ + kYaz0SizeField + 4, 0, kYaz0HeaderSize - 8);
    OutputPos = kYaz0HeaderSize;
  }

  void Literal(uint8_t b) {
    StartItem();
    piece_[OutputPos++] = b;
    AddFlagBit(1);
  }

  // |count| literals, each group sent when the piece is full as Literal and
  // SendIfFull would; whole groups of eight at a time where they fit.
  void Literals(const uint8_t* bytes, uint32_t count) {
    while (count > 0) {
      if (group_.ItemCount == 0 && count >= 8) {
        piece_[OutputPos] = 0xFF;
        std::memcpy(piece_ + OutputPos + 1, bytes, 8);
        OutputPos += 9;
        bytes += 8;
        count -= 8;
      } else {
        Literal(*bytes++);
        --count;
      }
      SendIfFull();
    }
  }

  void BackReference(uint32_t distance, uint32_t length) {
    StartItem();
    OutputPos += PutReference(piece_ + OutputPos, distance, length);
    AddFlagBit(0);
  }

  // Item |i| of |run|, whose bytes are at |bytes|; returns their count.
  size_t Item(const EncodedItems& run, size_t i, const uint8_t* bytes) {
    StartItem();
    const size_t size = ItemSize(run, i);
    std::memcpy(piece_ + OutputPos, bytes, 3);  // both have room past the item
    OutputPos += size;
    AddFlagBit(ItemBit(run.flags, i) ? 1 : 0);
    return size;
  }

  // Items |from| to |to| (not included) of |run|, the first of which has
  // its bytes at |offset|, each group sent when the piece is full as Item
  // and SendIfFull would; whole groups at a time where a group begins.
  void Items(const EncodedItems& run, size_t from, size_t to, uint32_t offset) {
    const uint8_t* bytes = run.bytes + offset;
    for (; from < to && group_.ItemCount != 0; ++from) {
      bytes += Item(run, from, bytes);
      SendIfFull();
    }
    for (; to - from >= 8; from += 8) {
      const uint8_t flags = ItemBits8(run.flags, from);
      const uint8_t wide = ItemBits8(run.wide, from);
      // A literal is one byte, a back-reference two, a wide one three.
      const size_t size = 16 - PopCount(flags) + PopCount(wide);
      piece_[OutputPos] = flags;
      std::memcpy(piece_ + OutputPos + 1, bytes, 24);
      OutputPos += 1 + size;
      bytes += size;
      SendIfFull();
    }
    for (; from < to; ++from) {
      bytes += Item(run, from, bytes);
      SendIfFull();
    }
  }

  // Sends the piece once it is full and no group is open.
  void SendIfFull() {
    if (group_.ItemCount == 0 && OutputPos >= kPieceSize) Send();
  }

  // Completes the last group with literal bits that carry no data and
  // sends what is left.
  void Finish() {
    while (group_.ItemCount != 0) AddFlagBit(1);
    Send();
  }

  uint64_t sent() const { return sent_; }
  bool failed() const { return failed_; }

 private:
  void StartItem() {
    if (group_.ItemCount == 0) group_.FlagPos = OutputPos++;
  }

  void AddFlagBit(uint8_t bit) {
    group_.Flags = static_cast<uint8_t>(group_.Flags | bit);
    if (++group_.ItemCount == 8) {
      piece_[group_.FlagPos] = group_.Flags;
      group_ = PendingGroup();
    } else {
      group_.Flags = static_cast<uint8_t>(group_.Flags << 1);
    }
  }

  void Send() {
    if (!sink_->write(sink_->context, piece_, OutputPos)) failed_ = true;
    sent_ += OutputPos;
    OutputPos = 0;
  }

  uint8_t* piece_;
  const Yaz0Sink* sink_;
  size_t OutputPos = 0;
  PendingGroup group_;
  uint64_t sent_ = 0;
  bool failed_ = false;
};

// Calls the progress routine only where it asked to be called.
class ProgressTeller {
 public:
  ProgressTeller(const Yaz0Progress* progress, int64_t total)
      : progress_(progress), total_(total) {}
  // The lowest index Tell calls the progress routine for.
  int64_t NextCall() const { return progress_ == nullptr ? INT64_MAX : quiet_until_; }
  void Tell(int64_t last_index) {
    if (progress_ != nullptr && last_index >= quiet_until_) {
      quiet_until_ = progress_->step(progress_->context, last_index, total_);
    }
  }
  // The same as Tell for each index from |first| to |last|, in order.
  void TellRange(int64_t first, int64_t last) {
    if (progress_ == nullptr) return;
    for (int64_t i = std::max(first, quiet_until_); i <= last; i = std::max(i + 1, quiet_until_)) {
      quiet_until_ = progress_->step(progress_->context, i, total_);
    }
  }

 private:
  const Yaz0Progress* progress_;
  int64_t total_;
  int64_t quiet_until_ = INT64_MIN;
};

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

// The cost of an item in bits: its data bytes times 8, plus its flag bit.
// A stream's length is 16 + ceil(total bits / 8), so the parse with the
// fewest bits gives the smallest stream there is.
constexpr uint32_t kLiteralBits = 9;
constexpr uint32_t kShortReferenceBits = 17;
constexpr uint32_t kLongReferenceBits = 25;

// Lengths and distances packed in one word: length << 12 | (distance - 1).
constexpr uint32_t kDistanceBits = 12;
constexpr uint32_t kDistanceMask = (1u << kDistanceBits) - 1;

// The smallest stream: the longest match at every position, then, from
// the end backwards, the cheapest way on from each position: a literal, or
// a back-reference of any length from 3 to the longest there (every
// shorter length is a prefix of the longest match). A position's longest
// match reaches at most one byte beyond its successor's (the successor has
// the same match, one byte shorter), so the ranges of lengths to choose
// from slide down with the position, and their cheapest ends are kept in
// two sliding minima (one for the 2-byte form, one for the 3-byte form).
bool EncodeSmallest(const uint8_t* input, uint32_t size, MatchFinder& finder,
                    GroupWriter& writer, ProgressTeller& progress) {
  std::unique_ptr<uint32_t[]> items(new (std::nothrow) uint32_t[size]);
  if (!items) return false;
  for (uint32_t pos = 0; pos < size; ++pos) {
    progress.Tell(static_cast<int64_t>(pos) - 1);
    const Match match = finder.Find(pos);
    items[pos] = match.length < MinMatchLength
                     ? 0
                     : match.length << kDistanceBits | (match.distance - 1);
  }
  // costs[Slot(j)]: the fewest bits for the input from j on.
  std::vector<uint64_t> costs(SlidingMinimum::kRing, 0);
  SlidingMinimum short_min;
  SlidingMinimum long_min;
  short_min.Reset();
  long_min.Reset();
  for (uint32_t i = size; i-- > 0;) {
    const uint32_t longest = items[i] >> kDistanceBits;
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
    items[i] = best_length << kDistanceBits | (items[i] & kDistanceMask);
  }
  for (uint32_t pos = 0; pos < size;) {
    const uint32_t length = items[pos] >> kDistanceBits;
    if (length < MinMatchLength) {
      writer.Literal(input[pos]);
      pos += 1;
    } else {
      writer.BackReference((items[pos] & kDistanceMask) + 1, length);
      pos += length;
    }
    writer.SendIfFull();
  }
  return true;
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

bool EncodeYaz0(const uint8_t* input, uint32_t size, const Yaz0Sink& sink,
                const Yaz0Progress* progress, Yaz0Parse parse,
                Yaz0EncodeResult* result, std::string* error) {
  Yaz0EncodeOptions options;
  options.parse = parse;
  return EncodeYaz0(input, size, sink, progress, options, result, error);
}

bool EncodeYaz0(const uint8_t* input, uint32_t size, const Yaz0Sink& sink,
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
  // The finder's tables are large; they live on the heap, once per call,
  // and need no clearing beyond what Reset does.
  const std::unique_ptr<MatchFinder> finder(new (std::nothrow) MatchFinder);
  if (!finder || !finder->Reset(input, size, options.memory)) {
    *error = "not enough memory to compress";
    return false;
  }
  const bool parallel = options.parse == Yaz0Parse::kGreedy && threads > 1 &&
                        size >= options.minParallelSize && options.blockSize > 0;
  if (options.parse == Yaz0Parse::kGreedy) {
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
  } else if (!EncodeSmallest(input, size, *finder, writer, teller)) {
    *error = "not enough memory to find the smallest stream";
    return false;
  }
  writer.Finish();
  result->length = writer.sent();
  result->outputFailed = writer.failed();
  return true;
}
