// SPDX-License-Identifier: MIT
#include "tests/support/yaz0_reference.h"

namespace yaz0ref {
namespace {

// A reference stores distance minus one in 12 bits, so distances run from 1 to 4096; a length of 2
// would leave a zero length nibble, which marks the long form, so the shortest match used is 3;
// 273 is 255 plus 18, the most a long reference's third byte carries.
constexpr int kWindow = 4096;
constexpr int kMinLength = 3;
constexpr int kMaxLength = 273;

// One flag byte's worth of items: the flag bits gathered so far, how many items they cover, and
// those items' bytes, held back until the flag byte is written.
struct Group {
  uint8_t flags = 0;
  int count = 0;
  Bytes data;
};

// The new bit goes into bit 0 and is shifted left each time, so the first item ends up in bit 7;
// the eighth item writes the flag byte, then the group's data, and starts a fresh group.
void AddBit(Bytes& out, Group& g, int bit) {
  g.flags = static_cast<uint8_t>(g.flags | bit);
  if (++g.count == 8) {
    out.push_back(g.flags);
    out.insert(out.end(), g.data.begin(), g.data.end());
    g = Group();
  } else {
    g.flags = static_cast<uint8_t>(g.flags << 1);
  }
}

uint32_t Get32(const Bytes& b, size_t at) {
  return uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 |
         uint32_t{b[at + 2]} << 8 | b[at + 3];
}

}  // namespace

Bytes FromString(const std::string& text) { return Bytes(text.begin(), text.end()); }

// The header is the magic, the size as four big-endian bytes, and eight zero bytes.
Bytes Compress(const Bytes& input, bool stop_at_longest) {
  const int n = static_cast<int>(input.size());
  Bytes out = {'Y', 'a', 'z', '0',
               static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
               static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n),
               0, 0, 0, 0, 0, 0, 0, 0};
  Group g;
  int pos = 0;
  while (pos < n) {
    int best_length = 0;
    int best_distance = 0;
    // Candidates are scanned nearest first, and only a strictly longer match replaces the best, so
    // among equal lengths the nearest distance wins.
    for (int j = pos - 1; j >= 0 && j >= pos - kWindow; --j) {
      if (input[j] != input[pos]) continue;
      int length = 1;
      // The match may run on past |pos|, overlapping the bytes being encoded; Decode copies byte
      // by byte, so this is valid.
      while (length < kMaxLength && pos + length < n &&
             input[pos + length] == input[j + length]) {
        ++length;
      }
      if (length > best_length) {
        best_length = length;
        best_distance = pos - j;
        if (stop_at_longest && (length == kMaxLength || pos + length == n)) break;
      }
    }
    if (best_length < kMinLength) {
      g.data.push_back(input[pos]);
      AddBit(out, g, 1);
      ++pos;
      continue;
    }
    const int t = best_distance - 1;
    // Length 20 at distance 5 (t = 4) gives 00 04 02; length 5 at distance 5 gives 30 04, the
    // length less 2 in the high nibble.
    if (best_length >= 18) {
      g.data.push_back(static_cast<uint8_t>(t >> 8));
      g.data.push_back(static_cast<uint8_t>(t));
      g.data.push_back(static_cast<uint8_t>(best_length - 18));
    } else {
      g.data.push_back(static_cast<uint8_t>(((best_length - 2) << 4) | (t >> 8)));
      g.data.push_back(static_cast<uint8_t>(t));
    }
    AddBit(out, g, 0);
    pos += best_length;
  }
  while (g.count != 0) AddBit(out, g, 1);
  // The loop just before fills a partial last group with 1 bits, which Decode requires of unused
  // flag bits.
  return out;
}

bool Decode(const Bytes& stream, Bytes* output, std::string* error) {
  output->clear();
  if (stream.size() < 16 || stream[0] != 'Y' || stream[1] != 'a' ||
      stream[2] != 'z' || stream[3] != '0') {
    *error = "bad header";
    return false;
  }
  for (size_t k = 8; k < 16; ++k) {
    if (stream[k] != 0) {
      *error = "reserved header bytes not zero";
      return false;
    }
  }
  const uint32_t size = Get32(stream, 4);
  size_t at = 16;
  while (output->size() < size) {
    if (at >= stream.size()) {
      *error = "stream ends before the data";
      return false;
    }
    const uint8_t flags = stream[at++];
    int bit = 7;
    // The loop stops as soon as the size is reached, so |bit| is left at the highest unused bit,
    // or -1 when all eight were used.
    for (; bit >= 0 && output->size() < size; --bit) {
      if (flags >> bit & 1) {
        if (at >= stream.size()) {
          *error = "literal past the end";
          return false;
        }
        output->push_back(stream[at++]);
        continue;
      }
      if (at + 2 > stream.size()) {
        *error = "reference past the end";
        return false;
      }
      const uint32_t distance = ((stream[at] & 0xF) << 8 | stream[at + 1]) + 1;
      uint32_t length = stream[at] >> 4;
      at += 2;
      if (length == 0) {
        if (at >= stream.size()) {
          *error = "long reference past the end";
          return false;
        }
        length = stream[at++] + 18u;
      } else {
        length += 2;
      }
      if (distance > output->size()) {
        *error = "reference before the start";
        return false;
      }
      if (output->size() + length > size) {
        *error = "reference past the uncompressed size";
        return false;
      }
      // Copying one byte at a time lets a reference overlap its own output: distance 1 repeats the
      // last byte |length| times.
      for (uint32_t k = 0; k < length; ++k) {
        const uint8_t byte = (*output)[output->size() - distance];
        output->push_back(byte);
      }
    }
    // The bits after the last item carry no data and must be 1.
    const unsigned unused = (1u << (bit + 1)) - 1;
    if ((flags & unused) != unused) {
      *error = "unused flag bits are not 1";
      return false;
    }
  }
  // Any trailing bytes fail here, padding included.
  if (at != stream.size()) {
    *error = "bytes after the last group";
    return false;
  }
  return true;
}

// With a one-byte prefix and two references the size is 547, and the stream is 16 header bytes,
// one flag byte (0x80), the literal and two three-byte references: 24 bytes, padded to 32.
Bytes RunStream(const Bytes& prefix, size_t references) {
  const uint64_t size = prefix.size() + uint64_t{273} * references;
  Bytes stream = {'Y', 'a', 'z', '0'};
  for (int shift = 24; shift >= 0; shift -= 8) stream.push_back(static_cast<uint8_t>(size >> shift));
  stream.resize(16, 0);
  const size_t items = prefix.size() + references;
  size_t flags_at = 0;
  for (size_t item = 0; item < items; ++item) {
    if (item % 8 == 0) {
      flags_at = stream.size();
      stream.push_back(0);
    }
    if (item < prefix.size()) {
      stream[flags_at] |= static_cast<uint8_t>(0x80 >> (item % 8));
      stream.push_back(prefix[item]);
    } else {
      // A high nibble of 0 selects the long form: distance 0 + 1 = 1 and length 0xFF + 18 = 273.
      stream.insert(stream.end(), {0x00, 0x00, 0xFF});  // 273 bytes, 1 back
    }
  }
  stream.resize((stream.size() + 15) / 16 * 16, 0);
  return stream;
}

}  // namespace yaz0ref
