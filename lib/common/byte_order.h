// SPDX-License-Identifier: MIT
// Byte-order helpers shared by the libraries. The GameCube formats (discs,
// Yaz0, Yay0, RARC, U8) store their multi-byte numbers most significant
// byte first; the little-endian loads serve the codec's match search,
// which reads input bytes as words.
#ifndef COMMON_BYTE_ORDER_H_
#define COMMON_BYTE_ORDER_H_

#include <cstdint>
#include <cstring>

/// Reverses the four bytes of a 32-bit value (byte 0 with 3, byte 1 with 2).
constexpr uint32_t SwapBytes32(uint32_t value) {
  return (value >> 24) | ((value >> 8) & 0x0000FF00u) |
         ((value << 8) & 0x00FF0000u) | (value << 24);
}

/// True when the host stores the least significant byte first.
inline bool HostIsLittleEndian() {
  const uint32_t probe = 1;
  unsigned char first;
  std::memcpy(&first, &probe, 1);
  return first == 1;
}

/// Converts between a big-endian 32-bit word and host order (the same
/// operation both ways).
inline uint32_t BigEndianToHost32(uint32_t word) {
  return HostIsLittleEndian() ? SwapBytes32(word) : word;
}

/// Reads a big-endian 32-bit number from four bytes in memory.
inline uint32_t LoadBigEndian32(const uint8_t* bytes) {
  uint32_t word;
  std::memcpy(&word, bytes, sizeof word);
  return BigEndianToHost32(word);
}

/// Stores a 32-bit number as four big-endian bytes.
inline void StoreBigEndian32(uint8_t* bytes, uint32_t value) {
  const uint32_t word = BigEndianToHost32(value);
  std::memcpy(bytes, &word, sizeof word);
}

/// Reads a big-endian 16-bit number from two bytes in memory.
inline uint16_t LoadBigEndian16(const uint8_t* bytes) {
  return static_cast<uint16_t>((bytes[0] << 8) | bytes[1]);
}

/// Stores a 16-bit number as two big-endian bytes.
inline void StoreBigEndian16(uint8_t* bytes, uint16_t value) {
  bytes[0] = static_cast<uint8_t>(value >> 8);
  bytes[1] = static_cast<uint8_t>(value);
}

/// Reads a little-endian 32-bit number from four bytes in memory.
inline uint32_t LoadLittleEndian32(const uint8_t* bytes) {
  uint32_t word;
  std::memcpy(&word, bytes, sizeof word);
  return HostIsLittleEndian() ? word : SwapBytes32(word);
}

/// Reads eight bytes from memory as a number whose lowest byte is the
/// first (so byte k of the memory is bits 8k to 8k + 7).
inline uint64_t LoadLittleEndian64(const uint8_t* bytes) {
  uint64_t word;
  std::memcpy(&word, bytes, sizeof word);
  return HostIsLittleEndian() ? word : __builtin_bswap64(word);
}

#endif  // COMMON_BYTE_ORDER_H_
