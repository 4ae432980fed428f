// Runs the built kelpress as a process and checks its console bytes, exit
// status, "!out" and that "unp" is left alone.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <string>

#include "tests/support/process.h"
#include "tests/support/yaz0_reference.h"

namespace {

using testproc::Exists;
using testproc::ListTree;
using testproc::ReadFile;
using testproc::TempDir;

// Every run's console output starts with this banner, so each expected output below is built on
// it, and lines end in CRLF.
const char kBannerLine[] = "kelpress Yaz0 compressor v0.01b\r\n";

// Finds the executable with ToolPath from the KELPRESS_EXE name or the KELPRESS_PATH build value,
// and runs it in the temporary directory so that the relative names "unp" and "!out" resolve
// there.
testproc::Result RunKelpress(const TempDir& dir, std::vector<std::string> args = {}) {
  return testproc::Run(testproc::ToolPath("KELPRESS_EXE", KELPRESS_PATH), args,
                       dir.path());
}

TEST(KelpressRun, CompressesUnpIntoOut) {
  TempDir tmp;
  ASSERT_TRUE(testproc::WriteFile(tmp / "unp", "abcabcabc"));
  // The two arguments are passed only to show that they change nothing: input still comes from
  // "unp" and output still goes to "!out", not "!out2".
  const testproc::Result run = RunKelpress(tmp, {"ignored", "!out2"});
  EXPECT_EQ(run.status, 0);
  // "Done: 9->22" gives the input length and the stream length; the file written is longer because
  // of the padding checked below.
  EXPECT_EQ(run.out, std::string(kBannerLine) + "%-11\r%0\r%11\r%22\rDone: 9->22\r\n");
  EXPECT_EQ(run.err, "");
  const std::string expected("Yaz0\0\0\0\x09\0\0\0\0\0\0\0\0\xEF" "abc\x40\x02", 22);
  // The 22-byte stream is followed by ten zero bytes, which brings the file to 32 bytes, the next
  // multiple of 16.
  EXPECT_EQ(ReadFile(tmp / "!out"), expected + std::string(10, '\0'));
  EXPECT_EQ(ReadFile(tmp / "unp"), "abcabcabc");
  // Only the two names are present, so the run leaves no other file in the directory.
  EXPECT_EQ(ListTree(tmp.path()), (std::vector<std::string>{"!out", "unp"}));
}

TEST(KelpressRun, LargerInputEqualsTheExhaustiveSearchAndDecodes) {
  TempDir tmp;
  // A fixed seed makes the same input on every run, so any mismatch can be reproduced.
  std::mt19937 random(3);
  std::string input;
  // The input is text records, with about one in ten followed by a run of up to 399 copies of one
  // random byte. The loop stops at the first size of 200000 or more.
  while (input.size() < 200000) {
    input += "record " + std::to_string(random() % 500) + " value " +
             std::to_string(random() % 50) + "\r\n";
    if (random() % 10 == 0) input += std::string(random() % 400, static_cast<char>(random()));
  }
  ASSERT_TRUE(testproc::WriteFile(tmp / "unp", input));
  // The existing "!out" is far longer than the result, so the comparisons below also show that it
  // is replaced entirely and not overwritten in place with old 'o' bytes left behind.
  ASSERT_TRUE(testproc::WriteFile(tmp / "!out", std::string(1000000, 'o')));
  const testproc::Result run = RunKelpress(tmp);
  EXPECT_EQ(run.status, 0);
  const yaz0ref::Bytes reference = yaz0ref::Compress(yaz0ref::FromString(input));
  const std::string out = ReadFile(tmp / "!out");
  // The output must be the reference stream exactly, followed only by zero bytes up to a multiple
  // of 16.
  ASSERT_EQ(out.size() % 16, 0u);
  ASSERT_GE(out.size(), reference.size());
  EXPECT_EQ(yaz0ref::Bytes(out.begin(), out.begin() + reference.size()), reference);
  EXPECT_EQ(out.substr(reference.size()), std::string(out.size() - reference.size(), '\0'));
  // The console shows 0 to 100 in order, then the closing line.
  EXPECT_EQ(run.out.rfind(std::string(kBannerLine) + "%0\r%1\r%2\r", 0), 0u);
  // The input is just over 200000 bytes, so its length in the closing line begins with "200".
  EXPECT_NE(run.out.find("%99\r%100\rDone: 200"), std::string::npos);
  EXPECT_NE(run.out.find("->" + std::to_string(reference.size()) + "\r\n"),
            std::string::npos);
}

TEST(KelpressRun, EmptyInputGivesTheEmptyStream) {
  TempDir tmp;
  ASSERT_TRUE(testproc::WriteFile(tmp / "unp", ""));
  const testproc::Result run = RunKelpress(tmp);
  // An empty input prints no progress lines and writes only the 16-byte header.
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, std::string(kBannerLine) + "Done: 0->16\r\n");
  EXPECT_EQ(ReadFile(tmp / "!out"), std::string("Yaz0\0\0\0\0\0\0\0\0\0\0\0\0", 16));
}

TEST(KelpressRun, ReadOnlyInputIsCompressedAndLeftAlone) {
  TempDir tmp;
  ASSERT_TRUE(testproc::WriteFile(tmp / "unp", "aaaa"));
  // The input is made read-only, so the tool must open it for reading only.
  ASSERT_EQ(chmod((tmp / "unp").c_str(), 0444), 0);
  const testproc::Result run = RunKelpress(tmp);
  EXPECT_EQ(run.status, 0);
  // These are the first four bytes after the 16-byte header.
  EXPECT_EQ(ReadFile(tmp / "!out").substr(16, 4), std::string("\xBF\x61\x10\x00", 4));
  struct stat info;
  ASSERT_EQ(stat((tmp / "unp").c_str(), &info), 0);
  // Compressing leaves the input's permission bits as they were.
  EXPECT_EQ(info.st_mode & 0777, 0444u);
}

TEST(KelpressRun, MissingInputIsAFailure) {
  TempDir tmp;
  const testproc::Result run = RunKelpress(tmp);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, std::string(kBannerLine) + "cannot open file: unp\r\n");
  // When the input is missing, no "!out" or any other file is created.
  EXPECT_TRUE(ListTree(tmp.path()).empty());
}

// An "!out" that may not be replaced stays exactly as it was.
TEST(KelpressRun, OutputThatMayNotBeReplacedIsKept) {
  TempDir tmp;
  ASSERT_TRUE(testproc::WriteFile(tmp / "unp", "abcabcabc"));
  // A directory named "!out" cannot be replaced by a file.
  ASSERT_EQ(mkdir((tmp / "!out").c_str(), 0777), 0);
  testproc::Result run = RunKelpress(tmp);
  EXPECT_EQ(run.status, 1);
  // Compression still runs and prints its closing line; the failure to create the file comes after
  // it.
  EXPECT_EQ(run.out, std::string(kBannerLine) +
                         "%-11\r%0\r%11\r%22\rDone: 9->22\r\ncannot create file: !out\r\n");
  // ListTree marks directories with a trailing slash, so "!out" is still the directory.
  EXPECT_EQ(ListTree(tmp.path()), (std::vector<std::string>{"!out/", "unp"}));

  ASSERT_EQ(rmdir((tmp / "!out").c_str()), 0);
  ASSERT_TRUE(testproc::WriteFile(tmp / "!out", "precious"));
  // A read-only "!out" is the second case; its content must survive the failed run.
  ASSERT_EQ(chmod((tmp / "!out").c_str(), 0444), 0);
  run = RunKelpress(tmp);
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.out.find("cannot create file: !out\r\n"), std::string::npos);
  EXPECT_EQ(ReadFile(tmp / "!out"), "precious");
  // No temporary file is left next to the kept "!out".
  EXPECT_EQ(ListTree(tmp.path()), (std::vector<std::string>{"!out", "unp"}));
}

// 4 GiB is one byte more than the header can describe. The file is sparse.
TEST(KelpressRun, InputTooLargeForTheHeaderIsRefused) {
  TempDir tmp;
  const int fd = open((tmp / "unp").c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  // ftruncate to 0x100000000 makes a sparse file of 4294967296 bytes without writing them, and
  // that number must appear in the error.
  ASSERT_EQ(ftruncate(fd, 0x100000000LL), 0);
  close(fd);
  ASSERT_TRUE(testproc::WriteFile(tmp / "!out", "old"));
  const testproc::Result run = RunKelpress(tmp);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out.rfind(std::string(kBannerLine) + "failure: ", 0), 0u) << run.out;
  EXPECT_NE(run.out.find("4294967296"), std::string::npos);
  // The refusal happens before "!out" is touched, so its old content stays.
  EXPECT_EQ(ReadFile(tmp / "!out"), "old");
}

}  // namespace
