// SPDX-License-Identifier: MIT
// Runs the built discpack as a process: its subcommands on whole discs made
// by the test image writer, and the round trips a modder makes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/container_writer.h"
#include "tests/support/image_writer.h"
#include "tests/support/process.h"

namespace {

using testimg::Dir;
using testimg::File;
using testproc::ListTree;
using testproc::ReadFile;
using testproc::TempDir;

const bool kWindows = testproc::TestingWindowsBuild();

// Where files go by default: on 32 KiB boundaries.
constexpr uint64_t kAlignOfDefault = 32 * 1024;

using testproc::kSanitized;

std::string Lines(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + (kWindows ? "\r\n" : "\n");
  return text;
}

testproc::Result Discpack(const TempDir& dir, const std::vector<std::string>& args) {
  return testproc::Run(testproc::ToolPath("DISCPACK_EXE", DISCPACK_PATH), args, dir.path());
}

testproc::Result Discdump(const TempDir& dir, const std::vector<std::string>& args) {
  return testproc::Run(testproc::ToolPath("DISCDUMP_EXE", DISCDUMP_PATH), args, dir.path());
}

const testimg::Image& Disc() {
  static const testimg::Image disc = testimg::BuildDiscImage(
      {Dir("maps", {File("level1.dat", std::string(5000, 'L'))}), File("readme.txt", "hi\n"),
       Dir("sound", {Dir("music", {File("theme.raw", std::string(700, 'm'))})})},
      32);
  return disc;
}

TEST(Discpack, ListMatchesDiscdumpAndInfoDescribesTheDisc) {
  TempDir tmp;
  ASSERT_TRUE(testimg::WriteBytes(tmp / "game.iso", Disc().bytes));
  const testproc::Result list = Discpack(tmp, {"list", "game.iso"});
  EXPECT_EQ(list.status, 0) << list.err;
  const testproc::Result dump = Discdump(tmp, {"game.iso"});
  EXPECT_EQ(Lines({"7 file system entries:"}) + list.out, dump.out);

  const testproc::Result long_list = Discpack(tmp, {"list", "-l", "game.iso"});
  EXPECT_NE(long_list.out.find("      5000  0x"), std::string::npos) << long_list.out;
  const testproc::Result json = Discpack(tmp, {"list", "game.iso", "--json"});
  EXPECT_EQ(json.out.rfind("{\"entries\":[", 0), 0u) << json.out;
  EXPECT_NE(json.out.find("{\"index\":2,\"type\":\"file\",\"path\":\"/maps/level1.dat\",\"size\":5000,"),
            std::string::npos) << json.out;

  const testproc::Result info = Discpack(tmp, {"info", "game.iso"});
  EXPECT_EQ(info.status, 0) << info.err;
  for (const char* line : {"game code:          GTST", "maker:              01",
                           "title:              Test Disc",
                           "main executable:    offset 16384, 1408 bytes",
                           "apploader:          2026/12/13, 4192 bytes", "files:              3",
                           "directories:        3", "file bytes:         5703"}) {
    EXPECT_NE(info.out.find(line), std::string::npos) << line << "\n" << info.out;
  }
  const testproc::Result info_json = Discpack(tmp, {"info", "--json", "game.iso"});
  EXPECT_NE(info_json.out.find("\"gameCode\":\"GTST\""), std::string::npos) << info_json.out;
  EXPECT_NE(info_json.out.find("\"fileSystemTable\":{\"offset\":20480,"), std::string::npos);
}

TEST(Discpack, ExtractsSelectedPaths) {
  TempDir tmp;
  ASSERT_TRUE(testimg::WriteBytes(tmp / "game.iso", Disc().bytes));
  testproc::Result run = Discpack(tmp, {"extract", "game.iso", "maps/level1.dat", "/sound", "-C", "out"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(ListTree(tmp / "out"),
            (std::vector<std::string>{"maps/", "maps/level1.dat", "sound/", "sound/music/",
                                      "sound/music/theme.raw"}));
  EXPECT_EQ(ReadFile(tmp / "out/maps/level1.dat"), std::string(5000, 'L'));
  run = Discpack(tmp, {"extract", "game.iso", "nowhere.bin", "readme.txt"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("nowhere.bin: not in the image"), std::string::npos) << run.err;
  EXPECT_EQ(ListTree(tmp / "game.iso_dir"), std::vector<std::string>{"readme.txt"});
  // Two images at once: the second is no path inside the first, and that
  // is said.
  run = Discpack(tmp, {"extract", "game.iso", "game.iso", "-C", "two"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("extract takes one image at a time"), std::string::npos) << run.err;
}

// extract, then build --from: the same image, byte for byte. extract --sys,
// build from it, extract --sys again: the same tree and system files.
TEST(Discpack, RoundTrips) {
  TempDir tmp;
  ASSERT_TRUE(testimg::WriteBytes(tmp / "game.iso", Disc().bytes));
  ASSERT_EQ(Discpack(tmp, {"extract", "game.iso", "-C", "tree"}).status, 0);
  testproc::Result run = Discpack(tmp, {"build", "tree", "same.iso", "--from", "game.iso"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(ReadFile(tmp / "same.iso"), ReadFile(tmp / "game.iso"));

  ASSERT_EQ(Discpack(tmp, {"extract", "--sys", "game.iso", "-C", "full"}).status, 0);
  run = Discpack(tmp, {"build", "full", "new.iso", "--trim"});
  EXPECT_EQ(run.status, 0) << run.err;
  ASSERT_EQ(Discpack(tmp, {"extract", "new.iso", "--sys", "-C", "again"}).status, 0);
  EXPECT_EQ(ListTree(tmp / "again"), ListTree(tmp / "full"));
  for (const char* same : {"files/maps/level1.dat", "files/sound/music/theme.raw",
                           "sys/bi2.bin", "sys/apploader.img", "sys/main.dol"}) {
    EXPECT_EQ(ReadFile(tmp / "again/" + same), ReadFile(tmp / "full/" + same)) << same;
  }
  EXPECT_EQ(ReadFile(tmp / "full/sys/main.dol").size(), 0x580u);

  // Over the image itself: the new image takes its place when whole.
  run = Discpack(tmp, {"build", "tree", "game.iso", "--from", "game.iso"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(ReadFile(tmp / "game.iso"), ReadFile(tmp / "same.iso"));
  // Refused: a tree without its system files; nothing is left behind.
  ASSERT_EQ(remove((tmp / "full/sys/boot.bin").c_str()), 0);
  run = Discpack(tmp, {"build", "full", "broken.iso"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("boot.bin"), std::string::npos) << run.err;
  EXPECT_FALSE(testproc::Exists(tmp / "broken.iso"));
}

TEST(Discpack, UsageErrors) {
  TempDir tmp;
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{}, {"frobnicate"}, {"list"}, {"list", "a", "-x"},
                                             {"info", "missing.iso"}, {"build", "x"}}) {
    const testproc::Result run = Discpack(tmp, args);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err, "");
  }
  EXPECT_EQ(Discpack(tmp, {"--help"}).status, 0);
  EXPECT_EQ(Discpack(tmp, {"-V"}).status, 0);
}

// Reads the 32-bit big-endian word at |offset| of |bytes|.
uint32_t Word(const std::string& bytes, size_t offset) {
  uint32_t value = 0;
  for (size_t k = 0; k < 4; ++k) value = value << 8 | static_cast<uint8_t>(bytes[offset + k]);
  return value;
}

// An output directory named with a trailing separator or "." part is still
// the name itself: a link planted there is refused, never written through.
TEST(Discpack, ExtractRefusesAnOutputLinkHoweverItIsSpelt) {
  if (kWindows) GTEST_SKIP() << "symbolic links made by the test are POSIX ones";
  for (const char* spelling : {"shared/out", "shared/out/", "shared/out/.", "shared/out/./",
                               "shared/out//"}) {
    SCOPED_TRACE(spelling);
    TempDir tmp;
    ASSERT_TRUE(testimg::WriteBytes(tmp / "game.iso", Disc().bytes));
    ASSERT_EQ(mkdir((tmp / "shared").c_str(), 0777), 0);
    ASSERT_EQ(mkdir((tmp / "elsewhere").c_str(), 0777), 0);
    ASSERT_EQ(symlink("../elsewhere", (tmp / "shared/out").c_str()), 0);
    const testproc::Result run = Discpack(tmp, {"extract", "game.iso", "-C", spelling});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("symbolic link"), std::string::npos) << run.err;
    EXPECT_EQ(ListTree(tmp / "elsewhere"), std::vector<std::string>{});
  }
  // A plain directory spelt so is used.
  TempDir tmp;
  ASSERT_TRUE(testimg::WriteBytes(tmp / "game.iso", Disc().bytes));
  EXPECT_EQ(Discpack(tmp, {"extract", "game.iso", "readme.txt", "-C", "out/."}).status, 0);
  EXPECT_EQ(ListTree(tmp / "out"), std::vector<std::string>{"readme.txt"});
}

// Path selection: a trailing separator, a sibling whose name starts like a
// chosen directory, the empty path, paths that are not in the image (no
// directory is left for them).
TEST(Discpack, PathSelectionTable) {
  const testimg::Image disc = testimg::BuildDiscImage(
      {Dir("maps", {File("level1.dat", "L1")}), File("readme.txt", "hi\n"),
       Dir("sound", {File("a.raw", "A")}), File("soundtrack.txt", "st")});
  struct Case {
    std::vector<std::string> paths;
    int status;
    std::vector<std::string> tree;  // of out/, or empty when out/ must not exist
  };
  const Case cases[] = {
      {{"sound/"}, 0, {"sound/", "sound/a.raw"}},
      {{"/sound"}, 0, {"sound/", "sound/a.raw"}},
      {{"soundtrack.txt"}, 0, {"soundtrack.txt"}},
      {{"/"}, 0, {"maps/", "maps/level1.dat", "readme.txt", "sound/", "sound/a.raw",
                  "soundtrack.txt"}},
      {{""}, 1, {}},
      {{"maps/../readme.txt"}, 1, {}},
      {{"maps/missing.dat"}, 1, {}},
      {{"maps/missing.dat", "readme.txt"}, 1, {"readme.txt"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.paths[0]);
    TempDir tmp;
    ASSERT_TRUE(testimg::WriteBytes(tmp / "game.iso", disc.bytes));
    std::vector<std::string> args = {"extract", "game.iso", "-C", "out"};
    args.insert(args.end(), c.paths.begin(), c.paths.end());
    const testproc::Result run = Discpack(tmp, args);
    EXPECT_EQ(run.status, c.status) << run.err;
    if (c.tree.empty()) {
      EXPECT_FALSE(testproc::Exists(tmp / "out"));
    } else {
      EXPECT_EQ(ListTree(tmp / "out"), c.tree);
    }
  }
}

// list -l and --json give each file's true size and offset, and a listing
// longer than one write holds one line per entry.
TEST(Discpack, ListingsAgreeWithTheLayout) {
  TempDir tmp;
  ASSERT_TRUE(testimg::WriteBytes(tmp / "game.iso", Disc().bytes));
  const std::string bytes = ReadFile(tmp / "game.iso");
  // The table at 0x5000: entry 2 is /maps/level1.dat, entry 3 /readme.txt.
  const uint32_t level_offset = Word(bytes, 0x5000 + 2 * 12 + 4);
  const uint32_t readme_offset = Word(bytes, 0x5000 + 3 * 12 + 4);
  char line[128];
  snprintf(line, sizeof line, "      5000  0x%08x  /maps/level1.dat", level_offset);
  const testproc::Result long_list = Discpack(tmp, {"list", "-l", "game.iso"});
  EXPECT_NE(long_list.out.find(line), std::string::npos) << long_list.out;
  snprintf(line, sizeof line, "         3  0x%08x  /readme.txt", readme_offset);
  EXPECT_NE(long_list.out.find(line), std::string::npos) << long_list.out;
  const testproc::Result json = Discpack(tmp, {"list", "--json", "game.iso"});
  EXPECT_NE(json.out.find("\"path\":\"/readme.txt\",\"size\":3,\"offset\":" +
                          std::to_string(readme_offset) + "}"),
            std::string::npos)
      << json.out;

  std::vector<testimg::Node> many;
  for (int i = 0; i < 3000; ++i) {
    many.push_back(File("a_file_of_a_long_listing_" + std::to_string(i) + ".bin", "x"));
  }
  ASSERT_TRUE(testimg::WriteBytes(tmp / "many.iso", testimg::BuildDiscImage(many).bytes));
  const testproc::Result run = Discpack(tmp, {"list", "many.iso"});
  EXPECT_EQ(run.status, 0);
  EXPECT_GT(run.out.size(), 1u << 16);
  EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 3000);
  const std::string last = "/a_file_of_a_long_listing_2999.bin" + Lines({""});
  EXPECT_EQ(run.out.substr(run.out.size() - last.size()), last);
}

// A path longer than a listing line may be is cut in the middle with a
// marker: one line per entry, none over 4096 bytes.
TEST(Discpack, OverlongPathsAreCutInListings) {
  std::vector<testimg::Node> chain = {File(std::string(250, 'f'), "x")};
  for (int depth = 0; depth < 30; ++depth) chain = {Dir(std::string(250, 'a' + depth % 26), chain)};
  TempDir tmp;
  ASSERT_TRUE(testimg::WriteBytes(tmp / "deep.iso", testimg::BuildDiscImage(chain).bytes));
  for (const char* option : {"-l", "--json", "-v", "--"}) {
    SCOPED_TRACE(option);
    const std::string chosen = option;
    // Paths of 7,500 characters are past what Windows creates.
    if (chosen == "-v" && kWindows) continue;
    const testproc::Result run = chosen == "-v"
                                     ? Discpack(tmp, {"extract", "deep.iso", "-v", "-C", "o"})
                                     : Discpack(tmp, {"list", option, "deep.iso"});
    size_t lines = 0, cut = 0, start = 0;
    for (size_t end; (end = run.out.find('\n', start)) != std::string::npos; start = end + 1) {
      std::string line = run.out.substr(start, end - start);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.find("[...]") != std::string::npos) ++cut;
      if (chosen != "--json") {
        ++lines;
        EXPECT_LE(line.size(), 4096u);
        // The end of the path, the deepest name, is still there whole.
        const std::string end_part = line.substr(line.size() - 251);
        EXPECT_EQ(end_part, "/" + std::string(250, line.back()));
      }
    }
    if (chosen != "--json") {
      EXPECT_EQ(lines, 31u);
    }
    EXPECT_GE(cut, 14u);
  }
  // The stored bytes of a path that is no UTF-8 come as "pathHex" only
  // where the listing shows the path whole (up to 4096 bytes: 16 levels
  // of 251), so no entry's line grows with its depth.
  std::vector<testimg::Node> latin = {File(std::string(250, '\xe9'), "x")};
  for (int depth = 0; depth < 30; ++depth) latin = {Dir(std::string(250, '\xe8'), latin)};
  ASSERT_TRUE(testimg::WriteBytes(tmp / "latin.iso", testimg::BuildDiscImage(latin).bytes));
  const std::string json = Discpack(tmp, {"list", "--json", "--names=raw", "latin.iso"}).out;
  size_t hex = 0;
  for (size_t at = 0; (at = json.find("\"pathHex\"", at)) != std::string::npos; ++at) ++hex;
  EXPECT_EQ(hex, 16u);
}

// A closed standard output is a failure where it is the output.
TEST(Discpack, ClosedStandardOutputFails) {
  if (kWindows) GTEST_SKIP() << "a closed descriptor is a POSIX notion";
  TempDir tmp;
  ASSERT_TRUE(testimg::WriteBytes(tmp / "game.iso", Disc().bytes));
  for (const char* command : {"list", "info"}) {
    const testproc::Result run = testproc::Run(testproc::ToolPath("DISCPACK_EXE", DISCPACK_PATH),
                                               {command, "game.iso"}, tmp.path(),
                                               testproc::Stdout::kClosed);
    EXPECT_EQ(run.status, 1) << command;
    EXPECT_NE(run.err.find("cannot write to standard output"), std::string::npos) << run.err;
  }
  // A reader that has gone ends discpack quietly, as the signal does, with
  // no temporary file left.
  ASSERT_EQ(Discpack(tmp, {"extract", "--sys", "game.iso", "-C", "w"}).status, 0);
  const std::vector<std::string> before = ListTree(tmp.path());
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"list", "game.iso"}, {"build", "w", "-", "-q"}}) {
    SCOPED_TRACE(args[0]);
    const testproc::Result gone =
        testproc::Run(testproc::ToolPath("DISCPACK_EXE", DISCPACK_PATH), args, tmp.path(),
                      testproc::Stdout::kGonePipe);
    EXPECT_EQ(gone.signal, SIGPIPE) << gone.status << " " << gone.err;
    EXPECT_EQ(gone.err, "");
    EXPECT_EQ(ListTree(tmp.path()), before);
  }
  // A full disk is said with its cause, taken where the write failed.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"list", "game.iso"}, {"build", "w", "-", "-q"}}) {
    SCOPED_TRACE(args[0]);
    testproc::Options full;
    full.stdout_path = "/dev/full";
    const testproc::Result run =
        testproc::Run(testproc::ToolPath("DISCPACK_EXE", DISCPACK_PATH), args, tmp.path(), full);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("No space left on device"), std::string::npos) << run.err;
  }
}

// What is not a disc, and a table inside the header, are refused with a
// clear message by every command.
TEST(Discpack, RefusesFilesThatAreNoDiscAndTablesInsideTheHeader) {
  TempDir tmp;
  ASSERT_TRUE(testproc::WriteFile(tmp / "passwd", std::string(3000, 'x')));
  testproc::Result run = Discpack(tmp, {"list", "passwd"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("not a GameCube disc image"), std::string::npos) << run.err;
  // The compressed forms a disc is kept in are named, with what to do.
  std::string wii(0x1000, '\0');
  wii.replace(0x18, 4, "\x5d\x1c\x9e\xa3");
  const std::pair<std::string, const char*> kinds[] = {
      {std::string("\x1f\x8b\x08\0", 4) + std::string(3000, 'x'), "gzip data: decompress it first"},
      {"\x28\xb5\x2f\xfd" + std::string(3000, 'x'), "zstd data: decompress it first"},
      {"CISO" + std::string(3000, 'x'),
       "the CISO header (32768 bytes at 0x0) lies past the end of the file"},
      {"RVZ\x01" + std::string(3000, 'x'), "the RVZ head's SHA-1 (at 0x34) does not match"},
      {wii, "a Wii disc image"},
  };
  for (const auto& kind : kinds) {
    ASSERT_TRUE(testproc::WriteFile(tmp / "kept.bin", kind.first));
    run = Discpack(tmp, {"info", "kept.bin"});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find(std::string("kept.bin: ") + kind.second), std::string::npos) << run.err;
  }

  testimg::Image inside = Disc();
  inside.SetHeaderWord(0x424, 0x100);
  ASSERT_TRUE(testimg::WriteBytes(tmp / "inside.iso", inside.bytes));
  ASSERT_EQ(mkdir((tmp / "tree").c_str(), 0777), 0);
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"list", "inside.iso"}, {"info", "inside.iso"}, {"extract", "inside.iso"},
           {"build", "tree", "out.iso", "--from", "inside.iso"}}) {
    SCOPED_TRACE(args[0]);
    run = Discpack(tmp, args);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("lies inside the 1088-byte disc header"), std::string::npos) << run.err;
  }
  run = Discdump(tmp, {"inside.iso"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("lies inside"), std::string::npos) << run.err;
  EXPECT_FALSE(testproc::Exists(tmp / "out.iso"));
  EXPECT_FALSE(testproc::Exists(tmp / "inside.iso_dir"));

  // A name offset past the name table: every discpack command refuses the
  // table; discdump refuses that entry alone (its name reads as empty).
  testimg::Image named = Disc();
  testimg::RawEntry entry = named.GetEntry(1);
  entry.nameOffset = 0xFFFFFF;
  named.SetEntry(1, entry);
  ASSERT_TRUE(testimg::WriteBytes(tmp / "named.iso", named.bytes));
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"list", "named.iso"}, {"info", "named.iso"}, {"extract", "named.iso"},
           {"build", "tree", "out.iso", "--from", "named.iso"}}) {
    SCOPED_TRACE(args[0]);
    run = Discpack(tmp, args);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("entry 1: its name offset 16777215 lies past the end of the name table"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(run.out, "");
  }
  EXPECT_FALSE(testproc::Exists(tmp / "named.iso_dir"));
  run = Discdump(tmp, {"named.iso"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("entry 1"), std::string::npos) << run.err;
}

// extract --sys tries every system file and reports each that fails; an
// apploader past the end of the image is refused before anything is
// written; a DOL's empty sections do not count, wherever they point.
TEST(Discpack, SystemFilesEachAttemptedAndChecked) {
  TempDir tmp;
  ASSERT_TRUE(testimg::WriteBytes(tmp / "game.iso", Disc().bytes));
  ASSERT_EQ(mkdir((tmp / "w").c_str(), 0777), 0);
  ASSERT_EQ(mkdir((tmp / "w/sys").c_str(), 0777), 0);
  ASSERT_EQ(mkdir((tmp / "w/sys/bi2.bin").c_str(), 0777), 0);  // in the way
  testproc::Result run = Discpack(tmp, {"extract", "--sys", "game.iso", "-C", "w"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("bi2.bin"), std::string::npos) << run.err;
  for (const char* name : {"boot.bin", "apploader.img", "main.dol", "fst.bin"}) {
    EXPECT_TRUE(testproc::Exists(tmp / "w/sys/" + name)) << name;
  }
  EXPECT_TRUE(testproc::Exists(tmp / "w/files/readme.txt"));

  testimg::Image odd = Disc();
  odd.SetHeaderWord(0x4000 + 0x04, 0x7FFFFF00);  // text 1: far away, but empty
  ASSERT_TRUE(testimg::WriteBytes(tmp / "odd.iso", odd.bytes));
  run = Discpack(tmp, {"extract", "--sys", "odd.iso", "-C", "o"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(ReadFile(tmp / "o/sys/main.dol").size(), 0x580u);

  testimg::Image long_apploader = Disc();
  long_apploader.SetHeaderWord(0x2440 + 0x14, 0x100000);
  ASSERT_TRUE(testimg::WriteBytes(tmp / "long.iso", long_apploader.bytes));
  run = Discpack(tmp, {"extract", "--sys", "long.iso", "-C", "l"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("apploader"), std::string::npos) << run.err;
  EXPECT_FALSE(testproc::Exists(tmp / "l"));
}

// The header of a new image: executable and table on 256-byte boundaries,
// the maximum table size at least the table's, the disc's number and
// version as the system files had them.
TEST(Discpack, NewImageHeaderIsConsistent) {
  TempDir tmp;
  testimg::Image disc = Disc();
  disc.bytes[6] = 1;  // the second disc
  disc.bytes[7] = 2;  // version 2
  ASSERT_TRUE(testimg::WriteBytes(tmp / "game.iso", disc.bytes));
  ASSERT_EQ(Discpack(tmp, {"extract", "--sys", "game.iso", "-C", "w"}).status, 0);
  ASSERT_TRUE(testproc::WriteFile(tmp / "w/files/added.bin", std::string(777, 'a')));
  ASSERT_EQ(Discpack(tmp, {"build", "w", "new.iso", "--trim"}).status, 0);
  const std::string out = ReadFile(tmp / "new.iso");
  EXPECT_EQ(Word(out, 0x420) % 256, 0u);
  EXPECT_EQ(Word(out, 0x424) % 256, 0u);
  EXPECT_GE(Word(out, 0x42C), Word(out, 0x428));
  EXPECT_GT(Word(out, 0x420), 0x2440u + 0x1060u - 1);
  EXPECT_GE(Word(out, 0x424), Word(out, 0x420) + 0x580u);
  const testproc::Result info = Discpack(tmp, {"info", "new.iso"});
  EXPECT_NE(info.out.find(Lines({"disc number:        1"})), std::string::npos) << info.out;
  EXPECT_NE(info.out.find(Lines({"version:            2"})), std::string::npos) << info.out;
}

// build DIR reads its system files without following links, and checks
// their headers before it takes their bytes: two sparse 1.4 GB files are
// refused within a small memory limit.
TEST(Discpack, BuildChecksSystemFilesBeforeReadingThem) {
  if (kWindows) GTEST_SKIP() << "links, sparse files and memory limits of the test are POSIX";
  TempDir tmp;
  ASSERT_TRUE(testimg::WriteBytes(tmp / "game.iso", Disc().bytes));
  ASSERT_EQ(Discpack(tmp, {"extract", "--sys", "game.iso", "-C", "w"}).status, 0);
  ASSERT_TRUE(testproc::WriteFile(tmp / "secret.dol", ReadFile(tmp / "w/sys/main.dol")));
  ASSERT_EQ(rename((tmp / "w/sys/main.dol").c_str(), (tmp / "main.dol").c_str()), 0);
  ASSERT_EQ(symlink("../../secret.dol", (tmp / "w/sys/main.dol").c_str()), 0);
  testproc::Result run = Discpack(tmp, {"build", "w", "linked.iso", "--trim"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("main.dol"), std::string::npos) << run.err;
  EXPECT_FALSE(testproc::Exists(tmp / "linked.iso"));
  ASSERT_EQ(unlink((tmp / "w/sys/main.dol").c_str()), 0);

  const uint64_t huge = 1400u << 20;
  for (const char* name : {"apploader.img", "main.dol"}) {
    const int fd = open((tmp / "w/sys/" + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(huge)), 0);
    close(fd);
  }
  // The apploader's header describes its whole length; the DOL's one
  // section ends at its end.
  const int apploader = open((tmp / "w/sys/apploader.img").c_str(), O_WRONLY);
  const uint8_t code_size[4] = {static_cast<uint8_t>((huge - 0x20) >> 24),
                                static_cast<uint8_t>((huge - 0x20) >> 16),
                                static_cast<uint8_t>((huge - 0x20) >> 8),
                                static_cast<uint8_t>(huge - 0x20)};
  ASSERT_EQ(pwrite(apploader, code_size, 4, 0x14), 4);
  close(apploader);
  testproc::Options limited;
  if (!kSanitized) limited.max_memory = 512L << 20;
  run = testproc::Run(testproc::ToolPath("DISCPACK_EXE", DISCPACK_PATH),
                      {"build", "w", "big.iso", "--trim"}, tmp.path(), limited);
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("does not fit the disc"), std::string::npos) << run.err;
  EXPECT_FALSE(testproc::Exists(tmp / "big.iso"));
}

// A sys/boot.bin that is no disc header (all zeros, say) is refused with
// what sys/ must hold.
TEST(Discpack, BuildRefusesAHeaderWithoutTheDiscMagicWord) {
  TempDir tmp;
  ASSERT_TRUE(testimg::WriteBytes(tmp / "game.iso", Disc().bytes));
  ASSERT_EQ(Discpack(tmp, {"extract", "--sys", "game.iso", "-C", "w"}).status, 0);
  ASSERT_TRUE(testproc::WriteFile(tmp / "w/sys/boot.bin", std::string(0x440, '\0')));
  const testproc::Result run = Discpack(tmp, {"build", "w", "new.iso", "--trim"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("boot.bin: no GameCube disc magic word"), std::string::npos) << run.err;
  EXPECT_FALSE(testproc::Exists(tmp / "new.iso"));
}

// An image's holes stay holes in the rebuilt one.
TEST(Discpack, RebuildKeepsTheImagesHoles) {
  if (kWindows) GTEST_SKIP() << "sparse files of the test are POSIX ones";
  TempDir tmp;
  ASSERT_TRUE(testimg::WriteBytes(tmp / "game.iso", Disc().bytes));
  ASSERT_EQ(truncate((tmp / "game.iso").c_str(), 64 << 20), 0);
  ASSERT_EQ(Discpack(tmp, {"extract", "game.iso", "-C", "tree"}).status, 0);
  ASSERT_TRUE(testproc::WriteFile(tmp / "tree/added.bin", "new"));
  const testproc::Result run = Discpack(tmp, {"build", "tree", "out.iso", "--from", "game.iso"});
  EXPECT_EQ(run.status, 0) << run.err;
  struct stat info;
  ASSERT_EQ(stat((tmp / "out.iso").c_str(), &info), 0);
  EXPECT_GE(info.st_size, 64 << 20);
  EXPECT_LT(info.st_blocks * 512, 4 << 20) << "holes were written as data";
  // The system area after the header came over unchanged, and the image
  // still extracts to the tree.
  const std::string out = ReadFile(tmp / "out.iso");
  EXPECT_TRUE(out.substr(0x440, 0x5000 - 0x440) ==
              ReadFile(tmp / "game.iso").substr(0x440, 0x5000 - 0x440));
  ASSERT_EQ(Discpack(tmp, {"extract", "out.iso", "-C", "back"}).status, 0);
  EXPECT_EQ(ListTree(tmp / "back"), ListTree(tmp / "tree"));
}

// A file-size limit fails the build (status 1, the cause said, nothing
// left) instead of killing it.
TEST(Discpack, FileSizeLimitIsAFailureNotADeath) {
  if (kWindows) GTEST_SKIP() << "file-size limits are a POSIX feature";
  TempDir tmp;
  ASSERT_TRUE(testimg::WriteBytes(tmp / "game.iso", Disc().bytes));
  ASSERT_EQ(Discpack(tmp, {"extract", "--sys", "game.iso", "-C", "w"}).status, 0);
  testproc::Options options;
  options.max_file_size = 1 << 20;
  const testproc::Result run = testproc::Run(testproc::ToolPath("DISCPACK_EXE", DISCPACK_PATH),
                                             {"build", "w", "new.iso"}, tmp.path(), options);
  EXPECT_EQ(run.signal, 0);
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("too large"), std::string::npos) << run.err;
  for (const std::string& path : ListTree(tmp.path())) {
    EXPECT_EQ(path.rfind("new.iso", 0), std::string::npos) << path;
  }
}

// The folder extract --sys wrote is taken for what it is: its files/ as
// the tree and its sys/ as the system area. Unchanged, it rebuilds the
// image byte for byte; a changed executable that no longer fits its room
// moves past the last byte in use, the header pointing at it.
TEST(Discpack, BuildFromTheSystemLayout) {
  TempDir tmp;
  ASSERT_TRUE(testimg::WriteBytes(tmp / "game.iso", Disc().bytes));
  ASSERT_EQ(Discpack(tmp, {"extract", "--sys", "game.iso", "-C", "work"}).status, 0);
  testproc::Result run = Discpack(tmp, {"build", "work", "same.iso", "--from", "game.iso"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(ReadFile(tmp / "same.iso") == ReadFile(tmp / "game.iso"));
  EXPECT_NE(run.err.find("files: 3 kept, 0 changed, 0 moved, 0 added, 0 removed"),
            std::string::npos) << run.err;

  // A larger executable: its sections end 0x1000 bytes further.
  std::string dol = ReadFile(tmp / "work/sys/main.dol");
  dol += std::string(0x1000, 'D');
  dol[0xAE] = 0x10;  // data 0 size 0x1080: ends at 0x1580
  dol[0xAF] = static_cast<char>(0x80);
  ASSERT_TRUE(testproc::WriteFile(tmp / "work/sys/main.dol", dol));
  std::string boot = ReadFile(tmp / "work/sys/boot.bin");
  boot[7] = 3;  // version 3
  ASSERT_TRUE(testproc::WriteFile(tmp / "work/sys/boot.bin", boot));
  run = Discpack(tmp, {"build", "work", "mod.iso", "--from", "game.iso"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.err.find("executable moved"), std::string::npos) << run.err;
  const std::string mod = ReadFile(tmp / "mod.iso");
  EXPECT_GE(Word(mod, 0x420), ReadFile(tmp / "game.iso").size());
  EXPECT_EQ(mod[7], 3);
  ASSERT_EQ(Discpack(tmp, {"extract", "--sys", "mod.iso", "-C", "again"}).status, 0);
  EXPECT_TRUE(ReadFile(tmp / "again/sys/main.dol") == dol);
  EXPECT_EQ(ListTree(tmp / "again/files"), ListTree(tmp / "work/files"));
  EXPECT_TRUE(ReadFile(tmp / "again/files/maps/level1.dat") == std::string(5000, 'L'));
  // The table and the files stayed where they were.
  const std::string game = ReadFile(tmp / "game.iso");
  EXPECT_TRUE(mod.substr(0x5000, game.size() - 0x5000) == game.substr(0x5000));

  // An apploader grown over the executable's place (it stays at 0x2440)
  // makes the executable move, unchanged.
  ASSERT_TRUE(testproc::WriteFile(tmp / "work/sys/main.dol", ReadFile(tmp / "game.iso").substr(0x4000, 0x580)));
  std::string apploader = ReadFile(tmp / "work/sys/apploader.img");
  apploader += std::string(0x1000, 'A');
  apploader[0x1A] = 0x10;  // trailer size 0x1040
  ASSERT_TRUE(testproc::WriteFile(tmp / "work/sys/apploader.img", apploader));
  run = Discpack(tmp, {"build", "work", "grown.iso", "--from", "game.iso"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.err.find("executable moved"), std::string::npos) << run.err;
  ASSERT_EQ(Discpack(tmp, {"extract", "--sys", "grown.iso", "-C", "grown"}).status, 0);
  EXPECT_TRUE(ReadFile(tmp / "grown/sys/apploader.img") == apploader);
  EXPECT_TRUE(ReadFile(tmp / "grown/sys/main.dol") == ReadFile(tmp / "work/sys/main.dol"));

  // A disc whose own root holds files/ and sys/ is a plain tree.
  const testimg::Image odd = testimg::BuildDiscImage(
      {Dir("files", {File("a", "A")}), Dir("sys", {File("boot.bin", "not a header")})});
  ASSERT_TRUE(testimg::WriteBytes(tmp / "odd.iso", odd.bytes));
  ASSERT_EQ(Discpack(tmp, {"extract", "odd.iso", "-C", "oddtree"}).status, 0);
  run = Discpack(tmp, {"build", "oddtree", "odd2.iso", "--from", "odd.iso"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(ReadFile(tmp / "odd2.iso") == ReadFile(tmp / "odd.iso"));
}

// A tree that holds fewer than half of the image's files is refused with
// the likely cause unless --force; every build says what it did in one
// line, -q none.
TEST(Discpack, FewFilesAreRefusedAndEveryBuildSaysWhatItDid) {
  TempDir tmp;
  ASSERT_TRUE(testimg::WriteBytes(tmp / "game.iso", Disc().bytes));
  ASSERT_EQ(mkdir((tmp / "other").c_str(), 0777), 0);
  ASSERT_TRUE(testproc::WriteFile(tmp / "other/readme.txt", "changed"));
  testproc::Result run = Discpack(tmp, {"build", "other", "out.iso", "--from", "game.iso"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("holds only 1 of the image's 3 files"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("--force"), std::string::npos) << run.err;
  EXPECT_FALSE(testproc::Exists(tmp / "out.iso"));
  run = Discpack(tmp, {"build", "other", "out.iso", "--from", "game.iso", "--force"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.err.find("files: 0 kept, 1 changed, 0 moved, 0 added, 2 removed"),
            std::string::npos) << run.err;
  EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1);
  run = Discpack(tmp, {"build", "other", "q.iso", "--from", "game.iso", "--force", "-q"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
}

// The game id and title a modder sets, on both builds; values that do not
// fit their fields are refused; --align places moved, added and new files.
TEST(Discpack, HeaderFieldsAndAlignment) {
  TempDir tmp;
  ASSERT_TRUE(testimg::WriteBytes(tmp / "game.iso", Disc().bytes));
  ASSERT_EQ(Discpack(tmp, {"extract", "--sys", "game.iso", "-C", "w"}).status, 0);
  ASSERT_TRUE(testproc::WriteFile(tmp / "w/files/added.bin", "new"));
  for (const std::vector<std::string>& build : std::vector<std::vector<std::string>>{
           {"build", "w/files", "a.iso", "--from", "game.iso"}, {"build", "w", "a.iso", "--trim"}}) {
    SCOPED_TRACE(build[2]);
    std::vector<std::string> args = build;
    for (const char* more : {"--game-id=GMOD99", "--title", "My Mod", "--align", "4"}) {
      args.push_back(more);
    }
    testproc::Result run = Discpack(tmp, args);
    ASSERT_EQ(run.status, 0) << run.err;
    const testproc::Result info = Discpack(tmp, {"info", "a.iso"});
    EXPECT_NE(info.out.find(Lines({"game code:          GMOD"})), std::string::npos) << info.out;
    EXPECT_NE(info.out.find(Lines({"maker:              99"})), std::string::npos) << info.out;
    EXPECT_NE(info.out.find(Lines({"title:              My Mod"})), std::string::npos) << info.out;
    const testproc::Result list = Discpack(tmp, {"list", "--json", "a.iso"});
    const size_t at = list.out.find("\"path\":\"/added.bin\",\"size\":3,\"offset\":");
    ASSERT_NE(at, std::string::npos) << list.out;
    const uint64_t offset = std::stoull(list.out.substr(at + 39));
    EXPECT_EQ(offset % 4, 0u);
    EXPECT_NE(offset % kAlignOfDefault, 0u) << "not on the default boundary";
  }
  for (const char* bad : {"--game-id=GMOD9", "--game-id=GMOD999", "--align=3", "--align=65536",
                          "--align=2", "--align=x", "--align=1000", "--game-id=GM D01"}) {
    SCOPED_TRACE(bad);
    const testproc::Result run = Discpack(tmp, {"build", "w", "bad.iso", "--trim", bad});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err, "");
  }
  const testproc::Result run =
      Discpack(tmp, {"build", "w", "bad.iso", "--trim", "--title=" + std::string(1000, 't')});
  EXPECT_EQ(run.status, 1);
  EXPECT_FALSE(testproc::Exists(tmp / "bad.iso"));
}

// Every link of a tree is reported; -L follows those that stay inside it,
// never one that leads out.
// A table nested far deeper than anything extracted, every level named by
// one shared 4000-byte name: the walk's paths stop growing past the depth
// extracted, so extracting it (all refused) fits in 128 MiB where the
// nesting alone would spell paths of 80 MB.
TEST(Discpack, DeepTablesKeepTheirPathsBounded) {
  if (kWindows || kSanitized) GTEST_SKIP() << "needs an address-space limit";
  const uint32_t levels = 20000;
  std::vector<testimg::RawEntry> entries = {{1, 0, 0, levels + 1}};
  for (uint32_t k = 1; k <= levels; ++k) entries.push_back({1, 0, k - 1, levels + 1});
  const testimg::Image image = testimg::BuildRawImage(entries, std::string(4000, 'n') + '\0');
  TempDir tmp;
  ASSERT_TRUE(testimg::WriteBytes(tmp / "deep.iso", image.bytes));
  testproc::Options limited;
  limited.max_memory = 128L << 20;
  const testproc::Result run =
      testproc::Run(testproc::ToolPath("DISCPACK_EXE", DISCPACK_PATH),
                    {"extract", "deep.iso", "-C", "out"}, tmp.path(), limited);
  EXPECT_EQ(run.status, 1);  // every name is too long to create
  EXPECT_EQ(run.err.find("out of memory"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("entries were not extracted whole"), std::string::npos) << run.err;
}

// Two names one JSON string would merge (a Latin-1 byte and its UTF-8
// form) are told apart by "pathHex", and a path given as "hex:" selects
// exactly the one listed.
TEST(Discpack, JsonListingsGiveEveryPathBack) {
  if (kWindows) GTEST_SKIP() << "the names are bytes a POSIX file system takes as they are";
  TempDir tmp;
  ASSERT_TRUE(testimg::WriteBytes(
      tmp / "names.iso",
      testimg::BuildDiscImage({File("caf\xc3\xa9.txt", "utf-8"), File("caf\xe9.txt", "latin-1")})
          .bytes));
  const testproc::Result list = Discpack(tmp, {"list", "--json", "--names=raw", "names.iso"});
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_NE(list.out.find("\"path\":\"/caf\xc3\xa9.txt\",\"size\""), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("\"pathHex\":\"2f636166e92e747874\""), std::string::npos) << list.out;
  const testproc::Result run = Discpack(
      tmp, {"extract", "names.iso", "--names=raw", "hex:2f636166e92e747874", "-C", "out"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(ListTree(tmp / "out"), std::vector<std::string>{"caf\xe9.txt"});
  EXPECT_EQ(Discpack(tmp, {"extract", "names.iso", "hex:2f6", "-C", "bad"}).status, 1);
}

// Names and titles are read in the disc's encoding: Shift-JIS on a
// Japanese disc (game code ending in J), Latin-1 elsewhere, or as stored
// with --names=raw; converted to UTF-8 on the way out and back on the way
// in, so a disc comes back byte for byte. A name that is not text in the
// encoding is refused and reported, never mangled.
TEST(Discpack, NamesInTheDiscsEncoding) {
  if (kWindows) GTEST_SKIP() << "the names' bytes are compared as a POSIX file system keeps them";
  TempDir tmp;
  // "ソ" (83 5C in Shift-JIS: its second byte is a backslash) and "é".
  testimg::Image japanese = testimg::BuildDiscImage(
      {Dir("\x83\x5c", {File("\x83\x5c.txt", "so")}), File("caf\xe9", "x")});
  japanese.bytes[3] = 'J';
  ASSERT_TRUE(testimg::WriteBytes(tmp / "j.iso", japanese.bytes));
  testproc::Result run = Discpack(tmp, {"extract", "j.iso", "-C", "j"});
  EXPECT_EQ(run.status, 1);  // "caf\xe9" is no Shift-JIS
  EXPECT_NE(run.err.find("not text in the names' encoding"), std::string::npos) << run.err;
  EXPECT_EQ(ListTree(tmp / "j"), (std::vector<std::string>{"\xe3\x82\xbd/", "\xe3\x82\xbd/\xe3\x82\xbd.txt"}));
  EXPECT_EQ(Discpack(tmp, {"list", "j.iso"}).out.substr(0, 4), "/\xe3\x82\xbd");
  // JSON: the converted path, and the stored bytes beside it.
  const std::string json = Discpack(tmp, {"list", "--json", "j.iso"}).out;
  EXPECT_NE(json.find("\"path\":\"/\xe3\x82\xbd\",\"pathHex\":\"2f835c\""), std::string::npos)
      << json;
  EXPECT_EQ(Discpack(tmp, {"extract", "j.iso", "/\xe3\x82\xbd/\xe3\x82\xbd.txt", "-C", "one"}).status, 0);
  EXPECT_EQ(ReadFile(tmp / "one/\xe3\x82\xbd/\xe3\x82\xbd.txt"), "so");
  // Latin-1 by choice: everything converts, and the tree builds back to
  // the same image.
  run = Discpack(tmp, {"extract", "j.iso", "--names=latin1", "-C", "l"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(testproc::Exists(tmp / "l/caf\xc3\xa9"));
  run = Discpack(tmp, {"build", "l", "back.iso", "--from", "j.iso", "--names=latin1", "-q"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(ReadFile(tmp / "back.iso") == ReadFile(tmp / "j.iso"));
  EXPECT_EQ(Discpack(tmp, {"list", "j.iso", "--names=utf16"}).status, 1);
  // A new disc takes the encoding of its game id's region: "ソ" has no
  // Latin-1 form, and a Shift-JIS one once the id ends in J.
  ASSERT_TRUE(testimg::WriteBytes(tmp / "e.iso", Disc().bytes));
  ASSERT_EQ(Discpack(tmp, {"extract", "--sys", "e.iso", "-C", "w"}).status, 0);
  ASSERT_TRUE(testproc::WriteFile(tmp / "w/files/\xe3\x82\xbd", "so"));
  run = Discpack(tmp, {"build", "w", "new.iso", "--trim", "-q"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("no form in the names' encoding"), std::string::npos) << run.err;
  run = Discpack(tmp, {"build", "w", "new.iso", "--trim", "-q", "--game-id=GTSJ01"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(ReadFile(tmp / "new.iso").find("\x83\x5c"), std::string::npos);
}

// Files already where an extraction writes: replaced by default, refused
// with -k (status 1), kept with --skip-old-files (said, status 0), as tar
// does; the system files of --sys alike.
TEST(Discpack, ExtractOverEditedFiles) {
  TempDir tmp;
  ASSERT_TRUE(testimg::WriteBytes(tmp / "game.iso", Disc().bytes));
  struct Case {
    std::vector<std::string> options;
    int status;
    bool kept;
    const char* said;
  };
  const Case cases[] = {
      {{}, 0, false, ""},
      {{"-k"}, 1, true, "readme.txt): a file of that name exists; not replaced"},
      {{"--keep-old-files"}, 1, true, "boot.bin: a file of that name exists; not replaced"},
      {{"--skip-old-files"}, 0, true, "readme.txt): a file of that name exists; kept as it is"},
      {{"-k", "--skip-old-files"}, 1, true, "opposite things"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options.empty() ? "default" : c.options[0]);
    ASSERT_EQ(Discpack(tmp, {"extract", "--sys", "game.iso", "-C", "w"}).status, 0);
    ASSERT_TRUE(testproc::WriteFile(tmp / "w/files/readme.txt", "edited"));
    ASSERT_TRUE(testproc::WriteFile(tmp / "w/sys/boot.bin", "edited"));
    std::vector<std::string> args = {"extract", "--sys", "game.iso", "-C", "w"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const testproc::Result run = Discpack(tmp, args);
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
    EXPECT_EQ(ReadFile(tmp / "w/files/readme.txt") == "edited", c.kept);
    EXPECT_EQ(ReadFile(tmp / "w/sys/boot.bin") == "edited", c.kept);
    EXPECT_EQ(ReadFile(tmp / "w/files/maps/level1.dat").size(), 5000u);  // the rest is written
  }
}

// Many files added to an extract --sys layout: whichever way it is built,
// the header's maximum table size is at least the table's size.
TEST(Discpack, MaximumTableSizeCoversAGrownTable) {
  TempDir tmp;
  ASSERT_TRUE(testimg::WriteBytes(tmp / "game.iso", Disc().bytes));
  ASSERT_EQ(Discpack(tmp, {"extract", "--sys", "game.iso", "-C", "w"}).status, 0);
  for (int k = 0; k < 300; ++k) {
    ASSERT_TRUE(testproc::WriteFile(tmp / ("w/files/added_file_" + std::to_string(k)), "a"));
  }
  for (const std::vector<std::string>& build : std::vector<std::vector<std::string>>{
           {"build", "w", "a.iso", "--from", "game.iso"},
           {"build", "w", "a.iso", "--trim"}}) {
    SCOPED_TRACE(build[3]);
    ASSERT_EQ(Discpack(tmp, build).status, 0);
    const std::string info = Discpack(tmp, {"info", "--json", "a.iso"}).out;
    const size_t at = info.find("\"fileSystemTable\":{");
    ASSERT_NE(at, std::string::npos) << info;
    const uint64_t size = std::stoull(info.substr(info.find("\"size\":", at) + 7));
    const uint64_t max = std::stoull(info.substr(info.find("\"maxSize\":", at) + 10));
    EXPECT_GT(size, 300u * 12);
    EXPECT_GE(max, size);
  }
}

TEST(Discpack, LinksInATree) {
  if (kWindows) GTEST_SKIP() << "links made by the test are POSIX ones";
  TempDir tmp;
  ASSERT_TRUE(testimg::WriteBytes(tmp / "game.iso", Disc().bytes));
  ASSERT_EQ(Discpack(tmp, {"extract", "--sys", "game.iso", "-C", "w"}).status, 0);
  ASSERT_TRUE(testproc::WriteFile(tmp / "secret", "secret"));
  ASSERT_EQ(symlink("readme.txt", (tmp / "w/files/copy.txt").c_str()), 0);
  ASSERT_EQ(symlink("sound", (tmp / "w/files/sound2").c_str()), 0);
  ASSERT_EQ(symlink("../../secret", (tmp / "w/files/out.txt").c_str()), 0);
  testproc::Result run = Discpack(tmp, {"build", "w", "a.iso", "--trim"});
  EXPECT_EQ(run.status, 1);
  for (const char* name : {"copy.txt", "sound2", "out.txt"}) {
    EXPECT_NE(run.err.find(std::string(name) + ": a symbolic link"), std::string::npos)
        << name << "\n" << run.err;
  }
  run = Discpack(tmp, {"build", "w", "a.iso", "--trim", "-L"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("out.txt: a symbolic link that leads outside the tree"),
            std::string::npos) << run.err;
  EXPECT_EQ(run.err.find("copy.txt"), std::string::npos) << run.err;
  EXPECT_FALSE(testproc::Exists(tmp / "a.iso"));
  ASSERT_EQ(unlink((tmp / "w/files/out.txt").c_str()), 0);
  run = Discpack(tmp, {"build", "w", "a.iso", "--trim", "--dereference"});
  ASSERT_EQ(run.status, 0) << run.err;
  ASSERT_EQ(Discpack(tmp, {"extract", "a.iso", "-C", "back"}).status, 0);
  EXPECT_EQ(ReadFile(tmp / "back/copy.txt"), "hi\n");
  EXPECT_TRUE(ReadFile(tmp / "back/sound2/music/theme.raw") == std::string(700, 'm'));
  // A link to a sibling whose name starts with the tree's name lies
  // outside the tree (the tree's path is no mere prefix of it).
  ASSERT_EQ(mkdir((tmp / "w/files_old").c_str(), 0777), 0);
  ASSERT_TRUE(testproc::WriteFile(tmp / "w/files_old/prev.txt", "previous"));
  ASSERT_EQ(symlink("../files_old", (tmp / "w/files/prev").c_str()), 0);
  run = Discpack(tmp, {"build", "w", "sibling.iso", "--trim", "-L"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("prev: a symbolic link that leads outside the tree"), std::string::npos)
      << run.err;
  ASSERT_EQ(unlink((tmp / "w/files/prev").c_str()), 0);
  // A link back to a directory above it would never end.
  ASSERT_EQ(symlink("..", (tmp / "w/files/maps/up").c_str()), 0);
  run = Discpack(tmp, {"build", "w", "loop.iso", "--trim", "-L"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("leads back"), std::string::npos) << run.err;
}

// OUT - writes the image to standard output front to back, the same bytes
// as a file; an image must be a file that can be read at any offset.
TEST(Discpack, StandardStreams) {
  TempDir tmp;
  ASSERT_TRUE(testimg::WriteBytes(tmp / "game.iso", Disc().bytes));
  ASSERT_EQ(Discpack(tmp, {"extract", "--sys", "game.iso", "-C", "w"}).status, 0);
  ASSERT_TRUE(testproc::WriteFile(tmp / "w/files/added.bin", std::string(100000, 'a')));
  for (const std::vector<std::string>& build : std::vector<std::vector<std::string>>{
           {"build", "w/files", "OUT", "--from", "game.iso"}, {"build", "w", "OUT", "--trim"}}) {
    SCOPED_TRACE(build[1]);
    std::vector<std::string> to_file = build, to_stdout = build;
    to_file[2] = "file.iso";
    to_stdout[2] = "-";
    ASSERT_EQ(Discpack(tmp, to_file).status, 0);
    testproc::Options options;
    options.stdout_path = tmp / "piped.iso";
    const testproc::Result run = testproc::Run(testproc::ToolPath("DISCPACK_EXE", DISCPACK_PATH),
                                               to_stdout, tmp.path(), options);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(ReadFile(tmp / "piped.iso") == ReadFile(tmp / "file.iso"));
  }
  if (!kWindows) {
    testproc::Options terminal;
    terminal.terminal_stdout = true;
    const testproc::Result run = testproc::Run(testproc::ToolPath("DISCPACK_EXE", DISCPACK_PATH),
                                               {"build", "w", "-", "--trim"}, tmp.path(), terminal);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("not written to a terminal"), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
  }
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"list", "-"}, {"info", "-"}, {"extract", "-"}, {"build", "w/files", "o.iso", "--from", "-"}}) {
    const testproc::Result run = Discpack(tmp, args);
    EXPECT_EQ(run.status, 1) << args[0];
    EXPECT_NE(run.err.find("can be read at any offset"), std::string::npos) << run.err;
  }
}

// On Windows the program expands wildcards itself; a quoted name with a
// space is one argument.
TEST(Discpack, WindowsWildcardsAndQuotedNames) {
  if (!kWindows) GTEST_SKIP() << "POSIX shells expand wildcards before a program starts";
  TempDir tmp;
  ASSERT_TRUE(testimg::WriteBytes(tmp / "game.iso", Disc().bytes));
  testproc::Result run = Discpack(tmp, {"extract", "*.iso", "-C", "out dir"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(ReadFile(tmp / "out dir/readme.txt"), "hi\n");
  run = Discpack(tmp, {"list", "g?me.*"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("/maps/level1.dat"), std::string::npos) << run.out;
}

}  // namespace

namespace {

// A disc made by the tests with generator padding after its files, as
// retail discs have between theirs, written in every container.
struct ContainerDiscs {
  testcontainer::Bytes plain;
  std::vector<std::pair<std::string, testcontainer::Bytes>> files;  // name, bytes
};

const ContainerDiscs& Containers() {
  static const ContainerDiscs discs = [] {
    ContainerDiscs d;
    std::vector<testcontainer::PaddingRun> runs;
    testcontainer::Bytes base = Disc().bytes;
    base.resize((base.size() + 0x7FFF) / 0x8000 * 0x8000, 0);  // CISO keeps whole blocks
    d.plain = testcontainer::WithPadding(base, 2, &runs);
    d.plain.resize(d.plain.size() / 0x8000 * 0x8000);
    runs.erase(std::remove_if(runs.begin(), runs.end(),
                              [&](const testcontainer::PaddingRun& r) {
                                return r.offset + r.length > d.plain.size();
                              }),
               runs.end());
    auto with = [&](testcontainer::Kind kind, uint32_t method, uint32_t chunk) {
      testcontainer::Options o;
      o.kind = kind;
      o.method = method;
      o.chunk = chunk;
      o.padding = runs;
      return testcontainer::Write(d.plain, o);
    };
    // The Windows build has zlib only: stored WIA and RVZ there.
    d.files = {{"d.ciso", with(testcontainer::Kind::kCiso, 0, 0x8000)},
               {"d.gcz", with(testcontainer::Kind::kGcz, 0, 0x8000)},
               {"none.wia", with(testcontainer::Kind::kWia, testcontainer::kNone, 0x200000)},
               {"none.rvz", with(testcontainer::Kind::kRvz, testcontainer::kNone, 0x8000)}};
    if (!kWindows) {
      d.files.push_back(
          {"lzma.wia", with(testcontainer::Kind::kWia, testcontainer::kLzma, 0x200000)});
      d.files.push_back(
          {"bzip2.wia", with(testcontainer::Kind::kWia, testcontainer::kBzip2, 0x200000)});
      d.files.push_back({"d.rvz", with(testcontainer::Kind::kRvz, testcontainer::kZstd, 0x8000)});
    }
    return d;
  }();
  return discs;
}

}  // namespace

// Every command reads every container as the plain image: the listing,
// the extracted tree, the checksums and a rebuild are the plain image's.
TEST(Discpack, EveryCommandReadsEveryContainer) {
  TempDir tmp;
  const ContainerDiscs& discs = Containers();
  ASSERT_TRUE(testimg::WriteBytes(tmp / "plain.iso", discs.plain));
  const testproc::Result list = Discpack(tmp, {"list", "-l", "plain.iso"});
  ASSERT_EQ(list.status, 0) << list.err;
  const testproc::Result sums = Discpack(tmp, {"verify", "plain.iso"});
  ASSERT_EQ(sums.status, 0) << sums.err;
  ASSERT_EQ(Discpack(tmp, {"extract", "plain.iso", "-C", "tree"}).status, 0);
  ASSERT_EQ(Discpack(tmp, {"build", "tree", "rebuilt.iso", "--from", "plain.iso", "-q"}).status, 0);
  for (const auto& [name, bytes] : discs.files) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(testimg::WriteBytes(tmp / name, bytes));
    EXPECT_EQ(Discpack(tmp, {"list", "-l", name}).out, list.out);
    const testproc::Result verify = Discpack(tmp, {"verify", name});
    EXPECT_EQ(verify.status, 0) << verify.err;
    EXPECT_EQ(verify.out, sums.out);
    const testproc::Result info = Discpack(tmp, {"info", name});
    EXPECT_NE(info.out.find("container:"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("stored size:        " + std::to_string(bytes.size())),
              std::string::npos)
        << info.out;
    const testproc::Result json = Discpack(tmp, {"info", "--json", name});
    EXPECT_NE(json.out.find("\"storedSize\":" + std::to_string(bytes.size())), std::string::npos)
        << json.out;
    ASSERT_EQ(Discpack(tmp, {"extract", name, "-C", "x_" + name}).status, 0);
    EXPECT_EQ(ListTree(tmp / ("x_" + name)), ListTree(tmp / "tree"));
    EXPECT_TRUE(ReadFile(tmp / ("x_" + name) + "/maps/level1.dat") ==
                ReadFile(tmp / "tree/maps/level1.dat"));
    ASSERT_EQ(Discpack(tmp, {"build", "tree", "r_" + name + ".iso", "--from", name, "-q"}).status,
              0);
    EXPECT_TRUE(ReadFile(tmp / ("r_" + name + ".iso")) == ReadFile(tmp / "rebuilt.iso"));
  }
  // build writes straight into a container, by OUT's suffix or --format.
  const char* rvz = kWindows ? "r.ciso" : "r.rvz";
  const testproc::Result into = Discpack(tmp, {"build", "tree", rvz, "--from", "none.rvz",
                                               "--chunk=32K"});
  ASSERT_EQ(into.status, 0) << into.err;
  EXPECT_NE(into.err.find(kWindows ? "(CISO, " : "(RVZ, "), std::string::npos) << into.err;
  ASSERT_EQ(Discpack(tmp, {"build", "tree", "r.img", "--from", "d.gcz", "--format=gcz",
                           "--chunk=16K", "-q"}).status,
            0);
  for (const char* name : {rvz, "r.img"}) {
    ASSERT_EQ(Discpack(tmp, {"convert", name, "r.iso", "-q"}).status, 0);
    EXPECT_TRUE(ReadFile(tmp / "r.iso") == ReadFile(tmp / "rebuilt.iso")) << name;
    std::remove((tmp / "r.iso").c_str());
  }
}

// convert: ISO to each container and back gives the plain bytes, each to
// each too; the container comes from the suffix or --format; OUT equal to
// IMAGE, a bad option or a failed write leave nothing.
TEST(Discpack, ConvertRoundTrips) {
  TempDir tmp;
  const ContainerDiscs& discs = Containers();
  ASSERT_TRUE(testimg::WriteBytes(tmp / "plain.iso", discs.plain));
  const std::string plain = ReadFile(tmp / "plain.iso");
  const std::vector<const char*> suffixes =
      kWindows ? std::vector<const char*>{"ciso", "gcz", "gcm"}
               : std::vector<const char*>{"ciso", "gcz", "rvz", "gcm"};
  for (const char* suffix : suffixes) {
    SCOPED_TRACE(suffix);
    const std::string out = std::string("c.") + suffix;
    // (CISO stores no length: blocks of 32 KiB fit this image exactly.)
    const testproc::Result run =
        Discpack(tmp, {"convert", "plain.iso", out, std::string(suffix) == "gcm" ? "-q" : "--chunk=32K"});
    ASSERT_EQ(run.status, 0) << run.err;
    for (const char* again : suffixes) {
      if (std::string(again) == "gcm") continue;
      const std::string next = std::string("c_") + suffix + "." + again;
      ASSERT_EQ(Discpack(tmp, {"convert", out, next, "-q", "--chunk=32K"}).status, 0);
      ASSERT_EQ(Discpack(tmp, {"convert", next, "back.iso", "-q"}).status, 0);
      EXPECT_TRUE(ReadFile(tmp / "back.iso") == plain) << next;
      std::remove((tmp / "back.iso").c_str());
    }
  }
  // The disc's 64 KiB of generator padding is stored as seeds: the RVZ
  // is smaller than that padding alone.
  if (!kWindows) {
    EXPECT_LT(ReadFile(tmp / "c.rvz").size(), 0x8000u);
  }
  // The test writer's files too, and a chunk size and level asked for.
  const char* again = kWindows ? "n.gcz" : "n.rvz";
  for (const auto& [name, bytes] : discs.files) {
    ASSERT_TRUE(testimg::WriteBytes(tmp / name, bytes));
    ASSERT_EQ(Discpack(tmp, {"convert", name, again, "--chunk=32K", "--level=9", "-T", "2",
                             "-q"}).status,
              0);
    ASSERT_EQ(Discpack(tmp, {"convert", again, "x", "--format=iso", "-q"}).status, 0);
    EXPECT_TRUE(ReadFile(tmp / "x") == plain) << name;
    std::remove((tmp / again).c_str());
  }
  const std::vector<std::string> before = ListTree(tmp.path());
  struct Refusal {
    std::vector<std::string> args;
    const char* message;
  };
  const Refusal refusals[] = {
      {{"convert", "plain.iso", "plain.iso", "--format=iso"}, "choose another name"},
      {{"convert", "plain.iso", "out.zip"}, "told by the suffix"},
      {{"convert", "plain.iso", "o.rvz", "--chunk=48K"}, "an RVZ chunk is"},
      {{"convert", "plain.iso", "o.gcz", "--level=12"}, "zlib's levels"},
      {{"convert", "plain.iso", "o.wia"}, "told by the suffix"},
      {{"convert", "plain.iso", "o.rvz", "--format=wia"}, "iso, ciso, gcz or rvz"},
      {{"convert", "missing.iso", "o.gcz"}, "cannot open image"},
  };
  for (const Refusal& r : refusals) {
    const testproc::Result run = Discpack(tmp, r.args);
    EXPECT_EQ(run.status, 1) << r.message;
    EXPECT_NE(run.err.find(r.message), std::string::npos) << r.message << ": " << run.err;
  }
  EXPECT_EQ(ListTree(tmp.path()), before);
  if (!kWindows) {
    testproc::Options full;
    full.stdout_path = "/dev/full";
    const testproc::Result run = testproc::Run(testproc::ToolPath("DISCPACK_EXE", DISCPACK_PATH),
                                               {"convert", "plain.iso", "-", "--format=iso"},
                                               tmp.path(), full);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("No space left on device"), std::string::npos) << run.err;
  }
}

// The Windows build has zlib only: for the other methods it says which
// library it lacks, in one line, status 1.
TEST(Discpack, WindowsBuildSaysWhichLibraryItLacks) {
  if (!kWindows) GTEST_SKIP() << "the Linux build has every library";
  TempDir tmp;
  testcontainer::Options o;
  o.method = testcontainer::kZstd;
  ASSERT_TRUE(testimg::WriteBytes(tmp / "z.rvz", testcontainer::Write(Containers().plain, o)));
  ASSERT_TRUE(testimg::WriteBytes(tmp / "plain.iso", Containers().plain));
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"list", "z.rvz"}, {"convert", "plain.iso", "o.rvz"}}) {
    const testproc::Result run = Discpack(tmp, args);
    EXPECT_EQ(run.status, 1) << args[0];
    EXPECT_NE(run.err.find("libzstd, which this build of discpack lacks"), std::string::npos)
        << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
  }
}

// Long work shows its progress on a terminal, and nowhere else.
TEST(Discpack, ProgressOnATerminalOnly) {
  if (kWindows) GTEST_SKIP() << "the terminal is a POSIX pseudo-terminal";
  TempDir tmp;
  ASSERT_TRUE(testimg::WriteBytes(tmp / "d.gcz", Containers().files[1].second));
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"extract", "d.gcz", "-C", "x"}, {"convert", "d.gcz", "o.ciso", "--chunk=32K", "-q"}}) {
    SCOPED_TRACE(args[0]);
    testproc::Options terminal;
    terminal.terminal_stderr = true;
    const testproc::Result shown =
        testproc::Run(testproc::ToolPath("DISCPACK_EXE", DISCPACK_PATH), args, tmp.path(),
                      terminal);
    EXPECT_EQ(shown.status, 0) << shown.err;
    EXPECT_NE(shown.err.find("\rdiscpack: "), std::string::npos) << shown.err;
    EXPECT_NE(shown.err.find(" MiB/s"), std::string::npos) << shown.err;
    std::remove((tmp / "o.ciso").c_str());
    const testproc::Result quiet = Discpack(tmp, args);
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.err, "");
  }
}

// A damaged container: every command that reads it says where and fails.
TEST(Discpack, DamagedContainersFailEveryCommand) {
  TempDir tmp;
  testcontainer::Bytes gcz = Containers().files[1].second;
  gcz[gcz.size() - 10] ^= 0xFF;  // inside the last block
  ASSERT_TRUE(testimg::WriteBytes(tmp / "bad.gcz", gcz));
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"verify", "bad.gcz"}, {"convert", "bad.gcz", "o.iso"}}) {
    const testproc::Result run = Discpack(tmp, args);
    EXPECT_EQ(run.status, 1) << args[0];
    EXPECT_NE(run.err.find("Adler-32"), std::string::npos) << run.err;
    EXPECT_FALSE(testproc::Exists(tmp / "o.iso"));
  }
}
