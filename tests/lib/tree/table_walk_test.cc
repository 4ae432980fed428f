// SPDX-License-Identifier: MIT
#include "tree/table_walk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "disc/disc_image.h"
#include "tree/image_reader.h"
#include "tests/support/image_writer.h"

namespace {

using testimg::RawEntry;

// The table an image of |entries| and |names| holds, read as discs are.
FileSystemTable TableOf(const std::vector<RawEntry>& entries, const std::string& names) {
  const testimg::Image image = testimg::BuildRawImage(entries, names);
  MemoryImage reader(image.bytes.data(), image.bytes.size());
  DiscHeader header;
  FileSystemTable table;
  std::string error;
  EXPECT_TRUE(ReadDisc(reader, &header, &table, &error)) << error;
  return table;
}

// Each entry's path, and whether the walk says it is not where the nesting
// puts it: a directory whose parent field names another directory than
// the one it lies in, everything inside it, and the files that follow it
// in the enclosing directory (the cut of the path leaves them in the
// parent field's directory); what follows a true directory's end is true.
TEST(TableWalk, TellsEntriesWhosePathIsNotTheirPlace) {
  const std::string names("a\0b\0c\0f\0g\0", 10);
  // root; a (ends 5); b in a, but naming the root (ends 4); c in b, naming
  // b (ends 4); f in a; g at the root.
  const std::vector<RawEntry> entries = {{1, 0, 0, 6}, {1, 0, 0, 5}, {1, 2, 0, 4},
                                         {1, 4, 2, 4}, {0, 6, 0, 0}, {0, 8, 0, 0}};
  const FileSystemTable table = TableOf(entries, names);
  ASSERT_EQ(table.entries.size(), entries.size());
  struct Seen {
    std::string path;
    bool misplaced;
    size_t nestedIn;
    bool operator==(const Seen& o) const {
      return path == o.path && misplaced == o.misplaced && nestedIn == o.nestedIn;
    }
  };
  std::vector<Seen> seen;
  TableWalk walk(table);
  while (walk.Next()) {
    seen.push_back({std::string(walk.entry().path), walk.entry().misplaced, walk.entry().nestedIn});
  }
  const std::vector<Seen> expected = {
      {"/a", false, 0}, {"/b", true, 1}, {"/b/c", true, 2}, {"/f", true, 1}, {"/g", false, 0}};
  ASSERT_EQ(seen.size(), expected.size());
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_TRUE(seen[i] == expected[i]) << i + 1 << ": " << seen[i].path << " " << seen[i].misplaced
                                        << " " << seen[i].nestedIn;
  }
}

// Paths that parted meet again: a directory in X/def whose parent field
// names X/abc leaves the listed path at /X/abc when it closes; closing
// def (a name of the same length) cuts both paths to /X, so what follows
// in X is listed where it is written, and is not refused.
TEST(TableWalk, PathsThatPartedMeetAgain) {
  const std::string names("X\0abc\0def\0D\0g\0f\0", 17);
  // root (ends 7); X (ends 7); abc in X (ends 3); def in X (ends 6); D in
  // def naming abc (ends 6); g in D; f in X.
  const std::vector<RawEntry> entries = {{1, 0, 0, 7},  {1, 0, 0, 7}, {1, 2, 1, 3}, {1, 6, 1, 6},
                                         {1, 10, 2, 6}, {0, 12, 0, 0}, {0, 14, 0, 0}};
  const FileSystemTable table = TableOf(entries, names);
  ASSERT_EQ(table.entries.size(), entries.size());
  std::vector<std::pair<std::string, bool>> seen;
  TableWalk walk(table);
  while (walk.Next()) seen.emplace_back(std::string(walk.entry().path), walk.entry().misplaced);
  const std::vector<std::pair<std::string, bool>> expected = {
      {"/X", false},         {"/X/abc", false},       {"/X/def", false},
      {"/X/abc/D", true},    {"/X/abc/D/g", true},    {"/X/f", false}};
  EXPECT_EQ(seen, expected);
}

// Directories whose parent field names a directory 250 levels deep under
// 4000-byte names each build a path of 1 MB: past the walk's budget for
// such work, the rest are taken as broken chains without being followed.
TEST(TableWalk, OddDirectoriesShareOneBudget) {
  const uint32_t chain = 250, odd = 300, count = 1 + chain + odd;
  const std::string names = std::string(4000, 'n') + '\0' + "o" + '\0';
  std::vector<RawEntry> entries = {{1, 0, 0, count}};
  for (uint32_t k = 1; k <= chain; ++k) entries.push_back({1, 0, k - 1, chain + 1});
  for (uint32_t k = 0; k < odd; ++k) {
    const uint32_t index = chain + 1 + k;
    entries.push_back({1, 4001, chain, index + 1});  // at the root, naming the deepest
  }
  const FileSystemTable table = TableOf(entries, names);
  ASSERT_EQ(table.entries.size(), entries.size());
  std::vector<size_t> path_sizes;
  std::vector<bool> broken;
  TableWalk walk(table);
  while (walk.Next()) {
    if (walk.entry().index <= chain) continue;
    path_sizes.push_back(walk.entry().path.size());
    broken.push_back(walk.entry().brokenChain);
  }
  ASSERT_EQ(path_sizes.size(), odd);
  EXPECT_EQ(path_sizes.front(), chain * 4001u + 2);
  EXPECT_FALSE(broken.front());
  EXPECT_EQ(path_sizes.back(), 2u);  // "/o": not followed
  EXPECT_TRUE(broken.back());
  const size_t followed = std::count(broken.begin(), broken.end(), false);
  EXPECT_LE(followed * chain * 4001u, kMaxOddPathWork);
  EXPECT_GT((followed + 2) * chain * 4001u, kMaxOddPathWork);
}

}  // namespace
