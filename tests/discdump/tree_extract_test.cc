#include "discdump/tree_extract.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/image_writer.h"
#include "tests/support/process.h"

namespace {

using testimg::Dir;
using testimg::File;
using testimg::RawEntry;
using testproc::ListTree;
using testproc::ReadFile;
using testproc::TempDir;

struct Walk {
  std::vector<std::string> lines;
  std::vector<std::string> problems;
  size_t failures = 0;
};

// Extracts |image| into |root_path| (created when missing).
Walk Extract(const testimg::Image& image, const std::string& root_path) {
  MemoryImage reader(image.bytes.data(), image.bytes.size());
  DiscHeader header;
  FileSystemTable table;
  std::string error;
  EXPECT_TRUE(ReadDiscHeader(reader, &header, &error));
  EXPECT_TRUE(ReadFileSystemTable(reader, header, &table, &error)) << error;
  platform::Directory root = platform::Directory::CreateOrOpen(root_path, &error);
  EXPECT_TRUE(root.IsOpen()) << error;
  Walk walk;
  const ExtractConsole console{
      [&](std::string_view line) { walk.lines.emplace_back(line); },
      [&](std::string_view text) { walk.problems.emplace_back(text); }};
  walk.failures = ExtractTree(table, reader, root, console);
  return walk;
}

TEST(ExtractTree, WritesTheTreeAndListsEveryEntryInOrder) {
  const testimg::Image image = testimg::BuildImage(
      {Dir("maps", {File("level1.dat", "LEVEL")}), File("readme.txt", "hello"),
       Dir("sound", {Dir("music", {File("theme.raw", std::string("\0\x01\xFF", 3))})})});
  TempDir tmp;
  const Walk walk = Extract(image, tmp / "out");
  EXPECT_EQ(walk.lines,
            (std::vector<std::string>{"/maps", "/maps/level1.dat", "/readme.txt",
                                      "/sound", "/sound/music",
                                      "/sound/music/theme.raw"}));
  EXPECT_EQ(walk.failures, 0u);
  EXPECT_TRUE(walk.problems.empty());
  EXPECT_EQ(ListTree(tmp / "out"),
            (std::vector<std::string>{"maps/", "maps/level1.dat", "readme.txt",
                                      "sound/", "sound/music/",
                                      "sound/music/theme.raw"}));
  EXPECT_EQ(ReadFile(tmp / "out/maps/level1.dat"), "LEVEL");
  EXPECT_EQ(ReadFile(tmp / "out/sound/music/theme.raw"), std::string("\0\x01\xFF", 3));
}

TEST(ExtractTree, ClosesDirectoriesByTheirEndIndices) {
  // a and b end together before c; e is empty; f's end index (2) is not
  // above its own index, so it closes right before g.
  const std::string names("a\0b\0x\0c\0e\0f\0g\0", 14);
  std::vector<RawEntry> entries = {
      {1, 0, 0, 9},  {1, 0, 0, 4},  {1, 2, 1, 4},  {0, 4, 0, 0},
      {0, 6, 0, 0},  {1, 8, 0, 6},  {1, 10, 0, 2}, {0, 12, 0, 0},
      {0, 4, 0, 0}};
  const testimg::Image image = testimg::BuildRawImage(entries, names, 16);
  TempDir tmp;
  const Walk walk = Extract(image, tmp / "out");
  EXPECT_EQ(walk.lines, (std::vector<std::string>{"/a", "/a/b", "/a/b/x", "/c",
                                                  "/e", "/f", "/g", "/x"}));
  EXPECT_EQ(ListTree(tmp / "out"),
            (std::vector<std::string>{"a/", "a/b/", "a/b/x", "c", "e/", "f/",
                                      "g", "x"}));
  EXPECT_EQ(walk.failures, 0u);
}

TEST(ExtractTree, ReplacesFilesAndReusesDirectoriesOnASecondRun) {
  const testimg::Image image =
      testimg::BuildImage({Dir("d", {File("f", "new")}), File("g", "")});
  TempDir tmp;
  Extract(image, tmp / "out");
  ASSERT_TRUE(testproc::WriteFile(tmp / "out/d/f", "old and longer"));
  const Walk again = Extract(image, tmp / "out");
  EXPECT_EQ(again.lines, (std::vector<std::string>{"/d", "/d/f", "/g"}));
  EXPECT_EQ(again.failures, 0u);
  EXPECT_EQ(ReadFile(tmp / "out/d/f"), "new");
  EXPECT_EQ(ReadFile(tmp / "out/g"), "");
}

// Names that would address anything but a child of the directory they are
// in are refused, and nothing of a refused directory's subtree is written.
TEST(ExtractTree, NothingIsWrittenOutsideTheOutputRoot) {
  const std::string names = std::string("..\0evil\0.\0\0a/b\0ok\0", 18);
  // ".." directory with a file inside, "." and "" files, "a/b" file, and a
  // well-named file last so the walk is seen to go on.
  const std::vector<RawEntry> entries = {
      {1, 0, 0, 7}, {1, 0, 0, 3}, {0, 3, 0, 4}, {0, 8, 0, 1},
      {0, 10, 0, 1}, {0, 11, 0, 1}, {0, 15, 0, 2}};
  testimg::Image image = testimg::BuildRawImage(entries, names, 8);
  TempDir tmp;
  const Walk walk = Extract(image, tmp / "root" + "_dir");
  EXPECT_EQ(walk.lines, (std::vector<std::string>{"/..", "/../evil", "/.", "/",
                                                  "/a/b", "/ok"}));
  EXPECT_EQ(walk.failures, 5u);
  ASSERT_EQ(walk.problems.size(), 5u);
  EXPECT_EQ(walk.problems[0].rfind("entry 1 (/..): ", 0), 0u) << walk.problems[0];
  EXPECT_EQ(ListTree(tmp.path()), (std::vector<std::string>{"root_dir/", "root_dir/ok"}));
}

TEST(ExtractTree, NeverFollowsALinkAlreadyInTheOutputRoot) {
  const testimg::Image image = testimg::BuildImage(
      {Dir("d", {File("f", "x")}), File("g", "y")});
  TempDir tmp;
  TempDir elsewhere;
  ASSERT_EQ(mkdir((tmp / "out").c_str(), 0777), 0);
  ASSERT_EQ(symlink(elsewhere.path().c_str(), (tmp / "out/d").c_str()), 0);
  ASSERT_EQ(symlink((elsewhere / "g").c_str(), (tmp / "out/g").c_str()), 0);
  const Walk walk = Extract(image, tmp / "out");
  EXPECT_EQ(walk.failures, 3u);  // d refused, f skipped, g refused
  EXPECT_TRUE(ListTree(elsewhere.path()).empty());
}

TEST(ExtractTree, TruncatedDataKeepsWhatExistsAndIsReported) {
  testimg::Image image = testimg::BuildImage(
      {File("cut", std::string(3000, 'c')), File("gone", "zz"), File("next", "ok")});
  // "cut" loses its last 1000 bytes; "gone" points past the image's end.
  RawEntry gone = image.GetEntry(2);
  gone.offsetOrParent = 0xFFFFFF00u;
  image.SetEntry(2, gone);
  const RawEntry cut = image.GetEntry(1);
  image.bytes.resize(cut.offsetOrParent + 2000);
  testimg::RawEntry next = image.GetEntry(3);
  next.offsetOrParent = cut.offsetOrParent;  // still inside the image
  image.SetEntry(3, next);
  TempDir tmp;
  const Walk walk = Extract(image, tmp / "out");
  EXPECT_EQ(walk.failures, 2u);
  EXPECT_EQ(ReadFile(tmp / "out/cut"), std::string(2000, 'c'));
  EXPECT_EQ(ReadFile(tmp / "out/gone"), "");
  EXPECT_EQ(ReadFile(tmp / "out/next"), "cc");
  ASSERT_EQ(walk.problems.size(), 2u);
  EXPECT_NE(walk.problems[0].find("2000 of 3000"), std::string::npos);
}

TEST(ExtractTree, BrokenParentChainsEndAndAreReported) {
  // Entry 1 names itself as its parent; entry 2 names an index past the
  // table. Both directories are still created where the nesting puts them.
  const std::string names("a\0b\0f\0", 6);
  const std::vector<RawEntry> entries = {
      {1, 0, 0, 4}, {1, 0, 1, 2}, {1, 2, 99, 4}, {0, 4, 0, 0}};
  const testimg::Image image = testimg::BuildRawImage(entries, names);
  TempDir tmp;
  const Walk walk = Extract(image, tmp / "out");
  ASSERT_EQ(walk.lines.size(), 3u);
  EXPECT_EQ(walk.lines[0].rfind("/a/a/a", 0), 0u);  // cut where it loops
  EXPECT_EQ(walk.lines[1], "/b");
  EXPECT_EQ(walk.lines[2], "/b/f");
  EXPECT_EQ(walk.failures, 2u);
  EXPECT_EQ(ListTree(tmp / "out"), (std::vector<std::string>{"a/", "b/", "b/f"}));
}

TEST(ExtractTree, ReportsEntriesThatCannotBeCreated) {
  // A file whose name is taken by a directory, and a directory whose name
  // is taken by a file; the file inside it is not written anywhere.
  const testimg::Image image = testimg::BuildImage(
      {Dir("x"), File("x", "data"), File("y", "1"), Dir("y", {File("z", "2")})});
  TempDir tmp;
  const Walk walk = Extract(image, tmp / "out");
  EXPECT_EQ(walk.lines, (std::vector<std::string>{"/x", "/x", "/y", "/y", "/y/z"}));
  EXPECT_EQ(walk.failures, 3u);
  EXPECT_EQ(ListTree(tmp / "out"), (std::vector<std::string>{"x/", "y"}));
}

TEST(ExtractTree, RefusesDirectoriesNestedTooDeep) {
  std::vector<testimg::Node> chain = {File("leaf", "L")};
  for (size_t depth = 0; depth <= kMaxDirectoryDepth; ++depth) {
    chain = {Dir("d", chain)};
  }
  const testimg::Image image = testimg::BuildImage(chain);
  TempDir tmp;
  const Walk walk = Extract(image, tmp / "out");
  EXPECT_EQ(walk.failures, 2u);  // the deepest directory and its file
  EXPECT_EQ(walk.lines.size(), kMaxDirectoryDepth + 2);
}

}  // namespace
