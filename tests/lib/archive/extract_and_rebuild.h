// SPDX-License-Identifier: MIT
// The round trip the archive tests share: an archive extracted as arcpack
// extracts it, the tree changed, and the archive rebuilt from the tree.
#ifndef TESTS_LIB_ARCHIVE_EXTRACT_AND_REBUILD_H_
#define TESTS_LIB_ARCHIVE_EXTRACT_AND_REBUILD_H_

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "archive/archive_build.h"
#include "tree/tree_extract.h"
#include "tree/tree_scan.h"
#include "tests/support/process.h"

namespace testarc {

/// Extracts |bytes| to |tmp|/tree and rebuilds from it after |change|.
inline std::vector<uint8_t> Rebuild(const std::vector<uint8_t>& bytes,
                                    const testproc::TempDir& tmp,
                                    const std::function<void(const std::string&)>& change,
                                    ArchiveRebuildReport* report) {
  MemoryImage image(bytes.data(), bytes.size());
  Archive archive;
  std::string error;
  EXPECT_TRUE(ReadArchive(image, &archive, &error)) << error;
  const std::string dir = tmp / "tree";
  platform::Directory root = platform::Directory::CreateOrOpen(dir, &error);
  EXPECT_EQ(ExtractTree(archive.table, image, root,
                        {[](std::string_view) {}, [](std::string_view) {}}),
            0u);
  change(dir);
  SourceNode tree;
  std::vector<uint8_t> out;
  EXPECT_TRUE(ScanTree(dir, &tree, &error)) << error;
  EXPECT_TRUE(RebuildArchive(archive, bytes, &tree, &out, report, &error)) << error;
  return out;
}

}  // namespace testarc

#endif  // TESTS_LIB_ARCHIVE_EXTRACT_AND_REBUILD_H_
