// SPDX-License-Identifier: MIT
#include "disc/image_build.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/byte_order.h"
#include "disc/disc_image.h"
#include "disc/system_area.h"
#include "tree/tree_extract.h"
#include "tests/support/image_writer.h"
#include "tests/support/process.h"

namespace {

using testimg::Dir;
using testimg::File;
using testproc::ListTree;
using testproc::ReadFile;
using testproc::TempDir;

// Extracts the image at |path| into |root|; false on any problem.
bool ExtractTo(const std::string& path, const std::string& root) {
  FileImage image;
  DiscHeader header;
  FileSystemTable table;
  std::string error;
  if (!image.Open(path, &error) || !ReadDisc(image, &header, &table, &error)) return false;
  platform::Directory dir = platform::Directory::CreateOrOpen(root, &error);
  return dir.IsOpen() &&
         ExtractTree(table, image, dir, {[](std::string_view) {}, [](std::string_view) {}}) == 0;
}

// The data offset of the file at |disc_path| in the image at |path|.
uint64_t OffsetOf(const std::string& path, const std::string& disc_path) {
  FileImage image;
  DiscHeader header;
  FileSystemTable table;
  std::string error;
  EXPECT_TRUE(image.Open(path, &error) && ReadDisc(image, &header, &table, &error)) << error;
  TableWalk walk(table);
  while (walk.Next()) {
    if (walk.entry().path == disc_path) return walk.entry().dataOffset;
  }
  ADD_FAILURE() << disc_path << " not found";
  return 0;
}

// The rebuild of |image| with |tree|, planned and written as discpack
// does: the disc read once and handed on.
bool BuildFrom(const SourceNode& tree, ImageReader& image, const std::string& out,
               const BuildOptions& options, BuildReport* report, std::string* error) {
  DiscHeader header;
  FileSystemTable table;
  return ReadDisc(image, &header, &table, error) &&
         BuildFromImage(DiscRead{image, header, table}, tree, BuildOutput::File(out), options,
                        report, error);
}

bool PlanFrom(const SourceNode& tree, ImageReader& image, const BuildOptions& options,
              RebuildPlan* plan, std::string* error) {
  DiscHeader header;
  FileSystemTable table;
  return ReadDisc(image, &header, &table, error) &&
         PlanRebuild(DiscRead{image, header, table}, tree, options, plan, error);
}

bool Build(const std::string& tree_path, const std::string& image_path,
           const std::string& out, BuildReport* report, std::string* error) {
  SourceNode tree;
  FileImage image;
  return image.Open(image_path, error) && ScanTree(tree_path, &tree, error) &&
         BuildFrom(tree, image, out, BuildOptions(), report, error);
}

// A new image from the system files in |sys_path|.
bool BuildNew(const std::string& sys_path, const SourceNode& tree, bool trim,
              const std::string& out, BuildReport* report, std::string* error) {
  const platform::Directory sys = platform::Directory::OpenExisting(sys_path, error);
  SystemFiles system;
  BuildOptions options;
  options.trim = trim;
  return sys.IsOpen() && OpenSystemFiles(sys, sys_path, &system, error) &&
         BuildFromSystemArea(system, tree, BuildOutput::File(out), options, report, error);
}

const std::vector<testimg::Node>& Tree() {
  static const std::vector<testimg::Node> tree = {
      Dir("maps", {File("level1.dat", std::string(5000, 'L')), File("Level2.dat", "two")}),
      File("readme.txt", "read me\n"),
      File("empty", ""),
      Dir("sound", {Dir("music", {File("theme.raw", std::string(300, 'm'))})})};
  return tree;
}

TEST(BuildFromImage, AnUnmodifiedExtractionGivesTheImageByteForByte) {
  // No room after the table, room, and a table whose size field takes 32
  // bytes of padding after its names (kept as they are).
  for (uint32_t room : {0u, 64u, 65u}) {
    SCOPED_TRACE(room);
    TempDir tmp;
    testimg::Image disc = testimg::BuildDiscImage(Tree(), room);
    if (room == 65) {
      const uint32_t size = LoadBigEndian32(disc.bytes.data() + 0x428);
      disc.SetHeaderWord(0x428, size + 32);  // into the room, zeros
    }
    ASSERT_TRUE(testimg::WriteBytes(tmp / "disc.iso", disc.bytes));
    ASSERT_TRUE(ExtractTo(tmp / "disc.iso", tmp / "tree"));
    BuildReport report;
    std::string error;
    ASSERT_TRUE(Build(tmp / "tree", tmp / "disc.iso", tmp / "out.iso", &report, &error)) << error;
    const std::string out = ReadFile(tmp / "out.iso");
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.end()), disc.bytes);
    EXPECT_EQ(report.filesMoved + report.filesAdded, 0u);
  }
}

// A file that shrinks stays; one that outgrows its room moves past the last
// byte in use, on a 32 KiB boundary; an added one follows; the table is
// rewritten in its place while it fits its maximum size, else moved.
TEST(BuildFromImage, ChangedAndAddedFilesArePlacedAndTheTreeComesBack) {
  for (uint32_t room : {0u, 200u}) {
    SCOPED_TRACE(room);
    TempDir tmp;
    const testimg::Image disc = testimg::BuildDiscImage(Tree(), room);
    ASSERT_TRUE(testimg::WriteBytes(tmp / "disc.iso", disc.bytes));
    ASSERT_TRUE(ExtractTo(tmp / "disc.iso", tmp / "tree"));
    ASSERT_TRUE(testproc::WriteFile(tmp / "tree/maps/level1.dat", "short now"));
    ASSERT_TRUE(testproc::WriteFile(tmp / "tree/readme.txt", std::string(9000, 'R')));
    ASSERT_TRUE(testproc::WriteFile(tmp / "tree/sound/a_new_file_with_a_longer_name.bin", "added"));
    ASSERT_EQ(unlink((tmp / "tree/maps/Level2.dat").c_str()), 0);
    BuildReport report;
    std::string error;
    ASSERT_TRUE(Build(tmp / "tree", tmp / "disc.iso", tmp / "out.iso", &report, &error)) << error;
    EXPECT_EQ(report.filesMoved, 1u);
    EXPECT_EQ(report.filesAdded, 1u);
    EXPECT_EQ(report.tableMoved, room == 0);
    ASSERT_TRUE(ExtractTo(tmp / "out.iso", tmp / "again"));
    EXPECT_EQ(ListTree(tmp / "again"), ListTree(tmp / "tree"));
    for (const std::string& path : ListTree(tmp / "tree")) {
      if (path.back() != '/') {
        EXPECT_EQ(ReadFile(tmp / "again/" + path), ReadFile(tmp / "tree/" + path)) << path;
      }
    }
    EXPECT_EQ(OffsetOf(tmp / "out.iso", "/maps/level1.dat"), OffsetOf(tmp / "disc.iso", "/maps/level1.dat"));
    EXPECT_EQ(OffsetOf(tmp / "out.iso", "/sound/music/theme.raw"),
              OffsetOf(tmp / "disc.iso", "/sound/music/theme.raw"));
    const uint64_t moved = OffsetOf(tmp / "out.iso", "/readme.txt");
    EXPECT_EQ(moved % kFileAlignment, 0u);
    EXPECT_GE(moved, disc.bytes.size());
    EXPECT_GT(OffsetOf(tmp / "out.iso", "/sound/a_new_file_with_a_longer_name.bin"), moved);
    // The system area is the image's.
    const std::string out = ReadFile(tmp / "out.iso");
    EXPECT_EQ(out.substr(0x440, 0x5000 - 0x440),
              std::string(disc.bytes.begin() + 0x440, disc.bytes.begin() + 0x5000));
    // The removed file's bytes and the moved one's old bytes are zeros now;
    // the shrunk file in place keeps its own bytes, and the rest of its old
    // length is left as it was.
    const uint64_t level2 = OffsetOf(tmp / "disc.iso", "/maps/Level2.dat");
    const uint64_t readme = OffsetOf(tmp / "disc.iso", "/readme.txt");
    EXPECT_EQ(out.substr(level2, 3), std::string(3, '\0'));
    EXPECT_EQ(out.substr(readme, 8), std::string(8, '\0'));
    EXPECT_EQ(report.bytesCleared, 3u + 8u);
    const uint64_t level1 = OffsetOf(tmp / "disc.iso", "/maps/level1.dat");
    EXPECT_EQ(out.substr(level1, 9), "short now");
    EXPECT_EQ(out.substr(level1 + 9, 10), std::string(10, 'L'));
  }
}

// A new image from a system area and a tree: laid out as discs are, padded
// to a whole disc, and refused (leaving nothing) when something is wrong.
TEST(BuildFromSystemArea, MakesANewLayoutAndRefusesWhatCannotBe) {
  TempDir tmp;
  const testimg::Image disc = testimg::BuildDiscImage(Tree());
  ASSERT_EQ(mkdir((tmp / "d").c_str(), 0777), 0);
  ASSERT_EQ(mkdir((tmp / "d/sys").c_str(), 0777), 0);
  const auto part = [&](size_t offset, size_t length) {
    return std::string(disc.bytes.begin() + offset, disc.bytes.begin() + offset + length);
  };
  ASSERT_TRUE(testproc::WriteFile(tmp / "d/sys/boot.bin", part(0, 0x440)));
  ASSERT_TRUE(testproc::WriteFile(tmp / "d/sys/bi2.bin", part(0x440, 0x2000)));
  ASSERT_TRUE(testproc::WriteFile(tmp / "d/sys/apploader.img", part(0x2440, 0x1060)));
  ASSERT_TRUE(testproc::WriteFile(tmp / "d/sys/main.dol", part(0x4000, 0x580)));
  ASSERT_TRUE(testimg::WriteBytes(tmp / "disc.iso", disc.bytes));
  ASSERT_TRUE(ExtractTo(tmp / "disc.iso", tmp / "d/files"));
  SourceNode tree;
  std::string error;
  ASSERT_TRUE(ScanTree(tmp / "d/files", &tree, &error)) << error;
  BuildReport report;
  ASSERT_TRUE(BuildNew(tmp / "d/sys", tree, false, tmp / "new.iso", &report, &error))
      << error;
  struct stat info;
  ASSERT_EQ(stat((tmp / "new.iso").c_str(), &info), 0);
  EXPECT_EQ(static_cast<uint64_t>(info.st_size), kStandardDiscSize);
  ASSERT_TRUE(ExtractTo(tmp / "new.iso", tmp / "back"));
  EXPECT_EQ(ListTree(tmp / "back"), ListTree(tmp / "d/files"));
  EXPECT_EQ(ReadFile(tmp / "back/maps/level1.dat"), std::string(5000, 'L'));
  // Files on 32 KiB boundaries, in disc order: case does not count, so
  // "level1" comes before "Level2" (byte order would put "L" first).
  EXPECT_EQ(OffsetOf(tmp / "new.iso", "/maps/level1.dat") % kFileAlignment, 0u);
  EXPECT_LT(OffsetOf(tmp / "new.iso", "/maps/level1.dat"),
            OffsetOf(tmp / "new.iso", "/maps/Level2.dat"));
  ASSERT_TRUE(BuildNew(tmp / "d/sys", tree, true, tmp / "trim.iso", &report, &error));
  ASSERT_EQ(stat((tmp / "trim.iso").c_str(), &info), 0);
  EXPECT_LT(static_cast<uint64_t>(info.st_size), kStandardDiscSize);

  // Refusals: a tree too large for the disc (a sparse file), a malformed
  // apploader, a missing DOL. No output is left behind.
  const int big = open((tmp / "d/files/huge").c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(big, 0);
  ASSERT_EQ(ftruncate(big, static_cast<off_t>(kStandardDiscSize)), 0);
  close(big);
  ASSERT_TRUE(ScanTree(tmp / "d/files", &tree, &error)) << error;
  EXPECT_FALSE(BuildNew(tmp / "d/sys", tree, true, tmp / "no1.iso", &report, &error));
  EXPECT_NE(error.find("does not fit the disc"), std::string::npos) << error;
  ASSERT_EQ(unlink((tmp / "d/files/huge").c_str()), 0);
  ASSERT_TRUE(ScanTree(tmp / "d/files", &tree, &error));
  ASSERT_TRUE(testproc::WriteFile(tmp / "d/sys/apploader.img", part(0x2440, 0x1000)));
  EXPECT_FALSE(BuildNew(tmp / "d/sys", tree, true, tmp / "no2.iso", &report, &error));
  EXPECT_NE(error.find("apploader.img"), std::string::npos) << error;
  ASSERT_TRUE(testproc::WriteFile(tmp / "d/sys/apploader.img", part(0x2440, 0x1060)));
  ASSERT_EQ(unlink((tmp / "d/sys/main.dol").c_str()), 0);
  EXPECT_FALSE(BuildNew(tmp / "d/sys", tree, true, tmp / "no3.iso", &report, &error));
  EXPECT_NE(error.find("main.dol"), std::string::npos) << error;
  for (const std::string& path : ListTree(tmp.path())) {
    EXPECT_EQ(path.rfind("no", 0), std::string::npos) << path;
  }
}

// Everything the image's table says about the file at |disc_path|: its
// data offset and the header's table fields.
struct Layout {
  uint32_t fstOffset, fstSize, fstMax;
};
Layout LayoutOf(const std::string& path) {
  const std::string bytes = ReadFile(path);
  auto word = [&](size_t at) {
    return LoadBigEndian32(reinterpret_cast<const uint8_t*>(bytes.data()) + at);
  };
  return {word(0x424), word(0x428), word(0x42C)};
}

// Builds |tree_path| back into the image at |image_path| and extracts the
// result: the tree must come back whole.
void ExpectTreeComesBack(const TempDir& tmp, const std::string& tree_path,
                         const std::string& out) {
  ASSERT_TRUE(ExtractTo(out, tmp / "back")) << out;
  EXPECT_EQ(ListTree(tmp / "back"), ListTree(tree_path));
  for (const std::string& path : ListTree(tree_path)) {
    if (path.back() != '/') {
      EXPECT_TRUE(ReadFile(tmp / "back/" + path) == ReadFile(tree_path + "/" + path)) << path;
    }
  }
}

// Files lying end to end with nothing between them rebuild unchanged; an
// added empty directory that makes the table move still gives an image
// that holds the table; added files each start on the alignment boundary.
TEST(BuildFromImage, EndToEndFilesTableGrowthAndAddedFiles) {
  const std::vector<testimg::Node> tight = {File("a", std::string(64, 'a')),
                                            File("b", std::string(32, 'b')),
                                            Dir("d", {File("c", std::string(96, 'c'))})};
  TempDir tmp;
  const testimg::Image disc = testimg::BuildDiscImage(tight);
  ASSERT_TRUE(testimg::WriteBytes(tmp / "disc.iso", disc.bytes));
  ASSERT_TRUE(ExtractTo(tmp / "disc.iso", tmp / "tree"));
  BuildReport report;
  std::string error;
  ASSERT_TRUE(Build(tmp / "tree", tmp / "disc.iso", tmp / "same.iso", &report, &error)) << error;
  EXPECT_TRUE(ReadFile(tmp / "same.iso") == std::string(disc.bytes.begin(), disc.bytes.end()));

  ASSERT_EQ(mkdir((tmp / "tree/new_empty_directory_with_a_long_name").c_str(), 0777), 0);
  for (const char* name : {"x1", "x2", "x3"}) {
    ASSERT_TRUE(testproc::WriteFile(tmp / "tree/" + name, std::string(1000, name[1])));
  }
  report = BuildReport();
  ASSERT_TRUE(Build(tmp / "tree", tmp / "disc.iso", tmp / "grown.iso", &report, &error)) << error;
  EXPECT_TRUE(report.tableMoved);
  EXPECT_EQ(report.filesMoved, 0u);
  EXPECT_EQ(report.filesAdded, 3u);
  const Layout grown = LayoutOf(tmp / "grown.iso");
  EXPECT_GE(ReadFile(tmp / "grown.iso").size(), uint64_t{grown.fstOffset} + grown.fstSize);
  EXPECT_GE(grown.fstMax, grown.fstSize);
  for (const char* name : {"/a", "/b", "/d/c"}) {
    EXPECT_EQ(OffsetOf(tmp / "grown.iso", name), OffsetOf(tmp / "disc.iso", name)) << name;
  }
  for (const char* name : {"/x1", "/x2", "/x3"}) {
    EXPECT_EQ(OffsetOf(tmp / "grown.iso", name) % kFileAlignment, 0u) << name;
  }
  ExpectTreeComesBack(tmp, tmp / "tree", tmp / "grown.iso");
}

// The header's maximum table size is a memory size, not room on the disc:
// a table that outgrows the room up to the first file moves, and the
// unchanged files stay where they are.
TEST(BuildFromImage, TableMovesRatherThanAnUnchangedFile) {
  TempDir tmp;
  testimg::Image disc = testimg::BuildDiscImage(Tree());
  disc.SetHeaderWord(0x42C, 0x100000);  // a large maximum, as games of two discs have
  ASSERT_TRUE(testimg::WriteBytes(tmp / "disc.iso", disc.bytes));
  ASSERT_TRUE(ExtractTo(tmp / "disc.iso", tmp / "tree"));
  ASSERT_TRUE(testproc::WriteFile(tmp / "tree/added.bin", "new"));
  BuildReport report;
  std::string error;
  ASSERT_TRUE(Build(tmp / "tree", tmp / "disc.iso", tmp / "out.iso", &report, &error)) << error;
  EXPECT_TRUE(report.tableMoved);
  EXPECT_EQ(report.filesMoved, 0u);
  for (const char* name : {"/maps/level1.dat", "/maps/Level2.dat", "/readme.txt",
                           "/sound/music/theme.raw"}) {
    EXPECT_EQ(OffsetOf(tmp / "out.iso", name), OffsetOf(tmp / "disc.iso", name)) << name;
  }
  EXPECT_EQ(LayoutOf(tmp / "out.iso").fstMax, 0x100000u);
  ExpectTreeComesBack(tmp, tmp / "tree", tmp / "out.iso");
}

// A file of no bytes shares its offset with the file after it; grown, it
// moves itself, never its neighbour.
TEST(BuildFromImage, AGrownEmptyFileMovesItselfNotItsNeighbour) {
  TempDir tmp;
  const testimg::Image disc = testimg::BuildDiscImage(Tree());
  ASSERT_TRUE(testimg::WriteBytes(tmp / "disc.iso", disc.bytes));
  ASSERT_EQ(OffsetOf(tmp / "disc.iso", "/empty"), OffsetOf(tmp / "disc.iso", "/sound/music/theme.raw"));
  ASSERT_TRUE(ExtractTo(tmp / "disc.iso", tmp / "tree"));
  ASSERT_TRUE(testproc::WriteFile(tmp / "tree/empty", "not empty any more"));
  BuildReport report;
  std::string error;
  ASSERT_TRUE(Build(tmp / "tree", tmp / "disc.iso", tmp / "out.iso", &report, &error)) << error;
  EXPECT_EQ(report.filesMoved, 1u);
  EXPECT_EQ(OffsetOf(tmp / "out.iso", "/sound/music/theme.raw"),
            OffsetOf(tmp / "disc.iso", "/sound/music/theme.raw"));
  EXPECT_GE(OffsetOf(tmp / "out.iso", "/empty"), disc.bytes.size());
  ExpectTreeComesBack(tmp, tmp / "tree", tmp / "out.iso");
}

// Each part of the system area is a thing in use of its own: a file a
// hostile table puts inside one may neither grow over the next (bi2 over
// the apploader) nor be written over the part it lies in (header, bi2,
// executable) when it changed; it moves, and the system area comes over
// unchanged.
TEST(BuildFromImage, AFileNeverGrowsOverTheSystemArea) {
  struct Case {
    uint32_t offset;
    std::string content;  // what the file holds in the tree
  };
  const Case cases[] = {
      {0x440, std::string(0x3000, 'R')},  // in bi2, grown over the apploader
      {0x4010, std::string(16, 'R')},     // in the executable, same length
      {0x430, std::string(16, 'R')},      // at the header's end, same length
      {0x2500, std::string(16, 'R')},     // in the apploader, same length
      {0x500, std::string(16, 'R')},      // in bi2, same length
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    TempDir tmp;
    testimg::Image disc = testimg::BuildDiscImage(Tree());
    // Entry 4 is /readme.txt: put it inside the system area, 16 bytes long.
    testimg::RawEntry readme = disc.GetEntry(4);
    ASSERT_EQ(readme.type, 0);
    readme.offsetOrParent = c.offset;
    readme.lengthOrEnd = 16;
    disc.SetEntry(4, readme);
    ASSERT_TRUE(testimg::WriteBytes(tmp / "disc.iso", disc.bytes));
    ASSERT_TRUE(ExtractTo(tmp / "disc.iso", tmp / "tree"));
    ASSERT_TRUE(testproc::WriteFile(tmp / "tree/readme.txt", c.content));
    BuildReport report;
    std::string error;
    ASSERT_TRUE(Build(tmp / "tree", tmp / "disc.iso", tmp / "out.iso", &report, &error)) << error;
    EXPECT_EQ(report.filesMoved, 1u);
    const std::string out = ReadFile(tmp / "out.iso");
    EXPECT_TRUE(out.substr(0x440, 0x5000 - 0x440) ==
                std::string(disc.bytes.begin() + 0x440, disc.bytes.begin() + 0x5000));
    EXPECT_TRUE(out.substr(0, 0x420) == std::string(disc.bytes.begin(), disc.bytes.begin() + 0x420));
    ExpectTreeComesBack(tmp, tmp / "tree", tmp / "out.iso");
  }
}

// Two entries a hostile table points at the same bytes are split: the one
// that changed moves, the other keeps the place.
TEST(BuildFromImage, FilesSharingBytesAreSplit) {
  TempDir tmp;
  testimg::Image disc = testimg::BuildDiscImage(Tree());
  testimg::RawEntry level2 = disc.GetEntry(3);
  const testimg::RawEntry readme = disc.GetEntry(4);
  level2.offsetOrParent = readme.offsetOrParent;
  level2.lengthOrEnd = readme.lengthOrEnd;
  disc.SetEntry(3, level2);
  ASSERT_TRUE(testimg::WriteBytes(tmp / "disc.iso", disc.bytes));
  ASSERT_TRUE(ExtractTo(tmp / "disc.iso", tmp / "tree"));
  ASSERT_TRUE(testproc::WriteFile(tmp / "tree/readme.txt", "READ ME\n"));  // same length
  BuildReport report;
  std::string error;
  ASSERT_TRUE(Build(tmp / "tree", tmp / "disc.iso", tmp / "out.iso", &report, &error)) << error;
  EXPECT_EQ(report.filesMoved, 1u);
  EXPECT_EQ(OffsetOf(tmp / "out.iso", "/maps/Level2.dat"), readme.offsetOrParent);
  ExpectTreeComesBack(tmp, tmp / "tree", tmp / "out.iso");
}

// What the build reads is what it scanned: a file or directory swapped
// after the scan (for a link to a secret, or for another file of the same
// length) is refused, and no image is left.
TEST(BuildFromImage, RefusesFilesSwappedAfterTheScan) {
  const std::string secret = std::string(5000, 'S');
  struct Case {
    const char* what;
    std::function<void(const std::string& tree, const std::string& outside)> swap;
  };
  const Case cases[] = {
      {"a file swapped for a link",
       [](const std::string& tree, const std::string& outside) {
         ASSERT_EQ(unlink((tree + "/maps/level1.dat").c_str()), 0);
         ASSERT_EQ(symlink((outside + "/secret").c_str(), (tree + "/maps/level1.dat").c_str()), 0);
       }},
      {"a file that grew",
       [](const std::string& tree, const std::string&) {
         ASSERT_TRUE(testproc::WriteFile(tree + "/readme.txt", std::string(100, 'G')));
       }},
      {"a file swapped for another of the same length",
       [](const std::string& tree, const std::string& outside) {
         ASSERT_EQ(rename((outside + "/secret").c_str(), (tree + "/maps/level1.dat").c_str()), 0);
       }},
      {"a directory swapped for a link",
       [](const std::string& tree, const std::string& outside) {
         ASSERT_EQ(rename((tree + "/maps").c_str(), (outside + "/maps").c_str()), 0);
         ASSERT_EQ(mkdir((outside + "/fake").c_str(), 0777), 0);
         ASSERT_EQ(rename((outside + "/secret").c_str(), (outside + "/fake/level1.dat").c_str()), 0);
         ASSERT_TRUE(testproc::WriteFile(outside + "/fake/Level2.dat", "two"));
         ASSERT_EQ(symlink((outside + "/fake").c_str(), (tree + "/maps").c_str()), 0);
       }},
      {"a directory swapped for another",
       [](const std::string& tree, const std::string& outside) {
         ASSERT_EQ(rename((tree + "/maps").c_str(), (outside + "/maps").c_str()), 0);
         ASSERT_EQ(mkdir((tree + "/maps").c_str(), 0777), 0);
         ASSERT_EQ(rename((outside + "/secret").c_str(), (tree + "/maps/level1.dat").c_str()), 0);
         ASSERT_TRUE(testproc::WriteFile(tree + "/maps/Level2.dat", "two"));
       }},
      {"a directory swapped for another holding the same files",
       [](const std::string& tree, const std::string& outside) {
         ASSERT_EQ(rename((tree + "/maps").c_str(), (outside + "/maps").c_str()), 0);
         ASSERT_EQ(mkdir((tree + "/maps").c_str(), 0777), 0);
         for (const char* name : {"/level1.dat", "/Level2.dat"}) {
           ASSERT_EQ(link((outside + "/maps" + name).c_str(), (tree + "/maps" + name).c_str()), 0);
         }
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    const testimg::Image disc = testimg::BuildDiscImage(Tree());
    ASSERT_TRUE(testimg::WriteBytes(tmp / "disc.iso", disc.bytes));
    ASSERT_TRUE(ExtractTo(tmp / "disc.iso", tmp / "tree"));
    ASSERT_EQ(mkdir((tmp / "outside").c_str(), 0777), 0);
    ASSERT_TRUE(testproc::WriteFile(tmp / "outside/secret", secret));
    SourceNode tree;
    std::string error;
    ASSERT_TRUE(ScanTree(tmp / "tree", &tree, &error)) << error;
    c.swap(tmp / "tree", tmp / "outside");
    FileImage image;
    ASSERT_TRUE(image.Open(tmp / "disc.iso", &error)) << error;
    BuildReport report;
    EXPECT_FALSE(BuildFrom(tree, image, tmp / "out.iso", BuildOptions(), &report, &error));
    EXPECT_NE(error.find("changed while the image was built"), std::string::npos) << error;
    EXPECT_FALSE(testproc::Exists(tmp / "out.iso"));
    for (const std::string& path : ListTree(tmp.path())) {
      EXPECT_EQ(path.rfind("out.iso", 0), std::string::npos) << path;
    }
  }
}

// The system files of a new image are opened without following a link.
TEST(BuildFromSystemArea, RefusesLinkedSystemFiles) {
  TempDir tmp;
  const testimg::Image disc = testimg::BuildDiscImage(Tree());
  ASSERT_EQ(mkdir((tmp / "sys").c_str(), 0777), 0);
  const auto part = [&](size_t offset, size_t length) {
    return std::string(disc.bytes.begin() + offset, disc.bytes.begin() + offset + length);
  };
  ASSERT_TRUE(testproc::WriteFile(tmp / "sys/boot.bin", part(0, 0x440)));
  ASSERT_TRUE(testproc::WriteFile(tmp / "bi2.real", part(0x440, 0x2000)));
  ASSERT_EQ(symlink("../bi2.real", (tmp / "sys/bi2.bin").c_str()), 0);
  ASSERT_TRUE(testproc::WriteFile(tmp / "sys/apploader.img", part(0x2440, 0x1060)));
  ASSERT_TRUE(testproc::WriteFile(tmp / "sys/main.dol", part(0x4000, 0x580)));
  ASSERT_EQ(mkdir((tmp / "files").c_str(), 0777), 0);
  SourceNode tree;
  std::string error;
  ASSERT_TRUE(ScanTree(tmp / "files", &tree, &error)) << error;
  BuildReport report;
  EXPECT_FALSE(BuildNew(tmp / "sys", tree, true, tmp / "new.iso", &report, &error));
  EXPECT_NE(error.find("bi2.bin"), std::string::npos) << error;
  EXPECT_FALSE(testproc::Exists(tmp / "new.iso"));
}

// A tree in memory, as a scan would give it: names, kinds and sizes.
SourceNode TreeOf(const std::vector<testimg::Node>& nodes) {
  SourceNode root;
  root.directory = true;
  for (const testimg::Node& node : nodes) {
    SourceNode child = node.directory ? TreeOf(node.children) : SourceNode();
    child.name = child.hostName = child.path = node.name;
    child.directory = node.directory;
    child.size = node.data.size();
    root.children.push_back(std::move(child));
  }
  return root;
}

// The placement rules, planned in memory: a table of trees against one
// image, each file's offset checked.
TEST(PlanRebuild, PlacesFilesByTheRules) {
  const testimg::Image disc = testimg::BuildDiscImage(Tree());
  MemoryImage image(disc.bytes.data(), disc.bytes.size());
  RebuildPlan original;
  std::string error;
  ASSERT_TRUE(PlanFrom(TreeOf(Tree()), image, BuildOptions(), &original, &error)) << error;
  auto offset_in = [](const RebuildPlan& layout, const std::string& path) {
    for (const RebuildPlan::File& file : layout.files) {
      if (file.path == path) return file.offset;
    }
    ADD_FAILURE() << path << " not planned";
    return uint64_t{0};
  };
  EXPECT_EQ(original.report.filesKept, 5u);
  EXPECT_EQ(original.imageSize, disc.bytes.size());
  EXPECT_EQ(original.fstOffset, testimg::kDiscFstOffset);
  EXPECT_EQ(original.dolOffset, testimg::kDiscDolOffset);
  EXPECT_EQ(offset_in(original, "/readme.txt"), disc.GetEntry(4).offsetOrParent);

  struct Case {
    const char* what;
    std::vector<testimg::Node> tree;
    uint64_t align;
    const char* path;      // the file to check
    bool moved;            // past the image's data, on the boundary
  };
  const Case cases[] = {
      {"shrunk: stays", {Dir("maps", {File("level1.dat", "x"), File("Level2.dat", "two")}),
                         File("readme.txt", "read me\n"), File("empty", ""),
                         Dir("sound", {Dir("music", {File("theme.raw", std::string(300, 'm'))})})},
       kFileAlignment, "/maps/level1.dat", false},
      {"grown: moves", {Dir("maps", {File("level1.dat", std::string(5000, 'L')), File("Level2.dat", "two")}),
                        File("readme.txt", std::string(9000, 'R')), File("empty", ""),
                        Dir("sound", {Dir("music", {File("theme.raw", std::string(300, 'm'))})})},
       kFileAlignment, "/readme.txt", true},
      {"grown, aligned to 4", {Dir("maps", {File("level1.dat", std::string(5000, 'L')), File("Level2.dat", "two")}),
                               File("readme.txt", std::string(9000, 'R')), File("empty", ""),
                               Dir("sound", {Dir("music", {File("theme.raw", std::string(300, 'm'))})})},
       4, "/readme.txt", true},
      {"added: past the data", {Dir("maps", {File("level1.dat", std::string(5000, 'L')), File("Level2.dat", "two")}),
                                File("readme.txt", "read me\n"), File("empty", ""), File("new", "n"),
                                Dir("sound", {Dir("music", {File("theme.raw", std::string(300, 'm'))})})},
       kFileAlignment, "/new", true},
      {"the last file grown: stays", {Dir("maps", {File("level1.dat", std::string(5000, 'L')), File("Level2.dat", "two")}),
                                      File("readme.txt", "read me\n"), File("empty", ""),
                                      Dir("sound", {Dir("music", {File("theme.raw", std::string(70000, 'm'))})})},
       kFileAlignment, "/sound/music/theme.raw", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BuildOptions options;
    options.alignment = c.align;
    RebuildPlan layout;
    ASSERT_TRUE(PlanFrom(TreeOf(c.tree), image, options, &layout, &error)) << error;
    const uint64_t at = offset_in(layout, c.path);
    if (c.moved) {
      EXPECT_GE(at, disc.bytes.size());
      EXPECT_EQ(at % c.align, 0u);
      EXPECT_LT(at, disc.bytes.size() + c.align);  // the first boundary past the data
    } else {
      EXPECT_EQ(at, offset_in(original, c.path));
    }
    // Nothing else moved.
    for (const RebuildPlan::File& file : layout.files) {
      if (file.path != c.path && file.path != "/empty") {
        EXPECT_EQ(file.offset, offset_in(original, file.path)) << file.path;
      }
    }
  }
}

// The image's end is no thing in use: the last file grows in its place,
// and what moves or is added goes past its new end.
TEST(PlanRebuild, TheLastFileGrowsInPlaceAndWhatMovesGoesPastIt) {
  const testimg::Image disc = testimg::BuildDiscImage(Tree());
  MemoryImage image(disc.bytes.data(), disc.bytes.size());
  const uint64_t last = disc.GetEntry(8).offsetOrParent;  // theme.raw, the last data
  ASSERT_EQ(last + 300, disc.bytes.size());
  const std::vector<testimg::Node> tree = {
      Dir("maps", {File("level1.dat", std::string(5000, 'L')), File("Level2.dat", "two")}),
      File("readme.txt", std::string(9000, 'R')), File("empty", ""), File("new", "n"),
      Dir("sound", {Dir("music", {File("theme.raw", std::string(70000, 'm'))})})};
  RebuildPlan layout;
  std::string error;
  ASSERT_TRUE(PlanFrom(TreeOf(tree), image, BuildOptions(), &layout, &error)) << error;
  auto AlignUp = [](uint64_t value, uint64_t alignment) {
    return (value + alignment - 1) / alignment * alignment;
  };
  std::map<std::string, uint64_t> at;
  for (const RebuildPlan::File& file : layout.files) at[file.path] = file.offset;
  EXPECT_EQ(at["/sound/music/theme.raw"], last);
  // Moved and added, in disc order, on boundaries past the grown file.
  EXPECT_EQ(at["/readme.txt"], AlignUp(last + 70000, kFileAlignment));
  EXPECT_EQ(at["/new"], AlignUp(at["/readme.txt"] + 9000, kFileAlignment));
  EXPECT_EQ(layout.imageSize, at["/new"] + 1);
  EXPECT_EQ(layout.report.filesChanged, 1u);
  EXPECT_EQ(layout.report.filesMoved, 1u);
}

// An image whose system area cannot be found is rebuilt all the same, and
// the report says why it was not found; a whole disc's is found.
TEST(PlanRebuild, ReportsASystemAreaItCannotFind) {
  const testimg::Image disc = testimg::BuildDiscImage(Tree());
  MemoryImage image(disc.bytes.data(), disc.bytes.size());
  RebuildPlan plan;
  std::string error;
  ASSERT_TRUE(PlanFrom(TreeOf(Tree()), image, BuildOptions(), &plan, &error)) << error;
  EXPECT_EQ(plan.report.systemAreaProblem, "");
  std::vector<uint8_t> bytes = disc.bytes;
  StoreBigEndian32(bytes.data() + kDolOffsetField, 0xFFFFFF00);  // the executable's place
  MemoryImage lost(bytes.data(), bytes.size());
  ASSERT_TRUE(PlanFrom(TreeOf(Tree()), lost, BuildOptions(), &plan, &error)) << error;
  EXPECT_NE(plan.report.systemAreaProblem.find("the main executable's header"),
            std::string::npos)
      << plan.report.systemAreaProblem;
}

TEST(ScanTree, RefusesLinksAndSpecialFiles) {
  TempDir tmp;
  ASSERT_EQ(mkdir((tmp / "t").c_str(), 0777), 0);
  ASSERT_TRUE(testproc::WriteFile(tmp / "t/ok", "1"));
  ASSERT_EQ(symlink("/etc/passwd", (tmp / "t/link").c_str()), 0);
  SourceNode tree;
  std::string error;
  EXPECT_FALSE(ScanTree(tmp / "t", &tree, &error));
  EXPECT_NE(error.find("symbolic link"), std::string::npos) << error;
  ASSERT_EQ(unlink((tmp / "t/link").c_str()), 0);
  ASSERT_EQ(mkfifo((tmp / "t/fifo").c_str(), 0666), 0);
  EXPECT_FALSE(ScanTree(tmp / "t", &tree, &error));
  EXPECT_NE(error.find("special file"), std::string::npos) << error;
}

}  // namespace
