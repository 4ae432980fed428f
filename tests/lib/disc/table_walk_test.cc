// SPDX-License-Identifier: MIT
#include "disc/table_walk.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "disc/image_reader.h"
#include "tests/support/image_writer.h"

namespace {

using testimg::RawEntry;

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
  const testimg::Image image = testimg::BuildRawImage(entries, names);
  MemoryImage reader(image.bytes.data(), image.bytes.size());
  DiscHeader header;
  FileSystemTable table;
  std::string error;
  ASSERT_TRUE(ReadDisc(reader, &header, &table, &error)) << error;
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
  const testimg::Image image = testimg::BuildRawImage(entries, names);
  MemoryImage reader(image.bytes.data(), image.bytes.size());
  DiscHeader header;
  FileSystemTable table;
  std::string error;
  ASSERT_TRUE(ReadDisc(reader, &header, &table, &error)) << error;
  std::vector<std::pair<std::string, bool>> seen;
  TableWalk walk(table);
  while (walk.Next()) seen.emplace_back(std::string(walk.entry().path), walk.entry().misplaced);
  const std::vector<std::pair<std::string, bool>> expected = {
      {"/X", false},         {"/X/abc", false},       {"/X/def", false},
      {"/X/abc/D", true},    {"/X/abc/D/g", true},    {"/X/f", false}};
  EXPECT_EQ(seen, expected);
}

}  // namespace
