// SPDX-License-Identifier: MIT
// Archives as folders, run as processes: a disc the test makes holding
// archives of every format and wrapper (and an archive inside an archive)
// extracted deep, changed deep inside, built back, listed and read through.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/archive_writer.h"
#include "tests/support/image_writer.h"
#include "tests/support/process.h"
#include "tests/support/yaz0_reference.h"

namespace {

using testimg::Dir;
using testimg::File;
using testproc::ListTree;
using testproc::ReadFile;
using testproc::TempDir;

// Runs discpack with the test's temporary directory as the working directory, so relative image
// and tree names in args resolve inside it; the executable comes from testproc::ToolPath, given
// DISCPACK_EXE and DISCPACK_PATH.
testproc::Result Discpack(const TempDir& dir, const std::vector<std::string>& args) {
  return testproc::Run(testproc::ToolPath("DISCPACK_EXE", DISCPACK_PATH), args, dir.path());
}

// Same as Discpack but for arcpack, which works on a single archive file instead of a disc image.
testproc::Result Arcpack(const TempDir& dir, const std::vector<std::string>& args) {
  return testproc::Run(testproc::ToolPath("ARCPACK_EXE", ARCPACK_PATH), args, dir.path());
}

// The line end the programs write: CR LF in the Windows build.
const std::string kEnd = testproc::TestingWindowsBuild() ? "\r\n" : "\n";

// |text|'s lines ended as the programs end them.
std::string Lines(std::string text) {
  // The next search starts past the whole inserted ending, not at at + 1, so the "\n" inside a
  // just-written "\r\n" is never found again; for "a\nb\n" on Windows, the first hit at 1 becomes
  // "a\r\nb\n" and the search resumes at 3, finding 4.
  for (size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + kEnd.size())) {
    text.replace(at, 1, kEnd);
  }
  // On non-Windows builds kEnd is "\n" and the text comes back unchanged.
  return text;
}

// The iterator constructor copies every byte, NULs included, so built archives and compressed
// streams can be handed to File as contents.
std::string Text(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// A Yay0 stream of literals only, written here from the format's
// description: one mask bit per byte, no references.
std::vector<uint8_t> Yay0Literals(const std::vector<uint8_t>& data) {
  // One 32-bit mask word covers 32 bytes, rounded up: 100 bytes need 4 words, and empty data needs
  // none.
  const size_t words = (data.size() + 31) / 32;
  // The 16-byte header is followed by the mask words, so for 100 bytes the tables start at 16 + 16
  // = 32.
  const uint32_t tables = static_cast<uint32_t>(16 + 4 * words);
  // The header is the magic, then the data size and two table offsets.
  std::vector<uint8_t> out = {'Y', 'a', 'y', '0'};
  // Writes each value most significant byte first (big-endian).
  auto put = [&](uint32_t v) {
    for (int k = 3; k >= 0; --k) out.push_back(static_cast<uint8_t>(v >> (8 * k)));
  };
  put(static_cast<uint32_t>(data.size()));
  // With no back-references, the link table is empty and begins where the chunk table does.
  put(tables);  // no links
  put(tables);  // the chunks right after the masks
  // Every mask bit is set, so each data byte is read as a literal; bits past the end of the data
  // in the last word are never consumed.
  for (size_t w = 0; w < words; ++w) put(0xFFFFFFFFu);
  // The literal bytes follow the masks unchanged, so the stream is larger than the data it holds.
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

// The disc: a Yaz0 RARC holding a course, a raw U8 and a little-endian
// SARC in Yaz0 (an archive inside an archive, and one inside that); a Yay0
// U8; a raw big-endian SARC; compressed data that is no archive; plain
// files.
std::vector<testimg::Node> DeepDisc() {
  // The deepest archive, a U8, ends up three archives down: inside the SARC, which sits inside the
  // RARC.
  const std::vector<uint8_t> innermost = testarc::BuildU8({File("deepest.txt", "bottom")});
  // Each SARC entry gives a name, data and a third number, and the final flag picks byte order:
  // true here for the little-endian SARC, false below for Layout.sarc's big-endian one.
  const std::vector<uint8_t> sarc_inner = testarc::BuildSarc(
      {{"Model/Enemy.bfres", std::string(900, 'E'), 0x2000},
       {"Model/inner.arc", Text(innermost), 0x20},
       {"top.txt", "sarc top", 4}},
      true);
  // The RARC is named "Stage" and holds a plain directory, the Yaz0 SARC and a raw U8; it is then
  // itself Yaz0-compressed as Stage.szs.
  const std::vector<uint8_t> stage = testarc::BuildRarc(
      {Dir("map", {File("course.bin", std::string(3000, 'c')), File("spawn.bin", "spawn")}),
       File("inner.szs", Text(yaz0ref::Compress(sarc_inner))),
       File("wii.arc", Text(testarc::BuildU8({File("w.txt", "wii")})))},
      "Stage");
  return {
      Dir("files",
          {File("Stage.szs", Text(yaz0ref::Compress(stage))),
           File("Sound.szp", Text(Yay0Literals(testarc::BuildU8({Dir("bgm", {File("a.bin", "music")})})))),
           File("Layout.sarc", Text(testarc::BuildSarc({{"ui/menu.bflyt", "menu", 4}}, false))),
           File("data.szs", Text(yaz0ref::Compress(std::vector<uint8_t>(2000, 'd')))),
           File("plain.bin", std::string(100, 'p'))}),
      File("readme.txt", "hello")};
}

// Each file's path and data offset, from discpack list --json.
std::map<std::string, std::string> Offsets(const TempDir& tmp, const std::string& image) {
  // Reads "list -l" output as whitespace-separated size, offset and path triples; entries without
  // a data offset show "-" in that column.
  const testproc::Result list = Discpack(tmp, {"list", "-l", image});
  // Keyed by path, so two listings can be compared entry by entry whatever their order.
  std::map<std::string, std::string> offsets;
  std::istringstream lines(list.out);
  std::string size, offset, path;
  while (lines >> size >> offset >> path) offsets[path] = offset;
  return offsets;
}

// The disc from DeepDisc holds six archives (Stage.szs, inner.szs, inner.arc, wii.arc, Sound.szp,
// Layout.sarc) and eight files inside them; data.szs holds no archive and counts as neither.
TEST(DiscpackDeep, ExtractChangeRebuildAndExtractAgain) {
  TempDir tmp;
  ASSERT_TRUE(testimg::WriteBytes(tmp / "game.iso", testimg::BuildDiscImage(DeepDisc()).bytes));
  // --deep turns each archive into a directory named as the archive file, at every nesting level.
  const testproc::Result extract = Discpack(tmp, {"extract", "game.iso", "--deep", "-C", "t"});
  ASSERT_EQ(extract.status, 0) << extract.err;
  // Archives are folders, every level; compressed data that holds no
  // archive stays a file, as stored.
  EXPECT_EQ(ReadFile(tmp / "t/files/Stage.szs/map/course.bin"), std::string(3000, 'c'));
  EXPECT_EQ(ReadFile(tmp / "t/files/Stage.szs/inner.szs/Model/Enemy.bfres"), std::string(900, 'E'));
  EXPECT_EQ(ReadFile(tmp / "t/files/Stage.szs/inner.szs/Model/inner.arc/deepest.txt"), "bottom");
  EXPECT_EQ(ReadFile(tmp / "t/files/Stage.szs/wii.arc/w.txt"), "wii");
  EXPECT_EQ(ReadFile(tmp / "t/files/Sound.szp/bgm/a.bin"), "music");
  EXPECT_EQ(ReadFile(tmp / "t/files/Layout.sarc/ui/menu.bflyt"), "menu");
  // data.szs is left compressed: its bytes on disc are the Yaz0 stream, not the 2000 'd' bytes.
  EXPECT_EQ(ReadFile(tmp / "t/files/data.szs"),
            Text(yaz0ref::Compress(std::vector<uint8_t>(2000, 'd'))));

  // Chosen paths, through archives too: only they and the way to them.
  const testproc::Result chosen =
      Discpack(tmp, {"extract", "game.iso", "--deep", "-C", "sel",
                     "/files/Stage.szs/inner.szs/Model/inner.arc", "files/Layout.sarc",
                     "/files/Stage.szs/nowhere"});
  // One chosen path is missing, so the run fails, yet the paths that exist are still extracted, as
  // the reads below show.
  EXPECT_EQ(chosen.status, 1);  // the path not there
  EXPECT_NE(chosen.err.find("/files/Stage.szs/nowhere: not in the image"), std::string::npos)
      << chosen.err;
  EXPECT_EQ(ReadFile(tmp / "sel/files/Stage.szs/inner.szs/Model/inner.arc/deepest.txt"), "bottom");
  EXPECT_EQ(ReadFile(tmp / "sel/files/Layout.sarc/ui/menu.bflyt"), "menu");
  // Only chosen paths and the directories leading to them are written: the map directory next to
  // inner.szs is not.
  EXPECT_FALSE(testproc::Exists(tmp / "sel/files/Stage.szs/map"));
  EXPECT_FALSE(testproc::Exists(tmp / "sel/files/Stage.szs/inner.szs/Model/Enemy.bfres"));
  EXPECT_FALSE(testproc::Exists(tmp / "sel/files/plain.bin"));

  // Unchanged: the very disc, no archive made again.
  const testproc::Result same = Discpack(tmp, {"build", "t", "same.iso", "--from", "game.iso"});
  ASSERT_EQ(same.status, 0) << same.err;
  // All six archives are kept as stored; none is packed again.
  EXPECT_NE(same.err.find("archives: 6 kept, 0 repacked"), std::string::npos) << same.err;
  EXPECT_EQ(ReadFile(tmp / "same.iso"), ReadFile(tmp / "game.iso"));

  // One file changed three archives deep (and longer): only the archives
  // on its way are made again, and every other file keeps its place and
  // bytes.
  const std::string deep_file = "t/files/Stage.szs/inner.szs/Model/inner.arc/deepest.txt";
  // Changing deepest.txt forces inner.arc, inner.szs and Stage.szs, the three archives on its
  // path, to be repacked; wii.arc, Sound.szp and Layout.sarc stay kept.
  ASSERT_TRUE(testproc::WriteFile(tmp / deep_file, "changed at the bottom of three archives"));
  const testproc::Result changed =
      Discpack(tmp, {"build", "t", "new.iso", "--from", "game.iso"});
  ASSERT_EQ(changed.status, 0) << changed.err;
  EXPECT_NE(changed.err.find("archives: 3 kept, 3 repacked"), std::string::npos) << changed.err;
  // Of the eight files inside archives, only deepest.txt differs.
  EXPECT_NE(changed.err.find("files inside: 7 kept, 1 changed"), std::string::npos) << changed.err;
  ASSERT_EQ(Discpack(tmp, {"extract", "new.iso", "--deep", "-C", "again"}).status, 0);
  // Extracting the rebuilt disc must give the same tree of names as the one it was built from.
  EXPECT_EQ(ListTree(tmp / "again"), ListTree(tmp / "t"));
  // substr(2) drops the leading "t/" so the path points into the again tree.
  EXPECT_EQ(ReadFile(tmp / ("again/" + deep_file.substr(2))),
            "changed at the bottom of three archives");
  const auto before = Offsets(tmp, "game.iso");
  const auto after = Offsets(tmp, "new.iso");
  ASSERT_EQ(before.size(), after.size());
  for (const auto& [path, offset] : before) {
    // Stage.szs is skipped because it was repacked and may move; entries with "-" have no data
    // offset to compare.
    if (path == "/files/Stage.szs" || offset == "-") continue;
    EXPECT_EQ(after.at(path), offset) << path;
    const testproc::Result a = Discpack(tmp, {"cat", "game.iso", path});
    const testproc::Result b = Discpack(tmp, {"cat", "new.iso", path});
    // Each remaining file must read back with the same bytes, not just at the same offset.
    EXPECT_EQ(a.out, b.out) << path;
  }
  // Files added to and removed from an archive's folder, the rest the same.
  ASSERT_EQ(Discpack(tmp, {"extract", "game.iso", "--deep", "-C", "t2"}).status, 0);
  ASSERT_TRUE(testproc::WriteFile(tmp / "t2/files/Layout.sarc/ui/added.bflyt", "added"));
  // Counts: added.bflyt is added, a.bin removed, w.txt changed, which leaves 8 - 1 - 1 = 6 files
  // inside kept.
  std::filesystem::remove(tmp / "t2/files/Sound.szp/bgm/a.bin");
  // Same length as "wii", so it counts as changed on content alone.
  ASSERT_TRUE(testproc::WriteFile(tmp / "t2/files/Stage.szs/wii.arc/w.txt", "WII"));  // same size
  const testproc::Result reshaped =
      Discpack(tmp, {"build", "t2", "reshaped.iso", "--from", "game.iso"});
  ASSERT_EQ(reshaped.status, 0) << reshaped.err;
  EXPECT_NE(reshaped.err.find("files inside: 6 kept, 1 changed, 1 added, 1 removed"),
            std::string::npos)
      << reshaped.err;
  ASSERT_EQ(Discpack(tmp, {"extract", "reshaped.iso", "--deep", "-C", "t3"}).status, 0);
  EXPECT_EQ(ListTree(tmp / "t3"), ListTree(tmp / "t2"));
  // Read through every level without extracting.
  const testproc::Result cat =
      Discpack(tmp, {"cat", "new.iso", "/files/Stage.szs/inner.szs/Model/inner.arc/deepest.txt"});
  EXPECT_EQ(cat.status, 0) << cat.err;
  EXPECT_EQ(cat.out, "changed at the bottom of three archives");
}

TEST(DiscpackDeep, ListShowsThePathsThroughArchivesWithTheirForms) {
  TempDir tmp;
  ASSERT_TRUE(testimg::WriteBytes(tmp / "game.iso", testimg::BuildDiscImage(DeepDisc()).bytes));
  // -l prints each entry's form, padded to twelve columns, before its path: archive type, then its
  // compression after a slash, or "-" for a plain file.
  const testproc::Result list = Discpack(tmp, {"list", "--deep", "-l", "game.iso"});
  ASSERT_EQ(list.status, 0) << list.err;
  for (const char* line :
       {"RARC/Yaz0   /files/Stage.szs\n", "SARC/Yaz0   /files/Stage.szs/inner.szs\n",
        "U8          /files/Stage.szs/inner.szs/Model/inner.arc\n",
        "-           /files/Stage.szs/inner.szs/Model/inner.arc/deepest.txt\n",
        "U8/Yay0     /files/Sound.szp\n", "SARC        /files/Layout.sarc\n",
        "-           /files/data.szs\n"}) {
    // Each expected line is converted to the platform's line end before searching.
    EXPECT_NE(list.out.find(Lines(line)), std::string::npos) << line << list.out;
  }
  const testproc::Result json = Discpack(tmp, {"list", "--deep", "--json", "game.iso"});
  // The JSON gives inner.szs a level of 1, one archive below the disc's own files.
  EXPECT_NE(json.out.find("{\"type\":\"file\",\"path\":\"/files/Stage.szs/inner.szs\",\"level\":1,"),
            std::string::npos)
      << json.out;
  EXPECT_NE(json.out.find("\"archive\":\"SARC\",\"compression\":\"Yaz0\""), std::string::npos);
  // Without --deep, archives are files.
  EXPECT_EQ(Discpack(tmp, {"list", "game.iso"}).out.find("Stage.szs/"), std::string::npos);
  // Paths that are not there, or go through a file that is no archive.
  const struct {
    // The path handed to cat.
    const char* path;
    // A part of the message expected on standard error.
    const char* message;
  } refusals[] = {{"/files/Stage.szs/nothing", "not found in the image"},
                  {"/files/plain.bin/x", "/files/plain.bin: a file, not an archive"},
                  {"/files/plain.binx/y", "not found in the image"},
                  {"/files/Stage.szs/map", "a directory, not a file"}};
  for (const auto& r : refusals) {
    const testproc::Result run = Discpack(tmp, {"cat", "game.iso", r.path});
    EXPECT_EQ(run.status, 1) << r.path;
    EXPECT_NE(run.err.find(r.message), std::string::npos) << r.path << ": " << run.err;
  }
}

// Damaged archives inside the disc are still written out byte for byte as files, and the run exits
// with 1.
TEST(DiscpackDeep, DamagedArchivesInsideAreWrittenAsFilesAndFailTheRun) {
  TempDir tmp;
  // A Yaz0 stream that starts as an archive and declares far more than it
  // holds; a RARC whose tables run past its end.
  std::vector<uint8_t> bomb = yaz0ref::Compress(testarc::BuildU8({File("x", "x")}));
  // Byte 4 begins the Yaz0 header's big-endian decompressed size; setting its top byte to 0x7F
  // makes the stream claim far more data than it holds.
  bomb[4] = 0x7F;
  std::vector<uint8_t> cut = testarc::BuildRarc({File("a", std::string(100, 'a'))});
  // Cutting the RARC to 0x30 bytes leaves its tables pointing past its end.
  cut.resize(0x30);
  ASSERT_TRUE(testimg::WriteBytes(
      tmp / "game.iso",
      testimg::BuildDiscImage({File("bomb.szs", Text(bomb)), File("cut.arc", Text(cut)),
                               File("ok.txt", "ok")})
          .bytes));
  const testproc::Result run = Discpack(tmp, {"extract", "game.iso", "--deep", "-C", "t"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("bomb.szs): written as a file: its archive cannot be read"),
            std::string::npos)
      << run.err;
  EXPECT_EQ(ReadFile(tmp / "t/bomb.szs"), Text(bomb));
  EXPECT_EQ(ReadFile(tmp / "t/cut.arc"), Text(cut));
  EXPECT_EQ(ReadFile(tmp / "t/ok.txt"), "ok");
  // Listing through the same damaged archives also fails the run.
  EXPECT_EQ(Discpack(tmp, {"list", "--deep", "game.iso"}).status, 1);
}

TEST(DiscpackDeep, EveryLevelIsAsSafeAsTheTopAndNestingStops) {
  if (testproc::TestingWindowsBuild()) GTEST_SKIP() << "links made by the test are POSIX ones";
  TempDir tmp;
  // An archive whose names climb out, and an archive nested ten deep.
  const std::vector<uint8_t> evil = testarc::BuildRarc(
      {File("..", "up"), File("ok.txt", "fine"), Dir("sub", {File("x", "x")})});
  std::vector<uint8_t> nested = testarc::BuildU8({File("bottom.txt", "bottom")});
  // Nine wrappings around the innermost U8 give ten nested archives, each one named n.arc inside
  // the next.
  for (int level = 0; level < 9; ++level) nested = testarc::BuildU8({File("n.arc", Text(nested))});
  ASSERT_TRUE(testimg::WriteBytes(
      tmp / "game.iso",
      testimg::BuildDiscImage({File("evil.szs", Text(yaz0ref::Compress(evil))),
                               File("linked.arc", Text(testarc::BuildU8({File("y", "y")}))),
                               File("n.arc", Text(nested))})
          .bytes));
  // Where an archive's directory goes, a link to elsewhere is planted.
  ASSERT_EQ(mkdir((tmp / "out").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((tmp / "elsewhere").c_str(), 0755), 0);
  // The link sits where linked.arc's directory would be made and points at tmp/elsewhere.
  ASSERT_EQ(symlink("../elsewhere", (tmp / "out/linked.arc").c_str()), 0);
  const testproc::Result run = Discpack(tmp, {"extract", "game.iso", "--deep", "-C", "out"});
  EXPECT_EQ(run.status, 1);
  // Errors inside an archive name the archive, then the entry's index and path within it.
  EXPECT_NE(run.err.find("in /evil.szs: entry 1 (/..)"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("(/linked.arc): cannot create the directory for its archive"),
            std::string::npos)
      << run.err;
  // Nothing is written through the planted link.
  EXPECT_TRUE(ListTree(tmp / "elsewhere").empty());
  EXPECT_FALSE(testproc::Exists(tmp / "up"));
  // The archive's other entries are still extracted after the ".." entry is refused.
  EXPECT_EQ(ReadFile(tmp / "out/evil.szs/ok.txt"), "fine");
  // Eight archive levels become directories; the ninth stays a file.
  std::string path = "out/n.arc";
  // out/n.arc plus seven more "/n.arc" is eight levels, and each must be a directory.
  for (int level = 1; level < 8; ++level) path += "/n.arc";
  EXPECT_TRUE(std::filesystem::is_directory(tmp / path)) << path;
  // The ninth level is written as a plain file, so the bytes of the ninth and tenth archives stay
  // whole inside it.
  EXPECT_TRUE(std::filesystem::is_regular_file(tmp / (path + "/n.arc"))) << path;
}

// A table of 20,000 directories nested in one another, each named with
// 4000 bytes: whole paths of up to 80 MB each, 800 GB in all. Listing
// through archives and diffing build whole paths; both stop at the bound
// (256 MiB) instead of running for hours or out of memory.
TEST(DiscpackDeep, WholePathsStayBoundedOnAHostileTable) {
  // The test relies on a memory limit the run options can set; it is skipped where one cannot be
  // applied.
  if (testproc::TestingWindowsBuild() || testproc::kSanitized) {
    GTEST_SKIP() << "needs an address-space limit";
  }
  const uint32_t levels = 20000;
  // Entry 0, the root, ends at levels + 1 like all the others, so every entry lies inside every
  // entry before it.
  std::vector<testimg::RawEntry> entries = {{1, 0, 0, levels + 1}};
  // Every entry is a directory using name offset 0, the one 4000-byte name, with k - 1 as its
  // third field, so each nests in the one before, twenty thousand deep.
  for (uint32_t k = 1; k <= levels; ++k) entries.push_back({1, 0, k - 1, levels + 1});
  TempDir tmp;
  ASSERT_TRUE(testimg::WriteBytes(
      tmp / "deep.iso",
      testimg::BuildRawImage(entries, std::string(4000, 'n') + '\0').bytes));
  testproc::Options limited;
  // A 1 GiB limit sits well above the 256 MiB bound, so the run hits the bound long before it can
  // run out of memory.
  limited.max_memory = 1L << 30;
  const std::string discpack = testproc::ToolPath("DISCPACK_EXE", DISCPACK_PATH);
  const testproc::Result list =
      testproc::Run(discpack, {"list", "--deep", "deep.iso"}, tmp.path(), limited);
  EXPECT_EQ(list.status, 1);
  EXPECT_NE(list.err.find("paths through archives add up to more than 256 MiB"),
            std::string::npos)
      << list.err;
  const testproc::Result diff =
      testproc::Run(discpack, {"diff", "deep.iso", "deep.iso"}, tmp.path(), limited);
  // diff exits with 2 for trouble, not 1, which means the two sides differ.
  EXPECT_EQ(diff.status, 2);
  EXPECT_NE(diff.err.find("paths add up to more than 256 MiB"), std::string::npos) << diff.err;
  // The failure must come from the bound, not from a failed allocation.
  EXPECT_EQ(diff.err.find("out of memory"), std::string::npos) << diff.err;
}

TEST(DiscpackDeep, BuildOverTheImageItself) {
  TempDir tmp;
  const std::vector<uint8_t> image = testimg::BuildDiscImage(DeepDisc()).bytes;
  ASSERT_TRUE(testimg::WriteBytes(tmp / "game.iso", image));
  ASSERT_EQ(Discpack(tmp, {"extract", "game.iso", "--deep", "-C", "t"}).status, 0);
  ASSERT_TRUE(testproc::WriteFile(tmp / "t/files/Layout.sarc/ui/menu.bflyt", "new menu"));
  // The output name is the same file as --from, so the build reads the old image while writing the
  // new one in its place.
  const testproc::Result run = Discpack(tmp, {"build", "t", "game.iso", "--from", "game.iso"});
  ASSERT_EQ(run.status, 0) << run.err;
  const testproc::Result cat = Discpack(tmp, {"cat", "game.iso", "/files/Layout.sarc/ui/menu.bflyt"});
  EXPECT_EQ(cat.out, "new menu");
  // Files outside the edited archive are still read back correctly from the image written over
  // itself.
  EXPECT_EQ(Discpack(tmp, {"cat", "game.iso", "/files/Stage.szs/map/spawn.bin"}).out, "spawn");
}

TEST(DiscpackDeep, ReplaceThroughArchivesKeepsEveryOtherByte) {
  TempDir tmp;
  ASSERT_TRUE(testimg::WriteBytes(tmp / "game.iso", testimg::BuildDiscImage(DeepDisc()).bytes));
  ASSERT_TRUE(testproc::WriteFile(tmp / "my.bin", "my course, shorter"));
  ASSERT_TRUE(testproc::WriteFile(tmp / "note.txt", "a new file"));
  const testproc::Result run = Discpack(
      tmp, {"replace", "game.iso", "new.iso",
            "/files/Stage.szs/inner.szs/Model/inner.arc/deepest.txt=my.bin",
            "/files/Stage.szs/map/new/added.bin=note.txt", "/files/plain.bin=note.txt",
            "/extra/note.txt=note.txt"});
  ASSERT_EQ(run.status, 0) << run.err;
  // Replaced: deepest.txt and plain.bin; added: map/new/added.bin and /extra/note.txt. Both
  // Stage.szs edits share its archives, so only inner.arc, inner.szs and Stage.szs are repacked.
  EXPECT_NE(run.err.find("2 replaced, 2 added; archives repacked: 3"), std::string::npos)
      << run.err;
  for (const auto& [path, bytes] : std::vector<std::pair<std::string, std::string>>{
           {"/files/Stage.szs/inner.szs/Model/inner.arc/deepest.txt", "my course, shorter"},
           {"/files/Stage.szs/map/new/added.bin", "a new file"},
           {"/files/Stage.szs/map/course.bin", std::string(3000, 'c')},
           {"/files/plain.bin", "a new file"},
           {"/extra/note.txt", "a new file"}}) {
    const testproc::Result cat = Discpack(tmp, {"cat", "new.iso", path});
    EXPECT_EQ(cat.status, 0) << path << cat.err;
    EXPECT_EQ(cat.out, bytes) << path;
  }
  // Untouched files keep their place and bytes.
  const auto before = Offsets(tmp, "game.iso");
  const auto after = Offsets(tmp, "new.iso");
  // These lie outside Stage.szs and keep their offsets even though a new top-level /extra
  // directory is added.
  for (const char* path : {"/files/Sound.szp", "/files/Layout.sarc", "/files/data.szs", "/readme.txt"}) {
    EXPECT_EQ(after.at(path), before.at(path)) << path;
    EXPECT_EQ(Discpack(tmp, {"cat", "new.iso", path}).out, Discpack(tmp, {"cat", "game.iso", path}).out);
  }
  // Over the image itself.
  ASSERT_EQ(Discpack(tmp, {"replace", "new.iso", "new.iso", "/readme.txt=my.bin", "-q"}).status, 0);
  EXPECT_EQ(Discpack(tmp, {"cat", "new.iso", "/readme.txt"}).out, "my course, shorter");
  // Refused, with nothing written.
  const struct {
    std::vector<std::string> args;
    const char* message;
  } refusals[] = {
      {{"replace", "game.iso", "out.iso", "/files/plain.bin/x=my.bin"}, "a file, not an archive"},
      {{"replace", "game.iso", "out.iso", "/files=my.bin"}, "a directory in the image"},
      {{"replace", "game.iso", "out.iso", "/files/Stage.szs/map=my.bin"}, "a directory in the archive"},
      {{"replace", "game.iso", "out.iso", "/files/../x=my.bin"}, "must be a name"},
      {{"replace", "game.iso", "out.iso", "/files/x"}, "PATH=FILE is needed"},
      {{"replace", "game.iso", "out.iso", "/files/x=missing"}, "cannot open missing"},
      {{"replace", "game.iso", "out.iso"}, "usage"},
  };
  for (const auto& r : refusals) {
    const testproc::Result refused = Discpack(tmp, r.args);
    EXPECT_EQ(refused.status, 1) << r.message;
    EXPECT_NE(refused.err.find(r.message), std::string::npos) << r.message << ": " << refused.err;
    // No refusal creates out.iso, not even partly.
    EXPECT_FALSE(testproc::Exists(tmp / "out.iso")) << r.message;
  }
}

TEST(DiscpackDeep, DiffTellsAddedRemovedAndChangedPaths) {
  TempDir tmp;
  ASSERT_TRUE(testimg::WriteBytes(tmp / "game.iso", testimg::BuildDiscImage(DeepDisc()).bytes));
  ASSERT_TRUE(testproc::WriteFile(tmp / "my.bin", "changed"));
  // Same length as the old readme.txt, so the change is seen from content alone.
  ASSERT_TRUE(testproc::WriteFile(tmp / "same-size.txt", "HELLO"));  // as long as "hello"
  // b.bin does not exist in Sound.szp, so this adds it.
  ASSERT_EQ(Discpack(tmp, {"replace", "game.iso", "new.iso", "/files/Stage.szs/map/course.bin=my.bin",
                           "/files/Sound.szp/bgm/b.bin=my.bin", "/readme.txt=same-size.txt",
                           "-q"}).status,
            0);
  const testproc::Result same = Discpack(tmp, {"diff", "game.iso", "game.iso"});
  EXPECT_EQ(same.status, 0) << same.err;
  EXPECT_EQ(same.out, "");
  const testproc::Result shallow = Discpack(tmp, {"diff", "game.iso", "new.iso"});
  EXPECT_EQ(shallow.status, 1);
  // Without --deep, a change anywhere inside an archive is reported as the archive file changed;
  // paths come out sorted.
  EXPECT_EQ(shallow.out, Lines(
            "changed  /files/Sound.szp\nchanged  /files/Stage.szs\nchanged  /readme.txt\n"));
  const testproc::Result deep = Discpack(tmp, {"diff", "--deep", "game.iso", "new.iso"});
  EXPECT_EQ(deep.status, 1);
  // With --deep, paths inside archives are reported instead of the archive files holding them.
  EXPECT_EQ(deep.out, Lines(
            "added    /files/Sound.szp/bgm/b.bin\nchanged  /files/Stage.szs/map/course.bin\n"
            "changed  /readme.txt\n"));
  // Against a tree a deep extraction wrote and a change made to it.
  ASSERT_EQ(Discpack(tmp, {"extract", "game.iso", "--deep", "-C", "t"}).status, 0);
  // A tree written by deep extraction compares equal to the image it came from.
  EXPECT_EQ(Discpack(tmp, {"diff", "--deep", "game.iso", "t"}).status, 0);
  std::filesystem::remove(tmp / "t/readme.txt");
  // Paths present only in the first operand are listed as removed: b.bin exists only in new.iso,
  // and readme.txt was deleted from t.
  const testproc::Result json = Discpack(tmp, {"diff", "--deep", "--json", "new.iso", "t"});
  EXPECT_EQ(json.status, 1);
  EXPECT_EQ(json.out, Lines(
            "{\"same\":false,\"added\":[],\"removed\":[\"/files/Sound.szp/bgm/b.bin\","
            "\"/readme.txt\"],\"changed\":[\"/files/Stage.szs/map/course.bin\"]}\n"));
  // Trouble is 2, as cmp and diff say.
  EXPECT_EQ(Discpack(tmp, {"diff", "game.iso", "missing.iso"}).status, 2);
  // A missing operand is trouble too, as is an unknown option below.
  EXPECT_EQ(Discpack(tmp, {"diff", "game.iso"}).status, 2);
  EXPECT_EQ(Discpack(tmp, {"diff", "game.iso", "new.iso", "--bogus"}).status, 2);
}

TEST(ArcpackDeep, AnArchiveOfArchivesRoundTrips) {
  TempDir tmp;
  const std::vector<uint8_t> sarc = testarc::BuildSarc({{"a/b.txt", "sarc file", 4}}, false);
  const std::vector<uint8_t> outer = testarc::BuildU8(
      {File("inner.szs", Text(yaz0ref::Compress(sarc))), File("plain", "plain")});
  ASSERT_TRUE(testimg::WriteBytes(tmp / "outer.arc", outer));
  ASSERT_EQ(Arcpack(tmp, {"extract", "outer.arc", "--deep", "-C", "t"}).status, 0);
  EXPECT_EQ(ReadFile(tmp / "t/inner.szs/a/b.txt"), "sarc file");
  const testproc::Result same = Arcpack(tmp, {"build", "t", "same.arc", "--from", "outer.arc"});
  EXPECT_EQ(same.status, 0) << same.err;
  // Arcpack's summary also says the outer archive came out unchanged.
  EXPECT_NE(same.err.find("archives inside: 1 kept, 0 repacked; the archive unchanged"),
            std::string::npos)
      << same.err;
  // An unchanged tree rebuilds the very same bytes.
  EXPECT_EQ(ReadFile(tmp / "same.arc"), Text(outer));
  ASSERT_TRUE(testproc::WriteFile(tmp / "t/inner.szs/a/b.txt", "changed"));
  // Built over the input archive it reads from.
  ASSERT_EQ(Arcpack(tmp, {"build", "t", "outer.arc", "--from", "outer.arc"}).status, 0);
  // Archive paths are accepted with or without a leading slash.
  const testproc::Result cat = Arcpack(tmp, {"cat", "outer.arc", "inner.szs/a/b.txt"});
  EXPECT_EQ(cat.out, "changed");
  const testproc::Result list = Arcpack(tmp, {"list", "--deep", "-l", "outer.arc"});
  EXPECT_NE(list.out.find(Lines("SARC/Yaz0   /inner.szs\n")), std::string::npos) << list.out;
  // Replaced through the archive inside, compressed as it was; diffed.
  ASSERT_TRUE(testproc::WriteFile(tmp / "new.txt", "replaced"));
  const testproc::Result replaced =
      Arcpack(tmp, {"replace", "outer.arc", "patched.arc", "inner.szs/a/b.txt=new.txt"});
  ASSERT_EQ(replaced.status, 0) << replaced.err;
  EXPECT_EQ(Arcpack(tmp, {"cat", "patched.arc", "/inner.szs/a/b.txt"}).out, "replaced");
  // The patched outer archive must start with these four fixed bytes.
  EXPECT_EQ(ReadFile(tmp / "patched.arc").substr(0, 4), "\x55\xaa\x38\x2d");
  // The archive inside keeps its Yaz0 compression after the replacement.
  EXPECT_EQ(Arcpack(tmp, {"cat", "patched.arc", "inner.szs"}).out.substr(0, 4), "Yaz0");
  const testproc::Result diff = Arcpack(tmp, {"diff", "--deep", "outer.arc", "patched.arc"});
  EXPECT_EQ(diff.status, 1);
  // Only the replaced file inside is reported, not the archive that holds it.
  EXPECT_EQ(diff.out, Lines("changed  /inner.szs/a/b.txt\n"));
}

}  // namespace
