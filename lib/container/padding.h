// SPDX-License-Identifier: MIT
// The generator of a disc's pseudo-random padding, as RVZ stores it: a
// lagged Fibonacci generator over 32-bit words with XOR (lags 32 and 521),
// seeded with 17 words. A run of padding is stored as its seed, and read
// back by running the generator; its output is aligned to 32 KiB of the
// disc (a run starting at offset o skips the first o mod 0x8000 bytes).
#ifndef CONTAINER_PADDING_H_
#define CONTAINER_PADDING_H_

#include <cstddef>
#include <cstdint>

constexpr size_t kPaddingSeedWords = 17;
constexpr uint64_t kPaddingAlignment = 0x8000;

class PaddingGenerator {
 public:
  /// Seeded with |seed| (17 words) and turned four times.
  explicit PaddingGenerator(const uint32_t* seed);
  /// Passes over |count| bytes of output.
  void Skip(uint64_t count);
  /// The next |count| bytes of output.
  void Generate(uint8_t* out, size_t count);

 private:
  static constexpr size_t kWords = 521;
  void Turn();
  uint32_t state_[kWords];
  size_t position_ = 0;  // the next output byte, in state_'s 4 x 521
};

#endif  // CONTAINER_PADDING_H_
