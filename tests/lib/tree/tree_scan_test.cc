// SPDX-License-Identifier: MIT
#include "tree/tree_scan.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "tests/support/process.h"

namespace {

using testproc::TempDir;

// Every node keeps its path: what they add up to is bounded, so names
// nested deep above many entries cannot make a scan take memory without
// end.
TEST(ScanTree, RefusesTreesWhosePathsAddUpPastTheBound) {
  TempDir tmp;
  const std::string root = tmp / "tree";
  ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((root + "/abcd").c_str(), 0755), 0);
  ASSERT_TRUE(testproc::WriteFile(root + "/abcd/e", "e"));
  // The paths: ROOT/abcd and ROOT/abcd/e.
  const uint64_t bytes = 2 * root.size() + 5 + 7;
  for (const auto& [allowance, scans] :
       {std::make_pair(bytes, true), std::make_pair(bytes - 1, false)}) {
    ScanOptions options;
    options.maxPathBytes = allowance;
    SourceNode tree;
    std::string error;
    EXPECT_EQ(ScanTree(root, &tree, &error, options), scans) << allowance << ": " << error;
    if (!scans) {
      EXPECT_NE(error.find("paths add up to more than"), std::string::npos) << error;
    }
  }
}

}  // namespace
