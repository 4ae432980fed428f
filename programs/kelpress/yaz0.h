// SPDX-License-Identifier: MIT
// kelpress's Yaz0 encoding: the codec's greedy encoder driving the
// process-wide percent display, and the closing "Done: " line.
#ifndef KELPRESS_YAZ0_H_
#define KELPRESS_YAZ0_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "codec/yaz0_encoder.h"
#include "codec/yaz0_format.h"
#include "kelpress/console_dos_support.h"

/// Where the encoder's console output goes.
struct Yaz0Console {
  DisplayRoutine display;                    // the percent display
  bool (*printLine)(std::string_view line);  // the closing line
};

/// Takes the stream in pieces, in order.
using Yaz0Output = ByteSink;

struct Yaz0Result {
  uint64_t length;     // the stream's length L
  bool outputFailed;   // a piece could not be stored
  bool consoleFailed;  // the closing line could not be written
  bool memoryFailed;   // the encoder's own tables could not be had: nothing
                       // was encoded or printed
};

/// Compresses |InputSize| bytes of |InputBuffer| into one Yaz0 stream,
/// handed to |output| in pieces of about 64 KiB. Drives the percent
/// display before every item and prints "Done: n->L". A failed piece does
/// not stop the encoder, so the console shows the same either way.
Yaz0Result CompressYaz0(const uint8_t* InputBuffer, uint32_t InputSize,
                        const Yaz0Output& output, const Yaz0Console& console);

#endif  // KELPRESS_YAZ0_H_
