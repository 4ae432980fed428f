// SPDX-License-Identifier: MIT
#include "tree/tree_extract.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "disc/disc_image.h"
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
  EXPECT_TRUE(ReadDisc(reader, &header, &table, &error)) << error;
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
  // table. Their paths are not where the nesting puts them, so neither is
  // created (nor the file inside), and each is reported.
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
  EXPECT_EQ(walk.failures, 3u);
  ASSERT_EQ(walk.problems.size(), 3u);
  EXPECT_NE(walk.problems[0].find("loop or leave the table"), std::string::npos);
  EXPECT_NE(walk.problems[2].find("not extracted"), std::string::npos);
  EXPECT_EQ(ListTree(tmp / "out"), std::vector<std::string>{});
}

// A directory whose parent field names another directory than the one it
// lies in would be listed at one path and written at another: it is
// refused, with everything the walk lists at a false path because of it
// (its subtree, and the files of the enclosing directory that follow it,
// whose path the cut leaves in the wrong directory). What follows a true
// directory again is written.
TEST(ExtractTree, EntriesListedAtAnotherPathThanTheirPlaceAreRefused) {
  const std::string names("a\0b\0f\0g\0c\0h\0", 12);
  // root; a (root, ends 2); b (parent a, but at the root; ends 4); f in b;
  // g at the root; c (root, ends 7); h in c.
  const std::vector<RawEntry> entries = {{1, 0, 0, 7}, {1, 0, 0, 2}, {1, 2, 1, 4},
                                         {0, 4, 0, 0}, {0, 6, 0, 0}, {1, 8, 0, 7},
                                         {0, 10, 0, 0}};
  const testimg::Image image = testimg::BuildRawImage(entries, names);
  TempDir tmp;
  const Walk walk = Extract(image, tmp / "out");
  EXPECT_EQ(walk.lines, (std::vector<std::string>{"/a", "/a/b", "/a/b/f", "/a/g", "/c", "/c/h"}));
  EXPECT_EQ(walk.failures, 3u);
  ASSERT_EQ(walk.problems.size(), 3u);
  EXPECT_NE(walk.problems[0].find("entry 2 (/a/b): its parent field names entry 1, but it lies "
                                  "in the root"),
            std::string::npos)
      << walk.problems[0];
  EXPECT_NE(walk.problems[2].find("entry 4 (/a/g): it lies in the root"), std::string::npos)
      << walk.problems[2];
  EXPECT_EQ(ListTree(tmp / "out"), (std::vector<std::string>{"a/", "c/", "c/h"}));
}

// A directory whose parent chain leaves the table is refused with its
// subtree; a file after it in the root is listed at its place ("/f") and
// written there.
TEST(ExtractTree, AFileAfterADirectoryWhoseChainLeavesTheTableIsWritten) {
  for (uint32_t parent : {99u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(parent);
    const std::string names("d\0x\0f\0", 6);
    // root (ends 4); d at the root naming |parent| (ends 3); x in d; f at
    // the root.
    const std::vector<RawEntry> entries = {
        {1, 0, 0, 4}, {1, 0, parent, 3}, {0, 2, 0, 0}, {0, 4, 0, 0}};
    const testimg::Image image = testimg::BuildRawImage(entries, names);
    TempDir tmp;
    const Walk walk = Extract(image, tmp / "out");
    EXPECT_EQ(walk.lines, (std::vector<std::string>{"/d", "/d/x", "/f"}));
    EXPECT_EQ(walk.failures, 2u);  // d and x
    EXPECT_EQ(ListTree(tmp / "out"), std::vector<std::string>{"f"});
  }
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

// What may already stand where an entry goes. Whatever it is, nothing
// outside the output root changes, nothing blocks, and only a regular file
// is replaced (as a new file: a hard link elsewhere keeps its content).
TEST(ExtractTree, WhatStandsInTheWayIsReplacedOnlyWhenItIsAPlainFile) {
  struct Case {
    const char* what;
    const char* at;  // "f" (a file entry) or "d" (a directory entry)
    bool extracted;  // whether the entry is written all the same
    void (*plant)(const std::string& path, const std::string& outside);
  };
  const Case cases[] = {
      {"hard link to a file outside", "f", true,
       [](const std::string& path, const std::string& outside) {
         ASSERT_EQ(link((outside + "/victim").c_str(), path.c_str()), 0);
       }},
      {"symbolic link to a file outside", "f", false,
       [](const std::string& path, const std::string& outside) {
         ASSERT_EQ(symlink((outside + "/victim").c_str(), path.c_str()), 0);
       }},
      {"FIFO", "f", false,
       [](const std::string& path, const std::string&) {
         ASSERT_EQ(mkfifo(path.c_str(), 0666), 0);
       }},
      {"symbolic link to a directory outside", "d", false,
       [](const std::string& path, const std::string& outside) {
         ASSERT_EQ(symlink(outside.c_str(), path.c_str()), 0);
       }},
      {"FIFO", "d", false,
       [](const std::string& path, const std::string&) {
         ASSERT_EQ(mkfifo(path.c_str(), 0666), 0);
       }},
      {"dangling symbolic link", "f", false,
       [](const std::string& path, const std::string& outside) {
         ASSERT_EQ(symlink((outside + "/new").c_str(), path.c_str()), 0);
       }},
  };
  const testimg::Image image =
      testimg::BuildImage({File("f", "from the disc"), Dir("d", {File("g", "G")})});
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.what) + " at " + c.at);
    TempDir tmp;
    TempDir outside;
    ASSERT_TRUE(testproc::WriteFile(outside / "victim", "keep me"));
    ASSERT_EQ(mkdir((tmp / "out").c_str(), 0777), 0);
    c.plant(tmp / "out/" + c.at, outside.path());
    const Walk walk = Extract(image, tmp / "out");
    EXPECT_EQ(walk.lines, (std::vector<std::string>{"/f", "/d", "/d/g"}));
    EXPECT_EQ(ReadFile(outside / "victim"), "keep me");
    EXPECT_EQ(ListTree(outside.path()), std::vector<std::string>{"victim"});
    if (c.extracted) {
      EXPECT_EQ(walk.failures, 0u);
      EXPECT_EQ(ReadFile(tmp / "out/f"), "from the disc");
    } else {
      EXPECT_GE(walk.failures, 1u);
      ASSERT_FALSE(walk.problems.empty());
      EXPECT_NE(walk.problems[0].find("stands in the way"), std::string::npos)
          << walk.problems[0];
    }
    // No temporary file is left anywhere.
    for (const std::string& path : ListTree(tmp / "out")) {
      EXPECT_TRUE(path == "f" || path == "d" || path == "d/" || path == "d/g")
          << path;
    }
  }
}

// A device node receives nothing (making one needs the superuser).
TEST(ExtractTree, RefusesADeviceNodeInTheWay) {
  TempDir tmp;
  ASSERT_EQ(mkdir((tmp / "out").c_str(), 0777), 0);
  if (mknod((tmp / "out/f").c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) {
    GTEST_SKIP() << "cannot make a device node here";
  }
  const Walk walk =
      Extract(testimg::BuildImage({File("f", "data")}), tmp / "out");
  EXPECT_EQ(walk.failures, 1u);
  struct stat info;
  ASSERT_EQ(lstat((tmp / "out/f").c_str(), &info), 0);
  EXPECT_TRUE(S_ISCHR(info.st_mode));
}

// The later of two files of one name stays, and the clash is reported; a
// directory met again is reused without a word.
TEST(ExtractTree, TwoFilesOfOneNameAreReported) {
  const testimg::Image image = testimg::BuildImage(
      {File("same", "first"), Dir("d", {File("x", "1")}), File("same", "second"),
       Dir("d", {File("y", "2")})});
  TempDir tmp;
  const Walk walk = Extract(image, tmp / "out");
  EXPECT_EQ(walk.failures, 1u);
  ASSERT_EQ(walk.problems.size(), 1u);
  EXPECT_EQ(walk.problems[0].rfind("entry 4 (/same): replaces", 0), 0u)
      << walk.problems[0];
  EXPECT_EQ(ReadFile(tmp / "out/same"), "second");
  EXPECT_EQ(ListTree(tmp / "out"),
            (std::vector<std::string>{"d/", "d/x", "d/y", "same"}));
}

// Control bytes never reach the console as themselves; names are listed in
// full; a backslash is an ordinary byte on Linux; and the path after a
// refused directory whose name holds "/" loses exactly what it added.
TEST(ExtractTree, ListingLinesShowNamesSafelyAndInFull) {
  const std::string long_name(300, 'L');
  const std::string sjis("\x95\x5c", 2);  // a Shift-JIS character ending in 0x5C
  const testimg::Image image = testimg::BuildImage(
      {File("line\nbreak\x1b]0;title\x07\x7f", "c"), File(long_name, "l"),
       Dir(sjis, {File(sjis + ".bin", "s")}), Dir("a/b", {File("in", "i")}),
       File("../escaped", "e"), File("after", "a")});
  TempDir tmp;
  const Walk walk = Extract(image, tmp / "out");
  EXPECT_EQ(walk.lines,
            (std::vector<std::string>{
                "/line\\x0abreak\\x1b]0;title\\x07\\x7f", "/" + long_name, "/" + sjis,
                "/" + sjis + "/" + sjis + ".bin", "/a/b", "/a/b/in",
                "/../escaped", "/after"}));
  // The long name, the directory with "/" (and its file) and "../escaped".
  EXPECT_EQ(walk.failures, 4u);
  for (const std::string& problem : walk.problems) {
    EXPECT_EQ(problem.find('\n'), std::string::npos);
    EXPECT_EQ(problem.find('\x1b'), std::string::npos);
  }
  EXPECT_EQ(ListTree(tmp / "out"),
            (std::vector<std::string>{"after", "line\nbreak\x1b]0;title\x07\x7f",
                                      sjis + "/", sjis + "/" + sjis + ".bin"}));
  EXPECT_EQ(ListTree(tmp.path()).size(), 5u);  // nothing beside "out"
}

// Entries sharing data cannot make the extraction write without end.
TEST(ExtractTree, FileBytesAreBoundedByTwiceTheImage) {
  testimg::Image image = testimg::BuildImage(
      {File("a", std::string(4000, 'a')), File("b", "b"), File("c", "c"),
       File("d", "d"), File("e", "e")});
  // Every later file names the first one's data.
  for (size_t i = 2; i <= 5; ++i) {
    RawEntry entry = image.GetEntry(i);
    entry.offsetOrParent = image.GetEntry(1).offsetOrParent;
    entry.lengthOrEnd = 4000;
    image.SetEntry(i, entry);
  }
  image.bytes.resize(image.GetEntry(1).offsetOrParent + 4000);
  const uint64_t budget = image.bytes.size() * kMaxWrittenPerImageByte;
  const size_t fit = static_cast<size_t>(budget / 4000);
  ASSERT_LT(fit, 5u);
  TempDir tmp;
  const Walk walk = Extract(image, tmp / "out");
  EXPECT_EQ(walk.lines.size(), 5u);
  EXPECT_EQ(walk.failures, 5 - fit);
  EXPECT_EQ(ListTree(tmp / "out").size(), fit);
  EXPECT_NE(walk.problems.back().find("times the image's size"), std::string::npos);
}

// Past kMaxReportsPerKind reports of one kind the rest are summed up, and
// a diagnostic shows at most a fixed length of the path.
TEST(ExtractTree, DiagnosticsAreBounded) {
  std::vector<testimg::Node> top = {Dir(std::string(1000, 'D') + "/x", {})};
  for (size_t i = 0; i < kMaxReportsPerKind + 7; ++i) {
    top[0].children.push_back(File("f" + std::to_string(i), "1"));
  }
  TempDir tmp;
  const Walk walk = Extract(testimg::BuildImage(top), tmp / "out");
  EXPECT_EQ(walk.lines.size(), kMaxReportsPerKind + 8);
  EXPECT_EQ(walk.failures, kMaxReportsPerKind + 8);
  // The refused directory, kMaxReportsPerKind skipped files, one summary.
  ASSERT_EQ(walk.problems.size(), kMaxReportsPerKind + 2);
  EXPECT_EQ(walk.problems.back(),
            "7 more entries skipped because their directory was not extracted "
            "(not reported one by one)");
  for (const std::string& problem : walk.problems) {
    EXPECT_LT(problem.size(), kMaxDiagnosticPathLength + 100) << problem;
  }
}

TEST(ExtractTree, ManyEntriesAreAllWritten) {
  std::vector<testimg::Node> files;
  for (int i = 0; i < 5000; ++i) files.push_back(File("n" + std::to_string(i), std::to_string(i)));
  TempDir tmp;
  const Walk walk = Extract(testimg::BuildImage({Dir("many", files)}), tmp / "out");
  EXPECT_EQ(walk.failures, 0u);
  ASSERT_EQ(walk.lines.size(), 5001u);
  EXPECT_EQ(walk.lines.back(), "/many/n4999");
  EXPECT_EQ(ReadFile(tmp / "out/many/n4999"), "4999");
  EXPECT_EQ(ReadFile(tmp / "out/many/n4096"), "4096");
}

TEST(ExtractTree, ParentIndexEqualToTheEntryCountIsABrokenChain) {
  const std::string names("a\0f\0", 4);
  const testimg::Image image =
      testimg::BuildRawImage({{1, 0, 0, 3}, {1, 0, 3, 3}, {0, 2, 0, 0}}, names);
  TempDir tmp;
  const Walk walk = Extract(image, tmp / "out");
  EXPECT_EQ(walk.lines, (std::vector<std::string>{"/a", "/a/f"}));
  EXPECT_EQ(walk.failures, 2u);  // a refused, f not written with it
  EXPECT_EQ(ListTree(tmp / "out"), std::vector<std::string>{});
}

// A file of more than 1 GiB is copied whole by the kernel and through the
// buffer alike. The image is sparse; only its last bytes are written.
TEST(ExtractTree, CopiesAFileLargerThanAGigabyteWhole) {
  TempDir tmp;
  testimg::Image image = testimg::BuildImage({File("big", "x")});
  const uint64_t length = (uint64_t{1} << 30) + 100;
  RawEntry big = image.GetEntry(1);
  big.offsetOrParent = 0x10000;
  big.lengthOrEnd = static_cast<uint32_t>(length);
  image.SetEntry(1, big);
  ASSERT_TRUE(testimg::WriteBytes(tmp / "big.iso", image.bytes));
  const int fd = open((tmp / "big.iso").c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, "head", 4, 0x10000), 4);
  ASSERT_EQ(pwrite(fd, "tail!", 5, 0x10000 + length - 5), 5);
  close(fd);
  for (bool kernel : {true, false}) {
    SCOPED_TRACE(kernel ? "kernel copy" : "buffered copy");
    platform::SetKernelCopy(kernel);
    FileImage reader;
    std::string error;
    ASSERT_TRUE(reader.Open(tmp / "big.iso", &error)) << error;
    DiscHeader header;
    FileSystemTable table;
    ASSERT_TRUE(ReadDisc(reader, &header, &table, &error)) << error;
    const std::string root_path = tmp / (kernel ? "kernel" : "buffered");
    platform::Directory root = platform::Directory::CreateOrOpen(root_path, &error);
    size_t failures = ExtractTree(table, reader, root,
                                  {[](std::string_view) {}, [](std::string_view) {}});
    EXPECT_EQ(failures, 0u);
    struct stat info;
    ASSERT_EQ(stat((root_path + "/big").c_str(), &info), 0);
    EXPECT_EQ(static_cast<uint64_t>(info.st_size), length);
    const int out = open((root_path + "/big").c_str(), O_RDONLY);
    char buffer[5] = {};
    EXPECT_EQ(pread(out, buffer, 4, 0), 4);
    EXPECT_EQ(std::string(buffer, 4), "head");
    EXPECT_EQ(pread(out, buffer, 5, static_cast<off_t>(length - 5)), 5);
    EXPECT_EQ(std::string(buffer, 5), "tail!");
    close(out);
    unlink((root_path + "/big").c_str());
  }
  platform::SetKernelCopy(true);
}

}  // namespace
