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
#include <vector>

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

/// The bytes a seed is recovered from: a window at the start or at the end
/// of a 32 KiB block of the disc.
constexpr size_t kSeedWindow = 128;

/// Recovers the seed whose output holds given bytes at a fixed place of a
/// block. Every output bit is a fixed XOR of seed bits, so the 544 seed
/// bits follow from the window's 1024 bits by a precomputed elimination;
/// the caller checks the seed by regenerating what it stands for.
class SeedSolver {
 public:
  /// The solver for the window at block position |position| (0 or
  /// kPaddingAlignment - kSeedWindow); made once, shared by every thread.
  static const SeedSolver& For(size_t position);
  /// False where the window's bits do not fix a seed.
  bool Solve(const uint8_t* window, uint32_t* seed) const;

 private:
  explicit SeedSolver(size_t position);
  static constexpr size_t kSeedBits = kPaddingSeedWords * 32;  // 544
  static constexpr size_t kMaskWords = kSeedWindow * 8 / 64;   // 16
  bool full_rank_ = false;  // the window fixes the output (seed bits up to 2 free)
  // For each seed bit, the window bits whose XOR gives it.
  uint64_t masks_[kSeedBits][kMaskWords] = {};
};

/// A run of a disc's bytes that is generator padding from |seed|: |length|
/// bytes from |start| (within one 32 KiB block).
struct PaddingRunFound {
  uint64_t start;
  uint64_t length;
  uint32_t seed[kPaddingSeedWords];
};

/// The runs of padding in the |size| bytes at |bytes|, which start at disc
/// offset |start| (a multiple of 32 KiB): in each block, the longest run
/// from its start and the longest to its end that some seed regenerates,
/// each at least |min_length| bytes.
void FindPadding(const uint8_t* bytes, size_t size, uint64_t start, size_t min_length,
                 std::vector<PaddingRunFound>* runs);

#endif  // CONTAINER_PADDING_H_
