// SPDX-License-Identifier: MIT
// Runs the built discdump as a process and checks its standard output byte
// for byte, its exit status and the tree it wrote.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <initializer_list>
#include <string>
#include <vector>

#include "tests/support/image_writer.h"
#include "tests/support/process.h"

namespace {

using testimg::Dir;
using testimg::File;
using testproc::Exists;
using testproc::ListTree;
using testproc::ReadFile;
using testproc::TempDir;

std::string Tool() { return testproc::ToolPath("DISCDUMP_EXE", DISCDUMP_PATH); }

// The one place where the Windows build differs on purpose: its standard
// output is a text stream, so every line ends in CR LF there; and it
// refuses names that Windows reads as devices, drives or streams.
const bool kWindows = testproc::TestingWindowsBuild();

std::string Lines(std::initializer_list<std::string> lines) {
  std::string text;
  for (const std::string& line : lines) text += line + (kWindows ? "\r\n" : "\n");
  return text;
}

testproc::Result RunIn(const TempDir& dir, std::vector<std::string> args,
                     testproc::Stdout mode = testproc::Stdout::kCaptured) {
  return testproc::Run(Tool(), args, dir.path(), mode);
}

const testimg::Image& SampleImage() {
  static const testimg::Image image = testimg::BuildImage(
      {Dir("maps", {File("level1.dat", std::string(5000, 'L'))}),
       File("readme.txt", "read me\n"),
       Dir("sound", {Dir("music", {File("theme.raw", std::string("\0\xFF\r\n", 4))})})});
  return image;
}

const std::string kSampleListing = Lines(
    {"7 file system entries:", "/maps", "/maps/level1.dat", "/readme.txt",
     "/sound", "/sound/music", "/sound/music/theme.raw"});

void ExpectSampleTree(const std::string& root) {
  EXPECT_EQ(ListTree(root),
            (std::vector<std::string>{"maps/", "maps/level1.dat", "readme.txt",
                                      "sound/", "sound/music/",
                                      "sound/music/theme.raw"}));
  EXPECT_EQ(ReadFile(root + "/maps/level1.dat"), std::string(5000, 'L'));
  EXPECT_EQ(ReadFile(root + "/readme.txt"), "read me\n");
  EXPECT_EQ(ReadFile(root + "/sound/music/theme.raw"), std::string("\0\xFF\r\n", 4));
}

TEST(DiscdumpRun, ExtractsTheWholeTree) {
  TempDir tmp;
  ASSERT_TRUE(testimg::WriteBytes(tmp / "game.iso", SampleImage().bytes));
  const testproc::Result run = RunIn(tmp, {"game.iso"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, kSampleListing);
  EXPECT_EQ(run.err, "");
  ExpectSampleTree(tmp / "game.iso_dir");

  // A second run reuses the output root and prints the same.
  const testproc::Result again = RunIn(tmp, {"game.iso", "ignored", "args"});
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.out, kSampleListing);
  ExpectSampleTree(tmp / "game.iso_dir");
}

TEST(DiscdumpRun, OutputRootGoesBesideTheImage) {
  TempDir tmp;
  ASSERT_EQ(mkdir((tmp / "images").c_str(), 0777), 0);
  ASSERT_EQ(mkdir((tmp / "work").c_str(), 0777), 0);
  ASSERT_TRUE(testimg::WriteBytes(tmp / "images/disc.bin", SampleImage().bytes));
  const testproc::Result run =
      testproc::Run(Tool(), {"../images/disc.bin"}, tmp / "work");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, kSampleListing);
  ExpectSampleTree(tmp / "images/disc.bin_dir");
  EXPECT_TRUE(ListTree(tmp / "work").empty());
}

TEST(DiscdumpRun, RootAloneGivesAnEmptyOutputRoot) {
  TempDir tmp;
  ASSERT_TRUE(testimg::WriteBytes(tmp / "empty.gcm", testimg::BuildImage({}).bytes));
  const testproc::Result run = RunIn(tmp, {"empty.gcm"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, Lines({"1 file system entries:"}));
  EXPECT_TRUE(Exists(tmp / "empty.gcm_dir"));
  EXPECT_TRUE(ListTree(tmp / "empty.gcm_dir").empty());
}

TEST(DiscdumpRun, FailsWithoutOutputWhenThereIsNoImage) {
  TempDir tmp;
  ASSERT_EQ(mkdir((tmp / "adir").c_str(), 0777), 0);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, {"missing.iso"}, {"adir"}}) {
    const testproc::Result run = RunIn(tmp, args);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err, "");
  }
  EXPECT_EQ(ListTree(tmp.path()), (std::vector<std::string>{"adir/"}));
}

TEST(DiscdumpRun, DamagedImageIsReportedAndNothingIsCreated) {
  TempDir tmp;
  testimg::Image past_end = SampleImage();
  past_end.SetHeaderWord(0x428, 0x7FFFFFFF);
  testimg::Image short_header = SampleImage();
  short_header.bytes.resize(1087);
  for (const testimg::Image* image : {&past_end, &short_header}) {
    ASSERT_TRUE(testimg::WriteBytes(tmp / "bad.iso", image->bytes));
    const testproc::Result run = RunIn(tmp, {"bad.iso"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("damaged image"), std::string::npos) << run.err;
    EXPECT_FALSE(Exists(tmp / "bad.iso_dir"));
  }
}

TEST(DiscdumpRun, OutputRootTakenByAFileIsReported) {
  TempDir tmp;
  ASSERT_TRUE(testimg::WriteBytes(tmp / "game.iso", SampleImage().bytes));
  ASSERT_TRUE(testproc::WriteFile(tmp / "game.iso_dir", "keep"));
  const testproc::Result run = RunIn(tmp, {"game.iso"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, Lines({"7 file system entries:"}));
  EXPECT_NE(run.err, "");
  EXPECT_EQ(ReadFile(tmp / "game.iso_dir"), "keep");
  EXPECT_EQ(ListTree(tmp.path()),
            (std::vector<std::string>{"game.iso", "game.iso_dir"}));
}

TEST(DiscdumpRun, FailedEntriesAreListedReportedAndFailTheRun) {
  TempDir tmp;
  testimg::Image image = testimg::BuildImage(
      {File("..", "escape"), Dir("sub", {File("ok", "fine")}), File("cut", "0123456789")});
  image.bytes.resize(image.bytes.size() - 4);  // "cut" loses 4 bytes
  ASSERT_TRUE(testimg::WriteBytes(tmp / "img", image.bytes));
  const testproc::Result run = RunIn(tmp, {"img"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, Lines({"5 file system entries:", "/..", "/sub", "/sub/ok", "/cut"}));
  EXPECT_NE(run.err.find("discdump: entry 1 (/..): "), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("discdump: entry 4 (/cut): "), std::string::npos) << run.err;
  EXPECT_EQ(ReadFile(tmp / "img_dir/cut"), "012345");
  EXPECT_EQ(ReadFile(tmp / "img_dir/sub/ok"), "fine");
  EXPECT_EQ(ListTree(tmp.path()),
            (std::vector<std::string>{"img", "img_dir/", "img_dir/cut",
                                      "img_dir/sub/", "img_dir/sub/ok"}));
}

TEST(DiscdumpRun, RefusesNamesTheHostWouldReadAsPaths) {
  TempDir tmp;
  const testimg::Image image = testimg::BuildImage(
      {File("CON", "1"), File("nul.txt", "2"), File("a:b", "3"), File("x\\y", "4"),
       Dir("LPT1", {File("inside", "5")}), File("ok", "6")});
  ASSERT_TRUE(testimg::WriteBytes(tmp / "img", image.bytes));
  const testproc::Result run = RunIn(tmp, {"img"});
  EXPECT_EQ(run.status, kWindows ? 1 : 0);
  EXPECT_EQ(run.out, Lines({"8 file system entries:", "/CON", "/nul.txt", "/a:b",
                            "/x\\y", "/LPT1", "/LPT1/inside", "/ok"}));
  const std::vector<std::string> expected =
      kWindows ? std::vector<std::string>{"ok"}
               : std::vector<std::string>{"CON", "LPT1/", "LPT1/inside", "a:b",
                                          "nul.txt", "ok", "x\\y"};
  EXPECT_EQ(ListTree(tmp / "img_dir"), expected);
  EXPECT_EQ(ListTree(tmp.path()).size(), ListTree(tmp / "img_dir").size() + 2);
}

// File data from 2 GiB up to the last byte a 32-bit offset can reach. The
// image is sparse, so it takes almost no disk space.
TEST(DiscdumpRun, ReadsDataBeyondTwoGigabytes) {
  TempDir tmp;
  testimg::Image image =
      testimg::BuildImage({File("low", "abc"), File("high", "H"), File("top", "T")});
  const uint32_t high = 0x80000010u;
  const uint32_t top = 0xFFFFFF00u;
  image.SetEntry(2, {0, image.GetEntry(2).nameOffset, high, 5});
  image.SetEntry(3, {0, image.GetEntry(3).nameOffset, top, 0x100});
  ASSERT_TRUE(testimg::WriteBytes(tmp / "big.iso", image.bytes));
  const int fd = open((tmp / "big.iso").c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, "HIGH!", 5, high), 5);
  const std::string top_data(0x100, 'T');
  ASSERT_EQ(pwrite(fd, top_data.data(), top_data.size(), top), 0x100);
  close(fd);
  const testproc::Result run = RunIn(tmp, {"big.iso"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(ReadFile(tmp / "big.iso_dir/low"), "abc");
  EXPECT_EQ(ReadFile(tmp / "big.iso_dir/high"), "HIGH!");
  EXPECT_EQ(ReadFile(tmp / "big.iso_dir/top"), top_data);
}

// Losing the console does not lose the extraction.
TEST(DiscdumpRun, ClosedOrBrokenStandardOutputStillWritesTheTree) {
  for (testproc::Stdout mode : {testproc::Stdout::kClosed, testproc::Stdout::kGonePipe}) {
    TempDir tmp;
    ASSERT_TRUE(testimg::WriteBytes(tmp / "game.iso", SampleImage().bytes));
    const testproc::Result run = RunIn(tmp, {"game.iso"}, mode);
    EXPECT_EQ(run.status, 0);
    ExpectSampleTree(tmp / "game.iso_dir");
  }
}

// An output root planted as a link is refused before anything is written,
// wherever it points: elsewhere, or back at the image's own directory.
TEST(DiscdumpRun, RefusesAnOutputRootThatIsALink) {
  for (const char* target : {"elsewhere", "."}) {
    SCOPED_TRACE(target);
    TempDir tmp;
    ASSERT_TRUE(testimg::WriteBytes(tmp / "game.iso", SampleImage().bytes));
    ASSERT_EQ(mkdir((tmp / "elsewhere").c_str(), 0777), 0);
    ASSERT_EQ(symlink(target, (tmp / "game.iso_dir").c_str()), 0);
    const testproc::Result run = RunIn(tmp, {"game.iso"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, Lines({"7 file system entries:"}));
    EXPECT_NE(run.err.find("link"), std::string::npos) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_EQ(ListTree(tmp.path()),
              (std::vector<std::string>{"elsewhere/", "game.iso", "game.iso_dir"}));
    EXPECT_EQ(testproc::ReadFile(tmp / "game.iso").size(), SampleImage().bytes.size());
  }
}

// A file of the output root that is a hard link to the image itself: the
// image is never written.
TEST(DiscdumpRun, HardLinkToTheImageLeavesTheImageAlone) {
  TempDir tmp;
  ASSERT_TRUE(testimg::WriteBytes(tmp / "game.iso", SampleImage().bytes));
  ASSERT_EQ(mkdir((tmp / "game.iso_dir").c_str(), 0777), 0);
  ASSERT_EQ(link((tmp / "game.iso").c_str(), (tmp / "game.iso_dir/readme.txt").c_str()), 0);
  const testproc::Result run = RunIn(tmp, {"game.iso"});
  if (kWindows) {
    // wine will not replace a name whose file is open elsewhere (here, as
    // the image): the entry is reported, and the image is still untouched.
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("entry 3 (/readme.txt): "), std::string::npos) << run.err;
  } else {
    EXPECT_EQ(run.status, 0) << run.err;
    ExpectSampleTree(tmp / "game.iso_dir");
  }
  const std::string image = ReadFile(tmp / "game.iso");
  EXPECT_EQ(std::vector<uint8_t>(image.begin(), image.end()), SampleImage().bytes);
}

// Links planted inside the output root (on Windows they show as reparse
// points) are refused and never followed: nothing outside changes.
TEST(DiscdumpRun, LinksInsideTheOutputRootAreNotFollowed) {
  TempDir tmp;
  TempDir outside;
  ASSERT_TRUE(testproc::WriteFile(outside / "victim", "keep me"));
  ASSERT_TRUE(testimg::WriteBytes(tmp / "game.iso", SampleImage().bytes));
  ASSERT_EQ(mkdir((tmp / "game.iso_dir").c_str(), 0777), 0);
  ASSERT_EQ(symlink(outside.path().c_str(), (tmp / "game.iso_dir/maps").c_str()), 0);
  ASSERT_EQ(symlink((outside / "victim").c_str(),
                    (tmp / "game.iso_dir/readme.txt").c_str()), 0);
  const testproc::Result run = RunIn(tmp, {"game.iso"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, kSampleListing);
  EXPECT_NE(run.err.find("entry 1 (/maps): "), std::string::npos) << run.err;
  // wine shows a host's link to a file as a plain file, which is then
  // replaced (the link itself, never what it points to).
  if (!kWindows) {
    EXPECT_NE(run.err.find("entry 3 (/readme.txt): "), std::string::npos) << run.err;
  }
  EXPECT_EQ(ListTree(outside.path()), std::vector<std::string>{"victim"});
  EXPECT_EQ(ReadFile(outside / "victim"), "keep me");
  EXPECT_EQ(ReadFile(tmp / "game.iso_dir/sound/music/theme.raw"),
            std::string("\0\xFF\r\n", 4));
}

// Names holding control bytes are listed with them escaped, one line each.
TEST(DiscdumpRun, ControlBytesInNamesAreEscaped) {
  TempDir tmp;
  const testimg::Image image = testimg::BuildImage(
      {File("two\nlines", "1"), File("\x1b[2Kerase\r", "2")});
  ASSERT_TRUE(testimg::WriteBytes(tmp / "img", image.bytes));
  const testproc::Result run = RunIn(tmp, {"img"});
  EXPECT_EQ(run.out, Lines({"3 file system entries:", "/two\\x0alines",
                            "/\\x1b[2Kerase\\x0d"}));
  EXPECT_EQ(run.err.find('\x1b'), std::string::npos);
  EXPECT_EQ(run.status, kWindows ? 1 : 0);  // Windows refuses control bytes
}

// A file the disc holds cannot be written whole: reported with its cause,
// and neither a partial file nor a temporary one is left.
TEST(DiscdumpRun, WriteFailureIsReportedAndLeavesNoPartialFile) {
  if (kWindows) GTEST_SKIP() << "file-size limits are a POSIX feature";
  TempDir tmp;
  const testimg::Image image = testimg::BuildImage(
      {File("small", "fits"), File("large", std::string(100000, 'x'))});
  ASSERT_TRUE(testimg::WriteBytes(tmp / "img", image.bytes));
  testproc::Options options;
  options.max_file_size = 50000;
  const testproc::Result run = testproc::Run(Tool(), {"img"}, tmp.path(), options);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, Lines({"3 file system entries:", "/small", "/large"}));
  EXPECT_NE(run.err.find("entry 2 (/large): "), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("too large"), std::string::npos) << run.err;
  EXPECT_EQ(ListTree(tmp / "img_dir"), std::vector<std::string>{"small"});
}

// An image anywhere can be named, also outside the ANSI code page on
// Windows: the output root is made beside it under the same name.
TEST(DiscdumpRun, ImagePathOutsideTheAnsiCodePage) {
  TempDir tmp;
  const std::string name = "\xE3\x82\xB2\xE3\x83\xBC\xE3\x83\xA0.iso";  // "game" in katakana
  ASSERT_TRUE(testimg::WriteBytes(tmp / name, SampleImage().bytes));
  const testproc::Result run = RunIn(tmp, {name});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, kSampleListing);
  ExpectSampleTree(tmp / (name + "_dir"));
}

}  // namespace
