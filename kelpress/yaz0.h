// The Yaz0 stream and its greedy LZ77 encoder.
//
// Stream layout: a 16-byte header ("Yaz0", the uncompressed size n as a
// big-endian 32-bit number, eight zero bytes), then groups. A group is one
// flag byte (bit 7 first; 1 = literal, 0 = back-reference) and the data of
// up to eight items: a literal is one byte; a back-reference to the L bytes
// that begin d bytes back is 2 bytes for L of 3 to 17 ((L-2)<<12 | (d-1))
// or 3 bytes for L of 18 to 273 (d-1 in 16 bits, then L-18).
#ifndef KELPRESS_YAZ0_H_
#define KELPRESS_YAZ0_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "kelpress/console_dos_support.h"

constexpr size_t kYaz0HeaderSize = 16;
constexpr char kYaz0Magic[4] = {'Y', 'a', 'z', '0'};
constexpr size_t kYaz0SizeField = 4;  // big-endian uncompressed size

constexpr uint32_t WindowSize = 4096;
constexpr uint32_t MinMatchLength = 3;
constexpr uint32_t MaxMatchLength = 273;
// The longest length the two-byte form holds in its high four bits (L - 2).
constexpr uint32_t MaxShortMatchLength = 0xF + 2;

// d - 1 is stored in 12 bits.
static_assert(WindowSize == 1u << 12, "distance field is 12 bits");
// The long form stores L - 18 in one byte.
static_assert(MaxMatchLength == 0xFF + MaxShortMatchLength + 1,
              "length byte of the long form");
// A zero high nibble marks the long form, so the short form starts at 3.
static_assert(MinMatchLength - 2 == 1, "short form length nibble is never 0");

/// The longest stream |input_size| bytes can give (every item a literal).
constexpr uint64_t MaxYaz0StreamSize(uint64_t input_size) {
  return kYaz0HeaderSize + input_size + (input_size + 7) / 8;
}

/// Where the encoder's console output goes.
struct Yaz0Console {
  DisplayRoutine display;                    // the percent display
  bool (*printLine)(std::string_view line);  // the closing line
};

/// Takes the stream in pieces, in order. |write| returns false when a
/// piece could not be stored.
struct Yaz0Output {
  bool (*write)(void* context, const uint8_t* bytes, size_t count);
  void* context;
};

struct Yaz0Result {
  uint64_t length;     // the stream's length L
  bool outputFailed;   // a piece could not be stored
  bool consoleFailed;  // the closing line could not be written
  bool memoryFailed;   // the encoder's own tables could not be had: nothing
                       // was encoded or printed
};

/// Compresses |InputSize| bytes of |InputBuffer| into one Yaz0 stream,
/// handed to |output| in pieces of about 256 KiB. Drives the percent
/// display before every item and prints "Done: n->L". A failed piece does
/// not stop the encoder, so the console shows the same either way.
Yaz0Result CompressYaz0(const uint8_t* InputBuffer, uint32_t InputSize,
                        const Yaz0Output& output, const Yaz0Console& console);

#endif  // KELPRESS_YAZ0_H_
