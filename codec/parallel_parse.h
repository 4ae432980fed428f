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
// no more than one core does.
#ifndef CODEC_PARALLEL_PARSE_H_
#define CODEC_PARALLEL_PARSE_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

/// Items of a parse: a back-reference (|distance| 1 to 4096), or, with
/// |distance| 0, a run of |length| literals, one item each. Each starts
/// where the one before ends.
struct ParseItem {
  uint16_t length;
  uint16_t distance;
};

/// Takes the items of the parse in order, a run at a time: |count| items
/// of which the first starts at input position |pos|.
class ItemConsumer {
 public:
  virtual ~ItemConsumer() = default;
  virtual void Items(uint32_t pos, const ParseItem* items, size_t count) = 0;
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
};

/// What the parallel parse is given.
struct ParallelOptions {
  unsigned threads = 2;           // workers besides the stitch
  uint32_t blockSize = 256 * 1024;
  uint32_t start = 0;             // where the blocks begin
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
