// SPDX-License-Identifier: MIT
// The greedy Yaz0 encoder: at every position the longest earlier match of 3
// to 273 bytes starting 1 to 4096 bytes back (the nearest among equals),
// else a literal; exactly what testing every candidate would give.
#ifndef CODEC_YAZ0_ENCODER_H_
#define CODEC_YAZ0_ENCODER_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "codec/parallel_parse.h"
#include "codec/table_memory.h"
#include "codec/yaz0_format.h"

/// Told of the encoder's progress. |step| is called before an item, with
/// the index of the last input byte already described (-1 before the first
/// item) and the input size; it returns the lowest such index at which it
/// wants to be called again (the encoder skips calls below it, so a display
/// that changes rarely costs nothing).
struct Yaz0Progress {
  int64_t (*step)(void* context, int64_t last_index, int64_t total);
  void* context;
};

/// What an encoding gave.
struct Yaz0EncodeResult {
  uint64_t length = 0;       // the stream's length
  bool outputFailed = false; // a piece could not be stored (the encoder
                             // went on, so progress is told the same)
};

/// How the parse is chosen.
enum class Yaz0Parse {
  kGreedy,    // the longest match at every item (what kelpress writes)
  kSmallest,  // the parse that gives the smallest stream there is
};

/// How to encode.
struct Yaz0EncodeOptions {
  Yaz0Parse parse = Yaz0Parse::kGreedy;
  // Cores for the greedy parse (0: one per core). The stream is the same
  // whatever the number.
  unsigned threads = 1;
  // The greedy parse is cut into blocks of this size for the cores (on this
  // project's machines, 256 KiB gave the best speed; 64 KiB was as exact)...
  uint32_t blockSize = 256 * 1024;
  // ...when the input has at least this many bytes (smaller inputs do not
  // pay for the threads) and its first 64 KiB, parsed by the calling thread
  // while the workers start on the rest, are neither mostly literals nor
  // long repeats (one thread parses those fastest). 0 takes the parallel
  // path from the start always, which the tests use.
  uint32_t minParallelSize = 1 << 20;
  ParallelStats* stats = nullptr;  // how the parallel parse went, if wanted
  // Where the greedy parse's finder tables and the parallel parse's items
  // come from (calloc where null).
  const TableMemory* memory = nullptr;
};

/// Encodes |size| bytes at |input| into one Yaz0 stream, handed to |sink| in
/// pieces of about 64 KiB. |progress| may be null; it is told of every
/// item in order, from the calling thread. False, with the reason in
/// |error|, only when memory cannot be had; then nothing was written
/// (where threads cannot be had, one core does the work). The smallest
/// parse needs 3 bytes of memory per input byte besides the input, and
/// about 1 MiB per core for its searches; the parallel greedy parse about
/// 2 MiB per core.
bool EncodeYaz0(const uint8_t* input, uint32_t size, const ByteSink& sink,
                const Yaz0Progress* progress, const Yaz0EncodeOptions& options,
                Yaz0EncodeResult* result, std::string* error);

/// The same with |parse| on one core.
bool EncodeYaz0(const uint8_t* input, uint32_t size, const ByteSink& sink,
                const Yaz0Progress* progress, Yaz0Parse parse,
                Yaz0EncodeResult* result, std::string* error);

#endif  // CODEC_YAZ0_ENCODER_H_
