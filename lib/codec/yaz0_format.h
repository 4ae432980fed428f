// SPDX-License-Identifier: MIT
// The Yaz0 stream.
//
// Layout: a 16-byte header ("Yaz0", the uncompressed size n as a
// big-endian 32-bit number, eight bytes the encoder writes as zero and
// newer variants use for an alignment), then groups. A group is one flag
// byte (bit 7 first; 1 = literal, 0 = back-reference) and the data of up to
// eight items: a literal is one byte; a back-reference to the L bytes that
// begin d bytes back is 2 bytes for L of 3 to 17 ((L-2)<<12 | (d-1)) or 3
// bytes for L of 18 to 273 (d-1 in 16 bits with the top four bits zero,
// then L-18).
#ifndef CODEC_YAZ0_FORMAT_H_
#define CODEC_YAZ0_FORMAT_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

constexpr size_t kYaz0HeaderSize = 16;
constexpr char kYaz0Magic[4] = {'Y', 'a', 'z', '0'};
constexpr size_t kYaz0SizeField = 4;  // big-endian uncompressed size

constexpr uint32_t WindowSize = 4096;
constexpr uint32_t MinMatchLength = 3;
constexpr uint32_t MaxMatchLength = 273;
// The longest length the two-byte form holds in its high four bits (L - 2).
constexpr uint32_t MaxShortMatchLength = 0xF + 2;
// The most bytes one group takes: its flag byte and eight 3-byte items.
constexpr size_t kMaxGroupSize = 1 + 8 * 3;

// d - 1 is stored in 12 bits.
static_assert(WindowSize == 1u << 12, "distance field is 12 bits");
// The long form stores L - 18 in one byte.
static_assert(MaxMatchLength == 0xFF + MaxShortMatchLength + 1,
              "length byte of the long form");
// A zero high nibble marks the long form, so the short form starts at 3.
static_assert(MinMatchLength - 2 == 1, "short form length nibble is never 0");

/// Writes the back-reference to the |length| bytes (3 to 273) that begin
/// |distance| (1 to 4096) bytes back at |out|; returns its size, 2 or 3.
inline size_t PutReference(uint8_t* out, uint32_t distance, uint32_t length) {
  const uint32_t t = distance - 1;
  if (length > MaxShortMatchLength) {
    out[0] = static_cast<uint8_t>(t >> 8);
    out[1] = static_cast<uint8_t>(t & 0xFF);
    out[2] = static_cast<uint8_t>(length - (MaxShortMatchLength + 1));
    return 3;
  }
  out[0] = static_cast<uint8_t>((length - 2) << 4 | t >> 8);
  out[1] = static_cast<uint8_t>(t & 0xFF);
  return 2;
}

/// A back-reference's 16-bit word, as Yaz0 stores it in its first two
/// bytes and Yay0 in its link table: (n << 12) | (distance - 1), where n is
/// the length - 2 for lengths 3 to 17 and 0 for the longer ones, whose
/// length - 18 is one more byte.
inline uint32_t ReferenceDistance(uint32_t word) { return (word & 0xFFFu) + 1; }
/// Whether the word's length is in one more byte (lengths 18 to 273).
inline bool ReferenceIsLong(uint32_t word) { return (word >> 12) == 0; }
/// The length the word holds, |extra| being that byte where it needs one.
inline uint32_t ReferenceLengthOf(uint32_t word, uint32_t extra) {
  return ReferenceIsLong(word) ? extra + MaxShortMatchLength + 1 : (word >> 12) + 2;
}

/// The length of the Yaz0 back-reference whose bytes begin at |ref|.
/// Its third byte is read only where the length needs it.
inline uint32_t ReferenceLength(const uint8_t* ref) {
  const uint32_t word = uint32_t{ref[0]} << 8 | ref[1];
  return ReferenceLengthOf(word, ReferenceIsLong(word) ? ref[2] : 0);
}

/// The longest stream |input_size| bytes can give (every item a literal).
constexpr uint64_t MaxYaz0StreamSize(uint64_t input_size) {
  return kYaz0HeaderSize + input_size + (input_size + 7) / 8;
}

/// The longest input a Yaz0 header can describe: 4 GiB - 1 bytes.
constexpr uint64_t kMaxYaz0InputSize = 0xFFFFFFFFu;

/// Yaz0 files are padded with zero bytes to a multiple of this, as the
/// format's makers write them (kelpress always; the other programs as
/// StreamPaddingFor says).
constexpr uint64_t kYaz0FileAlignment = 16;

/// Takes bytes in pieces, in order: a stream as it is made, or what a
/// stream decodes to. Returns false when a piece could not be stored.
struct ByteSink {
  bool (*write)(void* context, const uint8_t* bytes, size_t count);
  void* context;
};

/// A sink's write that appends each piece to the std::vector<uint8_t> its
/// context points to: for streams kept whole in memory.
inline bool AppendPiece(void* bytes, const uint8_t* piece, size_t count) {
  auto* out = static_cast<std::vector<uint8_t>*>(bytes);
  out->insert(out->end(), piece, piece + count);
  return true;
}

/// Room past the end of an output for copies made 8 or 16 bytes at a time.
constexpr size_t kCopySlack = 16;

/// Copies |length| bytes from |distance| back to |out|; the copy may write
/// up to kCopySlack bytes past the end. Overlapping copies repeat the bytes
/// as the format means them to.
inline void CopyBack(uint8_t* out, uint32_t distance, uint32_t length) {
  const uint8_t* from = out - distance;
  if (distance >= 16) {
    // Each 16-byte step reads only bytes written before it.
    for (uint32_t done = 0; done < length; done += 16) {
      std::memcpy(out + done, from + done, 16);
    }
  } else if (distance >= 8) {
    for (uint32_t done = 0; done < length; done += 8) {
      std::memcpy(out + done, from + done, 8);
    }
  } else if (distance == 1) {
    std::memset(out, *from, length);
  } else {
    // A short period: its first whole periods spanning 8 bytes one byte at
    // a time, then 8 bytes at a time from that many periods back.
    const uint32_t span = (8 + distance - 1) / distance * distance;
    for (uint32_t k = 0; k < span; ++k) out[k] = from[k];
    for (uint32_t done = span; done < length; done += 8) {
      std::memcpy(out + done, out + done - span, 8);
    }
  }
}

#endif  // CODEC_YAZ0_FORMAT_H_
