// SPDX-License-Identifier: MIT
#include "container/padding.h"

PaddingGenerator::PaddingGenerator(const uint32_t* seed) {
  for (size_t i = 0; i < kPaddingSeedWords; ++i) state_[i] = seed[i];
  for (size_t i = kPaddingSeedWords; i < kWords; ++i) {
    state_[i] = (state_[i - 17] << 23) ^ (state_[i - 16] >> 9) ^ state_[i - 1];
  }
  for (int turn = 0; turn < 4; ++turn) Turn();
}

void PaddingGenerator::Turn() {
  for (size_t i = 0; i < 32; ++i) state_[i] ^= state_[i + 489];
  for (size_t i = 32; i < kWords; ++i) state_[i] ^= state_[i - 32];
}

void PaddingGenerator::Skip(uint64_t count) {
  constexpr uint64_t kBytes = kWords * 4;
  while (count > 0) {
    const uint64_t here = kBytes - position_;
    if (count < here) {
      position_ += static_cast<size_t>(count);
      return;
    }
    count -= here;
    Turn();
    position_ = 0;
  }
}

void PaddingGenerator::Generate(uint8_t* out, size_t count) {
  for (size_t k = 0; k < count; ++k) {
    if (position_ == kWords * 4) {
      Turn();
      position_ = 0;
    }
    const uint32_t word = state_[position_ / 4];
    // Bytes of a word: bits 24-31, 18-25 (not 16-23), 8-15, 0-7.
    static constexpr int kShift[4] = {24, 18, 8, 0};
    out[k] = static_cast<uint8_t>(word >> kShift[position_ % 4]);
    ++position_;
  }
}
