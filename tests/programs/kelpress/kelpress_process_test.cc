// SPDX-License-Identifier: MIT
// Runs the built kelpress as a process and checks its console bytes, exit
// status, "!out" and that "unp" is left alone.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <signal.h>

#include <algorithm>
#include <random>
#include <string>

#include "tests/support/process.h"
#include "tests/support/yaz0_reference.h"

namespace {

using testproc::Exists;
using testproc::ListTree;
using testproc::ReadFile;
using testproc::TempDir;

const char kBannerLine[] = "kelpress Yaz0 compressor v0.01b\r\n";

testproc::Result RunKelpress(const TempDir& dir, std::vector<std::string> args = {}) {
  return testproc::Run(testproc::ToolPath("KELPRESS_EXE", KELPRESS_PATH), args,
                       dir.path());
}

TEST(KelpressRun, CompressesUnpIntoOut) {
  TempDir tmp;
  ASSERT_TRUE(testproc::WriteFile(tmp / "unp", "abcabcabc"));
  const testproc::Result run = RunKelpress(tmp, {"ignored", "!out2"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, std::string(kBannerLine) + "%-11\r%0\r%11\r%22\rDone: 9->22\r\n");
  EXPECT_EQ(run.err, "");
  const std::string expected("Yaz0\0\0\0\x09\0\0\0\0\0\0\0\0\xEF" "abc\x40\x02", 22);
  EXPECT_EQ(ReadFile(tmp / "!out"), expected + std::string(10, '\0'));
  EXPECT_EQ(ReadFile(tmp / "unp"), "abcabcabc");
  EXPECT_EQ(ListTree(tmp.path()), (std::vector<std::string>{"!out", "unp"}));
}

TEST(KelpressRun, LargerInputEqualsTheExhaustiveSearchAndDecodes) {
  TempDir tmp;
  std::mt19937 random(3);
  std::string input;
  while (input.size() < 200000) {
    input += "record " + std::to_string(random() % 500) + " value " +
             std::to_string(random() % 50) + "\r\n";
    if (random() % 10 == 0) input += std::string(random() % 400, static_cast<char>(random()));
  }
  ASSERT_TRUE(testproc::WriteFile(tmp / "unp", input));
  ASSERT_TRUE(testproc::WriteFile(tmp / "!out", std::string(1000000, 'o')));
  const testproc::Result run = RunKelpress(tmp);
  EXPECT_EQ(run.status, 0);
  const yaz0ref::Bytes reference = yaz0ref::Compress(yaz0ref::FromString(input));
  const std::string out = ReadFile(tmp / "!out");
  ASSERT_EQ(out.size() % 16, 0u);
  ASSERT_GE(out.size(), reference.size());
  EXPECT_EQ(yaz0ref::Bytes(out.begin(), out.begin() + reference.size()), reference);
  EXPECT_EQ(out.substr(reference.size()), std::string(out.size() - reference.size(), '\0'));
  // The console shows 0 to 100 in order, then the closing line.
  EXPECT_EQ(run.out.rfind(std::string(kBannerLine) + "%0\r%1\r%2\r", 0), 0u);
  EXPECT_NE(run.out.find("%99\r%100\rDone: 200"), std::string::npos);
  EXPECT_NE(run.out.find("->" + std::to_string(reference.size()) + "\r\n"),
            std::string::npos);
}

TEST(KelpressRun, EmptyInputGivesTheEmptyStream) {
  TempDir tmp;
  ASSERT_TRUE(testproc::WriteFile(tmp / "unp", ""));
  const testproc::Result run = RunKelpress(tmp);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, std::string(kBannerLine) + "Done: 0->16\r\n");
  EXPECT_EQ(ReadFile(tmp / "!out"), std::string("Yaz0\0\0\0\0\0\0\0\0\0\0\0\0", 16));
}

TEST(KelpressRun, ReadOnlyInputIsCompressedAndLeftAlone) {
  TempDir tmp;
  ASSERT_TRUE(testproc::WriteFile(tmp / "unp", "aaaa"));
  ASSERT_EQ(chmod((tmp / "unp").c_str(), 0444), 0);
  const testproc::Result run = RunKelpress(tmp);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(ReadFile(tmp / "!out").substr(16, 4), std::string("\xBF\x61\x10\x00", 4));
  struct stat info;
  ASSERT_EQ(stat((tmp / "unp").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0444u);
}

TEST(KelpressRun, MissingInputIsAFailure) {
  TempDir tmp;
  const testproc::Result run = RunKelpress(tmp);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, std::string(kBannerLine) + "cannot open file: unp\r\n");
  EXPECT_TRUE(ListTree(tmp.path()).empty());
}

// An "!out" that may not be replaced stays exactly as it was.
TEST(KelpressRun, OutputThatMayNotBeReplacedIsKept) {
  TempDir tmp;
  ASSERT_TRUE(testproc::WriteFile(tmp / "unp", "abcabcabc"));
  ASSERT_EQ(mkdir((tmp / "!out").c_str(), 0777), 0);
  testproc::Result run = RunKelpress(tmp);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, std::string(kBannerLine) +
                         "%-11\r%0\r%11\r%22\rDone: 9->22\r\ncannot create file: !out\r\n");
  EXPECT_EQ(ListTree(tmp.path()), (std::vector<std::string>{"!out/", "unp"}));

  ASSERT_EQ(rmdir((tmp / "!out").c_str()), 0);
  ASSERT_TRUE(testproc::WriteFile(tmp / "!out", "precious"));
  ASSERT_EQ(chmod((tmp / "!out").c_str(), 0444), 0);
  run = RunKelpress(tmp);
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.out.find("cannot create file: !out\r\n"), std::string::npos);
  EXPECT_EQ(ReadFile(tmp / "!out"), "precious");
  EXPECT_EQ(ListTree(tmp.path()), (std::vector<std::string>{"!out", "unp"}));
}

// 4 GiB is one byte more than the header can describe. The file is sparse.
TEST(KelpressRun, InputTooLargeForTheHeaderIsRefused) {
  TempDir tmp;
  const int fd = open((tmp / "unp").c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, 0x100000000LL), 0);
  close(fd);
  ASSERT_TRUE(testproc::WriteFile(tmp / "!out", "old"));
  const testproc::Result run = RunKelpress(tmp);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out.rfind(std::string(kBannerLine) + "failure: ", 0), 0u) << run.out;
  EXPECT_NE(run.out.find("4294967296"), std::string::npos);
  EXPECT_EQ(ReadFile(tmp / "!out"), "old");
}

const bool kWindows = testproc::TestingWindowsBuild();

testproc::Result RunKelpress(const TempDir& dir, const testproc::Options& options) {
  return testproc::Run(testproc::ToolPath("KELPRESS_EXE", KELPRESS_PATH), {},
                       dir.path(), options);
}

// Some text that takes kelpress a while: long enough to be interrupted.
std::string SlowInput(size_t size) {
  std::mt19937 random(11);
  std::string input;
  while (input.size() < size) {
    input += "entry " + std::to_string(random() % 100000) + " holds " +
             std::to_string(random()) + "\n";
  }
  return input;
}

// Anything but a regular file as "unp" is refused without blocking, and a
// good "!out" stays.
TEST(KelpressRun, InputThatIsNotARegularFileIsRefused) {
  if (kWindows) GTEST_SKIP() << "FIFOs and links are planted by the host";
  for (const char* what : {"link to /dev/zero", "FIFO", "directory"}) {
    SCOPED_TRACE(what);
    TempDir tmp;
    const std::string unp = tmp / "unp";
    const int made = what[0] == 'l'   ? symlink("/dev/zero", unp.c_str())
                     : what[0] == 'F' ? mkfifo(unp.c_str(), 0666)
                                      : mkdir(unp.c_str(), 0777);
    ASSERT_EQ(made, 0);
    ASSERT_TRUE(testproc::WriteFile(tmp / "!out", "good"));
    const testproc::Result run = RunKelpress(tmp);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, std::string(kBannerLine) + "cannot open file: unp\r\n");
    EXPECT_EQ(ReadFile(tmp / "!out"), "good");
  }
}

// A replaced "!out" keeps its permission bits; a new one gets a plain
// create's.
TEST(KelpressRun, ReplacedOutputKeepsItsPermissions) {
  if (kWindows) GTEST_SKIP() << "POSIX permission bits";
  TempDir tmp;
  ASSERT_TRUE(testproc::WriteFile(tmp / "unp", "abcabcabc"));
  ASSERT_TRUE(testproc::WriteFile(tmp / "!out", "old"));
  ASSERT_EQ(chmod((tmp / "!out").c_str(), 0600), 0);
  ASSERT_EQ(RunKelpress(tmp).status, 0);
  struct stat info;
  ASSERT_EQ(stat((tmp / "!out").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(unlink((tmp / "!out").c_str()), 0);
  const mode_t mask = umask(0);
  umask(mask);
  ASSERT_EQ(RunKelpress(tmp).status, 0);
  ASSERT_EQ(stat((tmp / "!out").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0666u & ~mask);
}

// A write that fails (here a file-size limit) is reported with its cause;
// the old "!out" stays and no temporary file is left.
TEST(KelpressRun, WriteFailureKeepsTheOldOutput) {
  if (kWindows) GTEST_SKIP() << "file-size limits are a POSIX feature";
  TempDir tmp;
  ASSERT_TRUE(testproc::WriteFile(tmp / "unp", SlowInput(300000)));
  ASSERT_TRUE(testproc::WriteFile(tmp / "!out", "old"));
  testproc::Options options;
  options.max_file_size = 20000;
  const testproc::Result run = RunKelpress(tmp, options);
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.out.find("failure: cannot write !out: File too large\r\n"),
            std::string::npos) << run.out;
  EXPECT_EQ(ReadFile(tmp / "!out"), "old");
  EXPECT_EQ(ListTree(tmp.path()), (std::vector<std::string>{"!out", "unp"}));
}

// A console that cannot be written is said on standard error, once, and
// the run fails without replacing "!out".
TEST(KelpressRun, LostConsoleIsReportedOnStandardError) {
  if (kWindows) GTEST_SKIP() << "a full device and a gone pipe are POSIX";
  for (bool full_device : {true, false}) {
    SCOPED_TRACE(full_device ? "/dev/full" : "reader gone");
    TempDir tmp;
    ASSERT_TRUE(testproc::WriteFile(tmp / "unp", "abcabcabc"));
    ASSERT_TRUE(testproc::WriteFile(tmp / "!out", "old"));
    testproc::Options options;
    if (full_device) {
      options.stdout_path = "/dev/full";
    } else {
      options.mode = testproc::Stdout::kGonePipe;
    }
    const testproc::Result run = RunKelpress(tmp, options);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err.rfind("kelpress: cannot write to standard output: ", 0), 0u)
        << run.err;
    EXPECT_NE(run.err.find("failure: cannot write to the console"), std::string::npos)
        << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 2) << run.err;
    EXPECT_EQ(ReadFile(tmp / "!out"), "old");
    EXPECT_EQ(ListTree(tmp.path()), (std::vector<std::string>{"!out", "unp"}));
  }
}

// An interrupted run ends with the signal's own status and leaves nothing
// behind: no temporary file, the old "!out" as it was. Every signal whose
// default ends a process does so, not only the usual interruptions.
TEST(KelpressRun, InterruptedRunLeavesNothingBehind) {
  if (kWindows) GTEST_SKIP() << "POSIX signals";
  const std::string input = SlowInput(24 << 20);
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM,
                            SIGRTMIN + 1}) {
    SCOPED_TRACE(signal_number);
    TempDir tmp;
    ASSERT_TRUE(testproc::WriteFile(tmp / "unp", input));
    ASSERT_TRUE(testproc::WriteFile(tmp / "!out", "old"));
    testproc::Options options;
    options.interrupt = signal_number;
    options.interrupt_when = "!out.";  // the temporary file exists
    const testproc::Result run = RunKelpress(tmp, options);
    EXPECT_EQ(run.signal, signal_number) << run.status << " " << run.err;
    EXPECT_EQ(ReadFile(tmp / "!out"), "old");
    EXPECT_EQ(ListTree(tmp.path()), (std::vector<std::string>{"!out", "unp"}));
  }
}

// A hang-up the caller chose to ignore (nohup) stays ignored: the run goes
// on to its end.
TEST(KelpressRun, HangUpUnderNohupIsIgnored) {
  if (kWindows) GTEST_SKIP() << "POSIX signals";
  TempDir tmp;
  const std::string input = SlowInput(8 << 20);
  ASSERT_TRUE(testproc::WriteFile(tmp / "unp", input));
  testproc::Options options;
  options.ignored = {SIGHUP};
  options.interrupt = SIGHUP;
  options.interrupt_when = "!out.";
  const testproc::Result run = RunKelpress(tmp, options);
  EXPECT_EQ(run.signal, 0);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(ReadFile(tmp / "!out").size() % 16, 0u);
  EXPECT_EQ(ListTree(tmp.path()), (std::vector<std::string>{"!out", "unp"}));
}

// kelpress works in a directory whose name is outside the ANSI code page.
TEST(KelpressRun, WorkingDirectoryOutsideTheAnsiCodePage) {
  TempDir tmp;
  const std::string dir = tmp / "\xE4\xBD\x9C\xE6\xA5\xAD";  // "work" in kanji
  ASSERT_EQ(mkdir(dir.c_str(), 0777), 0);
  ASSERT_TRUE(testproc::WriteFile(dir + "/unp", "abcabcabc"));
  const testproc::Result run =
      testproc::Run(testproc::ToolPath("KELPRESS_EXE", KELPRESS_PATH), {}, dir);
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_EQ(ReadFile(dir + "/!out").size(), 32u);
}

}  // namespace
