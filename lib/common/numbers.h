// SPDX-License-Identifier: MIT
// Numbers as messages show them, and rounding up to a boundary: the
// small helpers every library needs.
#ifndef COMMON_NUMBERS_H_
#define COMMON_NUMBERS_H_

#include <cstdint>
#include <string>

/// |value| in decimal, as messages give sizes, offsets and counts.
inline std::string Number(uint64_t value) { return std::to_string(value); }

/// |value| in lower-case hex digits, at least |digits| of them (zeros
/// before), without a prefix: "0x" + HexDigits(v, 8) is a listing's field.
inline std::string HexDigits(uint64_t value, int digits = 1) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  do {
    text.insert(text.begin(), kDigits[value & 0xF]);
    value >>= 4;
  } while (value != 0);
  if (static_cast<int>(text.size()) < digits) text.insert(0, digits - text.size(), '0');
  return text;
}

/// |value| rounded up to a multiple of |alignment| (not 0). The caller
/// keeps |value| far enough below 2^64 for the sum not to wrap (every
/// value here is an offset or size of a file of at most 2^40 bytes).
constexpr uint64_t AlignUp(uint64_t value, uint64_t alignment) {
  return (value + alignment - 1) / alignment * alignment;
}

#endif  // COMMON_NUMBERS_H_
