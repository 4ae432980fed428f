// SPDX-License-Identifier: MIT
#include "container/padding.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

// Words past the 17 seed words are filled from words 17 and 16 places back and the one just
// before. Four turns then pass before any byte is given out. The seed array must hold
// kPaddingSeedWords words.
PaddingGenerator::PaddingGenerator(const uint32_t* seed) {
  for (size_t i = 0; i < kPaddingSeedWords; ++i) state_[i] = seed[i];
  for (size_t i = kPaddingSeedWords; i < kWords; ++i) {
    state_[i] = (state_[i - 17] << 23) ^ (state_[i - 16] >> 9) ^ state_[i - 1];
  }
  for (int turn = 0; turn < 4; ++turn) Turn();
}

// Each turn rewrites all 521 words in place. The first 32 XOR in words 489 to 520 of the previous
// state, so this loop must run before the second overwrites them; each later word then takes the
// already new word 32 before it.
void PaddingGenerator::Turn() {
  for (size_t i = 0; i < 32; ++i) state_[i] ^= state_[i + 489];
  for (size_t i = 32; i < kWords; ++i) state_[i] ^= state_[i - 32];
}

// Whole turns are run without producing bytes. For example, from position 0 a count of 5000 runs
// two turns of 2084 bytes each and leaves position_ at 832.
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

// Turns lazily: a call that ends exactly at a turn's end leaves position_ at 2084 until more bytes
// are asked for.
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

// Each seed bit alone is run through the generator to learn which window bits it sets, so row q
// lists the seed bits whose XOR is window bit q. Its from field starts as q alone and records
// which window bits combine into each reduced row.
SeedSolver::SeedSolver(size_t position) {
  // The window's output for each seed bit alone (the generator is linear).
  constexpr size_t kEquations = kSeedWindow * 8;
  constexpr size_t kRowWords = (kSeedBits + 63) / 64;  // 9
  struct Row {
    uint64_t coefficients[kRowWords];
    uint64_t from[kMaskWords];  // which window bits were XORed into it
  };
  std::vector<Row> rows(kEquations);
  for (Row& row : rows) {
    std::memset(row.coefficients, 0, sizeof row.coefficients);
    std::memset(row.from, 0, sizeof row.from);
  }
  std::vector<uint8_t> out(kSeedWindow);
  for (size_t bit = 0; bit < kSeedBits; ++bit) {
    uint32_t seed[kPaddingSeedWords] = {};
    seed[bit / 32] = uint32_t{1} << (bit % 32);
    PaddingGenerator generator(seed);
    generator.Skip(position);
    generator.Generate(out.data(), out.size());
    for (size_t q = 0; q < kEquations; ++q) {
      if ((out[q / 8] >> (q % 8)) & 1) rows[q].coefficients[bit / 64] |= uint64_t{1} << (bit % 64);
    }
  }
  for (size_t q = 0; q < kEquations; ++q) rows[q].from[q / 64] |= uint64_t{1} << (q % 64);
  // Gauss-Jordan elimination over GF(2).
  size_t rank = 0;
  std::vector<size_t> pivot_row(kSeedBits, kEquations);
  for (size_t bit = 0; bit < kSeedBits && rank < kEquations; ++bit) {
    const uint64_t mask = uint64_t{1} << (bit % 64);
    size_t found = rank;
    while (found < kEquations && !(rows[found].coefficients[bit / 64] & mask)) ++found;
    if (found == kEquations) continue;
    std::swap(rows[rank], rows[found]);
    for (size_t r = 0; r < kEquations; ++r) {
      if (r == rank || !(rows[r].coefficients[bit / 64] & mask)) continue;
      for (size_t w = 0; w < kRowWords; ++w) rows[r].coefficients[w] ^= rows[rank].coefficients[w];
      for (size_t w = 0; w < kMaskWords; ++w) rows[r].from[w] ^= rows[rank].from[w];
    }
    pivot_row[bit] = rank++;
  }
  // Two seed bits never show in the output (seeds that differ only there
  // give the same padding): the rank is 542. Those bits are taken as 0;
  // any seed of the same output serves.
  full_rank_ = rank + 8 >= kSeedBits;
  if (!full_rank_) return;
  for (size_t bit = 0; bit < kSeedBits; ++bit) {
    if (pivot_row[bit] < kEquations) {
      std::memcpy(masks_[bit], rows[pivot_row[bit]].from, sizeof masks_[bit]);
    }
  }
}

const SeedSolver& SeedSolver::For(size_t position) {
  static std::once_flag once;
  static std::unique_ptr<SeedSolver> start, end;
  // Both solvers are built once, on the first call from any thread; every position other than 0
  // gets the end-window solver.
  std::call_once(once, [] {
    start.reset(new SeedSolver(0));
    end.reset(new SeedSolver(kPaddingAlignment - kSeedWindow));
  });
  return position == 0 ? *start : *end;
}

bool SeedSolver::Solve(const uint8_t* window, uint32_t* seed) const {
  if (!full_rank_) return false;
  uint64_t bits[kMaskWords] = {};
  // Window bits are numbered as in the constructor, low bit of each byte first. Each seed bit is
  // the parity of the window bits its mask selects.
  for (size_t q = 0; q < kSeedWindow * 8; ++q) {
    if ((window[q / 8] >> (q % 8)) & 1) bits[q / 64] |= uint64_t{1} << (q % 64);
  }
  std::memset(seed, 0, kPaddingSeedWords * sizeof(uint32_t));
  for (size_t bit = 0; bit < kSeedBits; ++bit) {
    uint64_t parity = 0;
    for (size_t w = 0; w < kMaskWords; ++w) parity ^= masks_[bit][w] & bits[w];
    if (__builtin_popcountll(parity) & 1) seed[bit / 32] |= uint32_t{1} << (bit % 32);
  }
  return true;
}

void FindPadding(const uint8_t* bytes, size_t size, uint64_t start, size_t min_length,
                 std::vector<PaddingRunFound>* runs) {
  std::vector<uint8_t> made(kPaddingAlignment);
  for (size_t block = 0; block < size; block += kPaddingAlignment) {
    const size_t length = std::min<size_t>(kPaddingAlignment, size - block);
    const uint8_t* here = bytes + block;
    // Only the last block can be short; one smaller than the window yields no seed.
    if (length < kSeedWindow) break;
    size_t from_start = 0;
    uint32_t seed[kPaddingSeedWords];
    auto zero_seed = [&] {
      for (uint32_t word : seed) {
        if (word != 0) return false;
      }
      return true;
    };
    // A seed that does not give the window back is no padding's: checked on
    // the window before the block is made.
    auto window_matches = [&](size_t position) {
      uint8_t window[kSeedWindow];
      PaddingGenerator generator(seed);
      generator.Skip(position);
      generator.Generate(window, sizeof window);
      return std::memcmp(window, here + position, sizeof window) == 0;
    };
    // An all-zero seed is refused because every step is XOR and shift, so it yields only zeros; a
    // zero block would otherwise count as padding.
    if (SeedSolver::For(0).Solve(here, seed) && !zero_seed() && window_matches(0)) {
      PaddingGenerator generator(seed);
      generator.Generate(made.data(), length);
      while (from_start < length && made[from_start] == here[from_start]) ++from_start;
      if (from_start >= min_length) {
        PaddingRunFound run{start + block, from_start, {}};
        std::memcpy(run.seed, seed, sizeof seed);
        runs->push_back(run);
      } else {
        // A start run that is too short is dropped, so the end search may reach back to the
        // block's start.
        from_start = 0;
      }
    }
    // The end window lies at a fixed place of a full block, so a short last block, or a block that
    // is padding from start to end, is not searched again.
    if (from_start == length || length < kPaddingAlignment) continue;
    const size_t window = kPaddingAlignment - kSeedWindow;
    if (!SeedSolver::For(window).Solve(here + window, seed) || zero_seed() ||
        !window_matches(window)) {
      continue;
    }
    PaddingGenerator generator(seed);
    generator.Generate(made.data(), length);
    size_t to_end = length;
    while (to_end > from_start && made[to_end - 1] == here[to_end - 1]) --to_end;
    if (length - to_end >= min_length) {
      PaddingRunFound run{start + block + to_end, length - to_end, {}};
      std::memcpy(run.seed, seed, sizeof seed);
      runs->push_back(run);
    }
  }
}
