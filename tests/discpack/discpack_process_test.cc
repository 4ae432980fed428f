// Runs the built discpack as a process: its subcommands on whole discs made
// by the test image writer, and the round trips a modder makes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "tests/support/image_writer.h"
#include "tests/support/process.h"

namespace {

using testimg::Dir;
using testimg::File;
using testproc::ListTree;
using testproc::ReadFile;
using testproc::TempDir;

// Set once from the test support, then used to pick the line ending Lines() joins with, so
// expected output matches the tool's text output on each platform.
const bool kWindows = testproc::TestingWindowsBuild();

// Joins each line with the platform line ending, including after the last one, so the result can
// be compared directly with a tool's whole standard output.
std::string Lines(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + (kWindows ? "\r\n" : "\n");
  return text;
}

// Runs the built discpack with |dir| as its working directory, so relative image and output names
// in |args| resolve inside the temporary directory.
testproc::Result Discpack(const TempDir& dir, const std::vector<std::string>& args) {
  return testproc::Run(testproc::ToolPath("DISCPACK_EXE", DISCPACK_PATH), args, dir.path());
}

testproc::Result Discdump(const TempDir& dir, const std::vector<std::string>& args) {
  return testproc::Run(testproc::ToolPath("DISCDUMP_EXE", DISCDUMP_PATH), args, dir.path());
}

// Built once on first call and shared by every test: two directories, a nested one and three files
// whose sizes (5000, 3 and 700 bytes) the info checks below add up.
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
  // discdump prints a count line and then the same listing discpack list gives; seven is the six
  // named nodes plus entry 0, since level1.dat is reported at index 2 after maps at index 1.
  EXPECT_EQ(Lines({"7 file system entries:"}) + list.out, dump.out);

  const testproc::Result long_list = Discpack(tmp, {"list", "-l", "game.iso"});
  // In the long listing, the 5000-byte file's size column is followed by a hexadecimal value.
  EXPECT_NE(long_list.out.find("      5000  0x"), std::string::npos) << long_list.out;
  const testproc::Result json = Discpack(tmp, {"list", "game.iso", "--json"});
  EXPECT_EQ(json.out.rfind("{\"entries\":[", 0), 0u) << json.out;
  EXPECT_NE(json.out.find("{\"index\":2,\"type\":\"file\",\"path\":\"/maps/level1.dat\",\"size\":5000,"),
            std::string::npos) << json.out;

  const testproc::Result info = Discpack(tmp, {"info", "game.iso"});
  EXPECT_EQ(info.status, 0) << info.err;
  // The file bytes line is 5000 + 3 + 700 = 5703; maps, sound and music make the three
  // directories.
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
  // One path is given without a leading slash and one with it; a selected file brings its parent
  // directories along and a selected directory brings its whole subtree, while nothing else on the
  // disc is written and nothing is printed.
  testproc::Result run = Discpack(tmp, {"extract", "game.iso", "maps/level1.dat", "/sound", "-C", "out"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(ListTree(tmp / "out"),
            (std::vector<std::string>{"maps/", "maps/level1.dat", "sound/", "sound/music/",
                                      "sound/music/theme.raw"}));
  EXPECT_EQ(ReadFile(tmp / "out/maps/level1.dat"), std::string(5000, 'L'));
  // Without -C the output goes to the image name plus "_dir"; an unknown path makes the status 1,
  // yet the other named path is still extracted.
  run = Discpack(tmp, {"extract", "game.iso", "nowhere.bin", "readme.txt"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("nowhere.bin: not in the image"), std::string::npos) << run.err;
  EXPECT_EQ(ListTree(tmp / "game.iso_dir"), std::vector<std::string>{"readme.txt"});
}

// extract, then build --from: the same image, byte for byte. extract --sys,
// build from it, extract --sys again: the same tree and system files.
TEST(Discpack, RoundTrips) {
  TempDir tmp;
  ASSERT_TRUE(testimg::WriteBytes(tmp / "game.iso", Disc().bytes));
  ASSERT_EQ(Discpack(tmp, {"extract", "game.iso", "-C", "tree"}).status, 0);
  // Building the plain tree with --from taking everything else from the original must give back
  // the original image byte for byte.
  testproc::Result run = Discpack(tmp, {"build", "tree", "same.iso", "--from", "game.iso"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(ReadFile(tmp / "same.iso"), ReadFile(tmp / "game.iso"));

  // --sys lays the output out as files/ for the file system tree and sys/ for the system files, as
  // the paths checked below show.
  ASSERT_EQ(Discpack(tmp, {"extract", "--sys", "game.iso", "-C", "full"}).status, 0);
  run = Discpack(tmp, {"build", "full", "new.iso", "--trim"});
  EXPECT_EQ(run.status, 0) << run.err;
  ASSERT_EQ(Discpack(tmp, {"extract", "new.iso", "--sys", "-C", "again"}).status, 0);
  EXPECT_EQ(ListTree(tmp / "again"), ListTree(tmp / "full"));
  for (const char* same : {"files/maps/level1.dat", "files/sound/music/theme.raw",
                           "sys/bi2.bin", "sys/apploader.img", "sys/main.dol"}) {
    EXPECT_EQ(ReadFile(tmp / "again/" + same), ReadFile(tmp / "full/" + same)) << same;
  }
  // 0x580 is 1408, the main executable size that info reports for the same disc.
  EXPECT_EQ(ReadFile(tmp / "full/sys/main.dol").size(), 0x580u);

  // Refused: building over the image itself, and from a tree without its
  // system files; nothing is left behind.
  run = Discpack(tmp, {"build", "tree", "game.iso", "--from", "game.iso"});
  // Building over the --from image must fail and leave it untouched; same.iso is a byte-identical
  // copy, so comparing against it proves nothing changed.
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(ReadFile(tmp / "game.iso"), ReadFile(tmp / "same.iso"));
  // With boot.bin gone from sys/, the build must fail, name the missing file and leave no partial
  // output image.
  ASSERT_EQ(remove((tmp / "full/sys/boot.bin").c_str()), 0);
  run = Discpack(tmp, {"build", "full", "broken.iso"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("boot.bin"), std::string::npos) << run.err;
  EXPECT_FALSE(testproc::Exists(tmp / "broken.iso"));
}

// Each malformed command line must exit with status 1 and explain itself on standard error, while
// help and version requests exit with 0.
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

}  // namespace
