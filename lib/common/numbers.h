// SPDX-License-Identifier: MIT
// Numbers as messages show them, and rounding up to a boundary: the two
// small helpers every library needs.
#ifndef COMMON_NUMBERS_H_
#define COMMON_NUMBERS_H_

#include <cstdint>
#include <string>

/// |value| in decimal, as messages give sizes, offsets and counts.
inline std::string Number(uint64_t value) { return std::to_string(value); }

/// |value| rounded up to a multiple of |alignment| (not 0). The caller
/// keeps |value| far enough below 2^64 for the sum not to wrap (every
/// value here is an offset or size of a file of at most 2^40 bytes).
constexpr uint64_t AlignUp(uint64_t value, uint64_t alignment) {
  return (value + alignment - 1) / alignment * alignment;
}

#endif  // COMMON_NUMBERS_H_
