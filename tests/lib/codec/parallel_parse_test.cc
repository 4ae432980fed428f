// SPDX-License-Identifier: MIT
#include "codec/parallel_parse.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "codec/yaz0_encoder.h"
#include "tests/lib/codec/codec_test_support.h"
#include "tests/support/yaz0_reference.h"

namespace {

using codectest::Bytes;

struct Encoded {
  Bytes stream;
  std::vector<int64_t> told;  // what the progress routine was told, in order
  int64_t step = 1;           // it asks to be told again this far on
};

int64_t Record(void* context, int64_t last_index, int64_t) {
  Encoded* run = static_cast<Encoded*>(context);
  run->told.push_back(last_index);
  return last_index + run->step;
}

Encoded Encode(const Bytes& input, unsigned threads, uint32_t block_size,
               ParallelStats* stats = nullptr, uint32_t min_parallel_size = 0,
               int64_t progress_step = 1) {
  Encoded run;
  run.step = progress_step;
  Yaz0EncodeOptions options;
  options.threads = threads;
  options.blockSize = block_size;
  options.minParallelSize = min_parallel_size;
  options.stats = stats;
  const Yaz0Progress progress{Record, &run};
  Yaz0EncodeResult result;
  std::string error;
  EXPECT_TRUE(EncodeYaz0(input.data(), static_cast<uint32_t>(input.size()),
                         ByteSink{codectest::Collect, &run.stream}, &progress, options,
                         &result, &error))
      << error;
  return run;
}

// Inputs built to keep the speculative parses from meeting the true one.
std::vector<std::pair<std::string, Bytes>> Inputs() {
  std::vector<std::pair<std::string, Bytes>> inputs;
  std::mt19937 random(23);
  inputs.push_back({"one byte repeated", Bytes(70000, 'a')});
  for (size_t period : {273, 274, 4096}) {
    Bytes unit(period);
    for (uint8_t& b : unit) b = static_cast<uint8_t>(random());
    Bytes input;
    while (input.size() < 70000) input.insert(input.end(), unit.begin(), unit.end());
    inputs.push_back({"period " + std::to_string(period), input});
  }
  Bytes text;
  while (text.size() < 90000) {
    text.insert(text.end(), {'w', 'o', 'r', 'd', static_cast<uint8_t>('a' + random() % 20), ' '});
    if (random() % 50 == 0) text.insert(text.end(), 300 + random() % 600, 'z');
  }
  inputs.push_back({"text with runs", text});
  Bytes noise(50000);
  for (uint8_t& b : noise) b = static_cast<uint8_t>(random());
  inputs.push_back({"random", noise});
  Bytes letters(60000);
  for (uint8_t& b : letters) b = static_cast<uint8_t>('a' + random() % 2);
  inputs.push_back({"two letters", letters});
  return inputs;
}

// Every thread count and block size (block borders fall inside matches of
// every length) gives the one-core stream, the exhaustive search's, and
// tells the progress routine of the same items in the same order, whether
// it asks for every item or for few (the workers' runs then go out a group
// at a time between the calls).
TEST(ParallelParse, GivesTheOneCoreStreamByteForByte) {
  for (const auto& [what, input] : Inputs()) {
    const Encoded one = Encode(input, 1, 1);
    ASSERT_EQ(one.stream, yaz0ref::Compress(input, /*stop_at_longest=*/true)) << what;
    for (unsigned threads : {2u, 3u}) {
      for (uint32_t block : {100u, 273u, 4096u, 16384u}) {
        const Encoded many = Encode(input, threads, block);
        ASSERT_EQ(many.stream, one.stream) << what << ", " << threads << " threads, blocks of " << block;
        ASSERT_EQ(many.told, one.told) << what;
      }
    }
    for (int64_t step : {3, 700, 20000, 1 << 30}) {
      const Encoded sparse_one = Encode(input, 1, 1, nullptr, 0, step);
      const Encoded sparse = Encode(input, 2, 16384, nullptr, 0, step);
      ASSERT_EQ(sparse.stream, one.stream) << what << ", told every " << step;
      ASSERT_EQ(sparse.told, sparse_one.told) << what << ", told every " << step;
    }
  }
}

// On data that does not repeat, the parses meet almost at once and the
// stitch finds few items itself; on a run of one byte they never meet and
// the stitch stops speculating. Figures of the tuning, not of correctness
// (the stream is checked elsewhere): labelled "tuning" in CTest.
TEST(ParallelParse, ConvergenceStatistics) {
  std::mt19937 random(5);
  Bytes noise(400000);
  for (uint8_t& b : noise) b = static_cast<uint8_t>(random() % 4);
  ParallelStats stats;
  Encode(noise, 2, 16384, &stats);
  EXPECT_GT(stats.blocksTaken, stats.blocks * 9 / 10);
  EXPECT_LT(stats.stitchBytes, noise.size() / 20);

  ParallelStats run_stats;
  Encode(Bytes(400000, 'a'), 2, 16384, &run_stats);
  EXPECT_GE(run_stats.stitchBytes + 16384 * run_stats.blocksTaken, 400000u - 16384);
  EXPECT_LT(run_stats.blocksTaken, run_stats.blocks / 2);
}

// Inputs large enough for the cores first go through their first 64 KiB on
// one core: compressible ones then go on in parallel from the item where
// the parse stands (same stream, same progress); mostly literal ones and
// ones of long repeats stay on one core.
TEST(ParallelParse, BeginsOnOneCoreAndGoesOnWhereTheParseStands) {
  std::mt19937 random(9);
  Bytes words;
  while (words.size() < 1200000) {
    for (int k = 0; k < 3 + static_cast<int>(random() % 5); ++k) {
      words.push_back(static_cast<uint8_t>('a' + random() % 4));
    }
    words.push_back(' ');
  }
  const Encoded one = Encode(words, 1, 65536);
  ParallelStats stats;
  const Encoded many = Encode(words, 2, 65536, &stats, 1 << 20);
  EXPECT_GT(stats.blocks, 0u);
  EXPECT_LT(stats.blocks, (words.size() + 65535) / 65536);  // the first 64 KiB were not split
  EXPECT_EQ(many.stream, one.stream);
  EXPECT_EQ(many.told, one.told);

  Bytes noise(1200000);
  for (uint8_t& b : noise) b = static_cast<uint8_t>(random());
  ParallelStats noise_stats;
  EXPECT_EQ(Encode(noise, 2, 65536, &noise_stats, 1 << 20).stream, Encode(noise, 1, 65536).stream);
  EXPECT_EQ(noise_stats.blocks, 0u);

  // Repeats for the first 16 KiB (the threads are started), then noise: by
  // 64 KiB one core pays better after all, and the parse is given up.
  Bytes turns = noise;
  for (size_t k = 1000; k < 17000; k += 20) {
    std::copy_n(turns.begin() + static_cast<long>(k) - 1000, 8, turns.begin() + static_cast<long>(k));
  }
  ParallelStats turns_stats;
  EXPECT_EQ(Encode(turns, 2, 65536, &turns_stats, 1 << 20).stream, Encode(turns, 1, 65536).stream);
  EXPECT_EQ(turns_stats.blocks, 0u);

  Bytes runs;  // long repeats: parsed so fast that one core pays better
  while (runs.size() < 1200000) runs.insert(runs.end(), 100 + random() % 900, 'a' + random() % 3);
  ParallelStats runs_stats;
  EXPECT_EQ(Encode(runs, 2, 65536, &runs_stats, 1 << 20).stream, Encode(runs, 1, 65536).stream);
  EXPECT_EQ(runs_stats.blocks, 0u);
}

// Every finder's tables and the workers' items come from the memory given,
// and all go back to it with the sizes they were taken with; the stream is
// the same.
TEST(ParallelParse, TakesTablesFromTheMemoryGiven) {
  struct Ledger {
    int taken = 0;
    int given_back = 0;
    size_t outstanding = 0;
  } ledger;
  const TableMemory memory{
      [](void* context, size_t size) {
        Ledger* l = static_cast<Ledger*>(context);
        ++l->taken;
        l->outstanding += size;
        return static_cast<uint8_t*>(std::calloc(size, 1));
      },
      [](void* context, uint8_t* block, size_t size) {
        Ledger* l = static_cast<Ledger*>(context);
        ++l->given_back;
        l->outstanding -= size;
        std::free(block);
      },
      &ledger};
  const Bytes input = Inputs()[4].second;  // text with runs
  Yaz0EncodeOptions options;
  options.threads = 2;
  options.blockSize = 4096;
  options.minParallelSize = 0;
  options.memory = &memory;
  Bytes stream;
  Yaz0EncodeResult result;
  std::string error;
  ASSERT_TRUE(EncodeYaz0(input.data(), static_cast<uint32_t>(input.size()),
                         ByteSink{codectest::Collect, &stream}, nullptr, options, &result, &error));
  EXPECT_EQ(stream, Encode(input, 1, 1).stream);
  // The caller's finder, and one block for the stitch's, the two workers'
  // and the workers' items.
  EXPECT_EQ(ledger.taken, 2);
  EXPECT_EQ(ledger.given_back, ledger.taken);
  EXPECT_EQ(ledger.outstanding, 0u);
}

}  // namespace
