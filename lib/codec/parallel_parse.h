// SPDX-License-Identifier: MIT
// The greedy parse on every core, item for item the one-core parse.
//
// The longest match at a position depends only on the input, never on the
// parse, so the greedy parse is a chain through a fixed "next item"
// function. The input is cut into blocks; workers follow that chain from
// each block's start (their speculative parse). A sequential stitch then
// follows the true chain: it enters each block where the previous block's
// last item ends; once it stands on a position the block's worker also
// stood on, the rest of the block is the worker's. Where it does not (long
// runs, periods whose items march beside the worker's), the stitch follows
// the true chain itself until the two meet, and after such a failure it
// stops speculating for a growing number of blocks, so repeating data costs
// no more than one core does. Workers write their items in the stream's
// form, so the stitch hands the rest of a block on a group at a time.
#ifndef CODEC_PARALLEL_PARSE_H_
#define CODEC_PARALLEL_PARSE_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "codec/table_memory.h"
#include "codec/yaz0_format.h"

/// An item of a parse: a back-reference (|distance| 1 to 4096) or, with
/// |distance| 0, a literal (|length| 1).
struct ParseItem {
  uint16_t length;
  uint16_t distance;
};

/// Where an item's bytes begin among its run's, and where it starts in the
/// input.
struct ItemMark {
  uint32_t offset;
  uint32_t pos;
};

/// A run of items already in the stream's form but for the groups: item
/// i's bytes (one for a literal, two or three for a back-reference) follow
/// item i - 1's in |bytes|; its flag bit (1: a literal) is bit 7 - i % 8 of
/// flags[i / 8], and its wide bit (1: a three-byte back-reference) the same
/// bit of wide[i / 8]. marks[m] is item m * kItemsPerMark's. 24 bytes may
/// be read past any item's first byte, and one byte past the last bits.
struct EncodedItems {
  static constexpr uint32_t kItemsPerMark = 256;
  const uint8_t* bytes;
  const uint8_t* flags;
  const uint8_t* wide;
  const ItemMark* marks;
  size_t count;  // items in the run
  uint32_t end;  // the input position after the last one
};

/// Item |i|'s bit of |bits| (flags or wide bits).
inline bool ItemBit(const uint8_t* bits, size_t i) { return (bits[i / 8] >> (7 - i % 8)) & 1; }

/// The eight bits of |bits| from item |i| on, the first highest: a group's
/// flag byte where a group begins at item |i|.
inline uint8_t ItemBits8(const uint8_t* bits, size_t i) {
  const uint32_t pair = uint32_t{bits[i / 8]} << 8 | bits[i / 8 + 1];
  return static_cast<uint8_t>(pair >> (8 - i % 8));
}

/// Item |i|'s size in bytes: one for a literal, two or three for a
/// back-reference.
inline uint32_t ItemSize(const EncodedItems& run, size_t i) {
  return ItemBit(run.flags, i) ? 1 : ItemBit(run.wide, i) ? 3 : 2;
}

/// Moves |at| from item |i| of |run| to the item after it.
inline void StepOver(const EncodedItems& run, size_t i, ItemMark* at) {
  at->pos += ItemBit(run.flags, i) ? 1 : ReferenceLength(run.bytes + at->offset);
  at->offset += ItemSize(run, i);
}

/// Takes the items of the parse in order.
class ItemConsumer {
 public:
  virtual ~ItemConsumer() = default;
  /// One item, which starts at input position |pos|.
  virtual void Item(uint32_t pos, const ParseItem& item) = 0;
  /// |count| literals from input position |pos| on.
  virtual void Literals(uint32_t pos, uint32_t count) {
    for (uint32_t k = 0; k < count; ++k) Item(pos + k, ParseItem{1, 0});
  }
  /// The items of |run| from |first| on, of which the first is at |at|.
  virtual void Run(const EncodedItems& run, size_t first, ItemMark at) = 0;
};

/// How the parallel parse went.
struct ParallelStats {
  uint64_t blocks = 0;            // blocks of the input
  uint64_t blocksTaken = 0;       // blocks whose worker's items were used
  uint64_t stitchItems = 0;       // items the stitch found itself
  uint64_t stitchBytes = 0;       // input bytes those items cover
  uint64_t itemsBeforeMeeting = 0;  // of those, found before the parses met
  uint64_t meetings = 0;          // blocks where the stitch met the worker
  double workerSeconds = 0;       // time the workers spent on blocks, summed
  double stitchSeconds = 0;       // time the stitch was busy (not waiting)
  // The clock those times are read from, in seconds, called on the thread
  // timed (default: the steady clock, which also counts a thread's waits
  // for a core; a clock of the thread's own CPU time does not).
  double (*clock)() = nullptr;
};

/// What the parallel parse is given.
struct ParallelOptions {
  unsigned threads = 2;           // workers besides the stitch
  uint32_t blockSize = 256 * 1024;
  uint32_t start = 0;             // where the blocks begin
  const TableMemory* memory = nullptr;  // the finders' tables and the workers'
                                        // items (calloc if null)
};

/// Parses |size| bytes at |input| greedily, handing every item to
/// |consumer| in order, with |options.threads| workers, which start on the
/// blocks from |options.start| on. |lead|, when given, runs on the calling
/// thread meanwhile and returns where the parse stands (an item's start,
/// |options.start| or later; the items before it are not this call's to
/// hand on), or a value above |size| to give the parse up: then no item is
/// handed on. Without |lead| the parse begins at |options.start|. False,
/// with the cause in |error|, only when memory or a thread cannot be had;
/// then |lead| did not run and no item was handed on.
bool ParseGreedyInParallel(const uint8_t* input, uint32_t size,
                           const ParallelOptions& options, ItemConsumer& consumer,
                           ParallelStats* stats, std::string* error,
                           const std::function<uint32_t()>& lead = nullptr);

#endif  // CODEC_PARALLEL_PARSE_H_
