// SPDX-License-Identifier: MIT
#include "kelpress/console_dos_support.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <vector>

#include "tests/support/process.h"

namespace {

using testproc::TempDir;

// Collects every value a ProgressStep call passes to Record. RunSteps clears it before each call,
// so each call is checked alone.
std::vector<int32_t> shown;
void Record(int32_t value) { shown.push_back(value); }

// One ProgressStep call: its position and total, and the exact values it is expected to pass to
// the callback, where empty means nothing is shown.
struct StepCase {
  int64_t position;
  int64_t total;
  std::vector<int32_t> displays;  // what this call shows
};

// ProgressBegin opens each sequence, so a case's expectation depends only on the calls before it
// in the same vector.
void RunSteps(int32_t step, const std::vector<StepCase>& steps) {
  ProgressBegin(step);
  for (const StepCase& s : steps) {
    shown.clear();
    ProgressStep(s.position, s.total, Record);
    EXPECT_EQ(shown, s.displays) << s.position << "/" << s.total;
  }
}

TEST(ProgressStep, ShowsOnlyWhenTheRoundedValueChanges) {
  // 0.5 rounds to 0 and 2.5 to 2 (ties to even).
  RunSteps(1, {{0, 200, {0}}, {1, 200, {}}, {3, 200, {2}}, {5, 200, {}},
               {199, 200, {100}}});
  // On a fresh sequence, -1/100 is -1 percent and is shown as -1.
  RunSteps(1, {{-1, 100, {-1}}});
  // -1/1000 is -0.1 percent, which rounds to 0.
  RunSteps(1, {{-1, 1000, {0}}});
  RunSteps(1, {{30000000, 40000000, {75}}});  // x 100 overflows 32 bits
  RunSteps(1, {{2, 3, {67}}});
  // 4294967294/4294967295 is 99.99999998 percent, which rounds up to 100; a total this large must
  // not lose bits.
  RunSteps(1, {{4294967294LL, 4294967295LL, {100}}});
  // With step 10, 37 percent shows as 40, and 42 percent also rounds to 40, so it is not shown
  // again.
  RunSteps(10, {{37, 100, {40}}, {42, 100, {}}});
  RunSteps(1, {{5, 0, {}}});  // no percentage of nothing
}

// Leaving out the steps below ProgressQuietUntil must not change a single
// display, whatever the total.
TEST(ProgressQuietUntil, SkippedStepsWouldNotHaveShownAnything) {
  std::mt19937 random(7);
  std::vector<int64_t> totals = {1, 2, 3, 7, 100, 199, 200, 201, 1000, 65537};
  // The fixed seed makes these 20 extra totals, each from 1 to 300000, and the strides below the
  // same on every run.
  for (int k = 0; k < 20; ++k) totals.push_back(random() % 300000 + 1);
  for (int64_t total : totals) {
    std::vector<int32_t> every, skipping;
    ProgressBegin(1);
    shown.clear();
    // The baseline calls ProgressStep at every position from -1 to total-1.
    for (int64_t p = -1; p < total; ++p) ProgressStep(p, total, Record);
    every = shown;
    ProgressBegin(1);
    shown.clear();
    int64_t quiet = -1;
    // Strides of 1 to 3, and positions below the quiet bound are skipped as well.
    for (int64_t p = -1; p < total; p += 1 + static_cast<int64_t>(random() % 3)) {
      if (p >= quiet) {
        ProgressStep(p, total, Record);
        quiet = ProgressQuietUntil(total);
      }
    }
    // Coarser steps may pass over values, never show different ones.
    for (int32_t value : shown) {
      EXPECT_NE(std::find(every.begin(), every.end(), value), every.end());
    }
    ProgressBegin(1);
    shown.clear();
    quiet = -1;
    // With stride 1, the only skips come from ProgressQuietUntil, so the displays must match the
    // baseline exactly.
    for (int64_t p = -1; p < total; ++p) {
      if (p >= quiet) {
        ProgressStep(p, total, Record);
        quiet = ProgressQuietUntil(total);
      }
    }
    EXPECT_EQ(shown, every) << total;
  }
}

TEST(RoundUp, RoundsToTheNextMultiple) {
  EXPECT_EQ(RoundUp(0, 16), 0u);
  EXPECT_EQ(RoundUp(1, 16), 16u);
  EXPECT_EQ(RoundUp(16, 16), 16u);
  EXPECT_EQ(RoundUp(17, 16), 32u);
  EXPECT_EQ(RoundUp(21, 16), 32u);
  // A value above 32 bits must round without being cut down to 32 bits.
  EXPECT_EQ(RoundUp(0x100000001ull, 16), 0x100000010ull);
}

TEST(ReadWholeFile, ReadsTheFileOrSaysWhyNot) {
  TempDir tmp;
  platform::FileContent block;
  // Starts at 99 so the check below shows that an empty file sets it to 0.
  uint32_t size = 99;
  std::string detail;
  ASSERT_TRUE(testproc::WriteFile(tmp / "empty", ""));
  EXPECT_EQ(ReadWholeFile(&block, &size, tmp / "empty", &detail), FileStatus::kOk);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(block.data(), nullptr);

  ASSERT_TRUE(testproc::WriteFile(tmp / "ro", "read only"));
  ASSERT_EQ(chmod((tmp / "ro").c_str(), 0444), 0);
  EXPECT_EQ(ReadWholeFile(&block, &size, tmp / "ro", &detail), FileStatus::kOk);
  EXPECT_EQ(std::string(block.data(), block.data() + size), "read only");

  EXPECT_EQ(ReadWholeFile(&block, &size, tmp / "missing", &detail),
            FileStatus::kCannotOpen);
  // A directory gives the same status as a missing file.
  EXPECT_EQ(ReadWholeFile(&block, &size, tmp.path(), &detail),
            FileStatus::kCannotOpen);
}

TEST(OutputFile, ReplacesOnlyWhatMayBeReplacedAndOnlyWhenComplete) {
  TempDir tmp;
  std::string detail;
  const uint8_t data[3] = {'n', 'e', 'w'};
  ASSERT_TRUE(testproc::WriteFile(tmp / "out", "old and longer"));
  {
    OutputFile out;
    ASSERT_EQ(out.Create(tmp / "out", &detail), FileStatus::kOk);
    EXPECT_TRUE(out.Write(data, 3));
    EXPECT_EQ(testproc::ReadFile(tmp / "out"), "old and longer");  // not yet
    EXPECT_EQ(out.Commit(&detail), FileStatus::kOk);
  }
  EXPECT_EQ(testproc::ReadFile(tmp / "out"), "new");
  {
    // Destroyed without Commit, so the "new" from the committed run must stay.
    OutputFile abandoned;  // a run that fails halfway
    ASSERT_EQ(abandoned.Create(tmp / "out", &detail), FileStatus::kOk);
    EXPECT_TRUE(abandoned.Write(data, 2));
  }
  EXPECT_EQ(testproc::ReadFile(tmp / "out"), "new");

  ASSERT_TRUE(testproc::WriteFile(tmp / "protected", "keep"));
  ASSERT_EQ(chmod((tmp / "protected").c_str(), 0444), 0);
  ASSERT_EQ(mkdir((tmp / "dir").c_str(), 0777), 0);
  // "link" points to "out", a file that may otherwise be replaced.
  ASSERT_EQ(symlink("out", (tmp / "link").c_str()), 0);
  for (const char* name : {"protected", "dir", "link"}) {
    OutputFile refused;
    EXPECT_EQ(refused.Create(tmp / name, &detail), FileStatus::kCannotCreate) << name;
    // After a refused Create, Write fails and Commit repeats the same refusal.
    EXPECT_FALSE(refused.Write(data, 3));
    EXPECT_EQ(refused.Commit(&detail), FileStatus::kCannotCreate) << name;
  }
  EXPECT_EQ(testproc::ReadFile(tmp / "protected"), "keep");
  // No temporary file is left behind.
  EXPECT_EQ(testproc::ListTree(tmp.path()),
            (std::vector<std::string>{"dir/", "link", "out", "protected"}));
}

}  // namespace
