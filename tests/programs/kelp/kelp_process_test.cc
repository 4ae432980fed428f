// SPDX-License-Identifier: MIT
// Runs the built kelp as a process: files, names, options, standard
// streams, failures, and the streams against kelpress's and the decoder.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/yaz0_reference.h"

namespace {

using testproc::ListTree;
using testproc::ReadFile;
using testproc::TempDir;

const bool kWindows = testproc::TestingWindowsBuild();

testproc::Result Kelp(const TempDir& dir, const std::vector<std::string>& args,
                      const testproc::Options& options = {}) {
  return testproc::Run(testproc::ToolPath("KELP_EXE", KELP_PATH), args, dir.path(),
                       options);
}

std::string Some(size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string text;
  while (text.size() < size) {
    text += "item " + std::to_string(random() % 300) + (random() % 4 ? " ok\n" : " !!\n");
  }
  text.resize(size);
  return text;
}

std::string Text(const yaz0ref::Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// A command line as one line, for a trace.
std::string Joined(const std::vector<std::string>& args) {
  std::string joined;
  for (const std::string& arg : args) joined += arg + " ";
  return joined;
}

// What kelpress writes for |input|: the exhaustive search's stream padded
// with zeros to a multiple of 16.
std::string KelpressFile(const std::string& input) {
  const yaz0ref::Bytes stream = yaz0ref::Compress(yaz0ref::FromString(input));
  std::string file(stream.begin(), stream.end());
  file.resize((file.size() + 15) / 16 * 16, '\0');
  return file;
}

TEST(Kelp, CompressesToTheStreamKelpressMakesAndDecompressesBack) {
  TempDir tmp;
  const std::string input = Some(50000, 1);
  ASSERT_TRUE(testproc::WriteFile(tmp / "data.bin", input));
  testproc::Result run = Kelp(tmp, {"data.bin"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(ReadFile(tmp / "data.bin.yaz0"), KelpressFile(input));
  EXPECT_EQ(ReadFile(tmp / "data.bin"), input);  // the source is kept

  ASSERT_EQ(rename((tmp / "data.bin").c_str(), (tmp / "orig").c_str()), 0);
  run = Kelp(tmp, {"-d", "data.bin.yaz0"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(ReadFile(tmp / "data.bin"), input);
  EXPECT_EQ(ListTree(tmp.path()),
            (std::vector<std::string>{"data.bin", "data.bin.yaz0", "orig"}));
}

// What --best makes of |input|, padded as files are.
std::string SmallestFile(const std::string& input) {
  TempDir tmp;
  testproc::WriteFile(tmp / "in", input);
  return Kelp(tmp, {"--best", "-c", "in"}).out;
}

// The option combinations that matter, each from a fresh directory holding
// "a" (plain), "a.yaz0" (its stream) and "b.szs" (a stream of an archive).
TEST(Kelp, OptionTable) {
  const std::string a = Some(3000, 2);
  const std::string sarc = "SARC" + Some(500, 3);
  const std::string u8 = std::string("\x55\xAA\x38\x2D", 4) + Some(500, 4);
  const std::string rarc = "RARC" + Some(500, 5);
  struct Case {
    std::vector<std::string> args;
    int status;
    std::vector<std::string> tree;  // afterwards
    std::string out;                // standard output, when checked
    std::string file;               // a file to check...
    std::string content;            // ...and its content
  };
  const std::vector<std::string> start = {"a",   "a.yaz0", "b.szs", "r.szs",
                                          "s",   "u.szs",  "x.dat"};
  auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> tree = start;
    tree.insert(tree.end(), more.begin(), more.end());
    std::sort(tree.begin(), tree.end());
    return tree;
  };
  ASSERT_NE(SmallestFile(a), KelpressFile(a)) << "the level rows below need two streams";
  const std::vector<Case> cases = {
      {{"-f", "a"}, 0, with({}), "", "a.yaz0", KelpressFile(a)},
      {{"a"}, 1, with({}), "", "a.yaz0", KelpressFile(a)},  // exists: left alone
      {{"-c", "a"}, 0, with({}), KelpressFile(a), "", ""},
      {{"-o", "out.y", "a"}, 0, with({"out.y"}), "", "out.y", KelpressFile(a)},
      {{"a", "-oout.y"}, 0, with({"out.y"}), "", "out.y", KelpressFile(a)},
      {{"-dc", "a.yaz0"}, 0, with({}), a, "", ""},
      {{"-d", "-o", "back", "a.yaz0"}, 0, with({"back"}), "", "back", a},
      {{"-d", "b.szs"}, 0, with({"b.sarc"}), "", "b.sarc", sarc},
      {{"-d", "u.szs"}, 0, with({"u.arc"}), "", "u.arc", u8},
      {{"-d", "r.szs"}, 0, with({"r.arc"}), "", "r.arc", rarc},
      {{"-d", "x.dat"}, 2, with({}), "", "", ""},  // unknown suffix: a warning, as gzip
      {{"-d", "-o", "x.out", "x.dat"}, 1, with({}), "", "", ""},  // not Yaz0
      {{"-t", "a.yaz0", "b.szs"}, 0, with({}), "", "", ""},
      {{"-t", "x.dat"}, 1, with({}), "", "", ""},
      {{"-d", "-f", "a.yaz0"}, 0, with({}), "", "a", a},
      {{"-d", "a.yaz0"}, 1, with({}), "", "a", a},  // "a" exists
      {{"--bogus", "a"}, 1, with({}), "", "", ""},
      {{"-o"}, 1, with({}), "", "", ""},
      {{"-o", "o", "a", "x.dat"}, 1, with({}), "", "", ""},
      {{"missing", "-f", "a"}, 1, with({}), "", "a.yaz0", KelpressFile(a)},
      {{"-f", "--", "-v"}, 1, with({}), "", "", ""},  // a file named -v
      {{"-h"}, 0, with({}), "", "", ""},
      {{"-V"}, 0, with({}), "", "", ""},
      {{"--threads=2", "-f", "a"}, 0, with({}), "", "a.yaz0", KelpressFile(a)},
      {{"-T", "9999", "-f", "a"}, 0, with({}), "", "a.yaz0", KelpressFile(a)},  // capped
      // Levels: 1 to 8 and --fast the greedy stream, 9 the smallest.
      {{"-9", "-c", "a"}, 0, with({}), SmallestFile(a), "", ""},
      {{"--best", "-1", "-c", "a"}, 0, with({}), KelpressFile(a), "", ""},
      {{"-9", "--fast", "-c", "a"}, 0, with({}), KelpressFile(a), "", ""},
      {{"-6f", "a"}, 0, with({}), "", "a.yaz0", KelpressFile(a)},
      {{"-t", "s"}, 0, with({}), "", "", ""},  // a stream, whatever its name
      {{"-t", "a"}, 1, with({}), "", "", ""},  // no stream, whatever its name
      {{"-q", "missing"}, 1, with({}), "", "", ""},  // errors are still said
      {{"a.yaz0"}, 2, with({}), "", "a.yaz0", KelpressFile(a)},  // has the suffix: a warning
      {{"-f", "a.yaz0"}, 0, with({"a.yaz0.yaz0"}), "", "a.yaz0.yaz0",
       KelpressFile(KelpressFile(a))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Joined(c.args));
    TempDir tmp;
    ASSERT_TRUE(testproc::WriteFile(tmp / "a", a));
    ASSERT_TRUE(testproc::WriteFile(tmp / "a.yaz0", KelpressFile(a)));
    ASSERT_TRUE(testproc::WriteFile(tmp / "b.szs", KelpressFile(sarc)));
    ASSERT_TRUE(testproc::WriteFile(tmp / "u.szs", KelpressFile(u8)));
    ASSERT_TRUE(testproc::WriteFile(tmp / "r.szs", KelpressFile(rarc)));
    ASSERT_TRUE(testproc::WriteFile(tmp / "x.dat", "not a stream at all"));
    ASSERT_TRUE(testproc::WriteFile(tmp / "s", KelpressFile(a)));
    const testproc::Result run = Kelp(tmp, c.args);
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_EQ(ListTree(tmp.path()), c.tree);
    if (c.status != 0) {
      EXPECT_NE(run.err, "");
    }
    if (!c.out.empty()) {
      EXPECT_EQ(run.out, c.out);
    }
    if (!c.file.empty()) {
      EXPECT_EQ(ReadFile(tmp / c.file), c.content);
    }
  }
}

TEST(Kelp, StandardInputToStandardOutput) {
  TempDir tmp;
  const std::string input = Some(20000, 5);
  ASSERT_TRUE(testproc::WriteFile(tmp / "in", input));
  testproc::Options options;
  options.stdin_path = tmp / "in";
  const testproc::Result packed = Kelp(tmp, {}, options);
  EXPECT_EQ(packed.status, 0) << packed.err;
  EXPECT_EQ(packed.out, KelpressFile(input));
  ASSERT_TRUE(testproc::WriteFile(tmp / "packed", packed.out));
  options.stdin_path = tmp / "packed";
  const testproc::Result unpacked = Kelp(tmp, {"-d", "-"}, options);
  EXPECT_EQ(unpacked.status, 0) << unpacked.err;
  EXPECT_EQ(unpacked.out, input);
  const testproc::Result listed = Kelp(tmp, {"-l", "packed"});
  EXPECT_EQ(listed.status, 0);
  char ratio[16];
  snprintf(ratio, sizeof ratio, "%.1f%%", 100.0 * (1.0 - packed.out.size() / 20000.0));
  char row[96];
  snprintf(row, sizeof row, "%12zu %14d %6s  Yaz0      packed\n", packed.out.size(), 20000, ratio);
  EXPECT_EQ(listed.out, std::string("  compressed   uncompressed  ratio  format    name\n") + row);
  // The same as one JSON document.
  const testproc::Result json = Kelp(tmp, {"-l", "--json", "packed"});
  EXPECT_EQ(json.status, 0);
  EXPECT_EQ(json.out, "{\"files\":[{\"name\":\"packed\",\"format\":\"Yaz0\",\"streams\":1,"
                      "\"compressed\":" + std::to_string(packed.out.size()) +
                      ",\"uncompressed\":20000,\"saved\":\"" + ratio +
                      "\"}],\"totals\":{\"files\":1,\"compressed\":" +
                      std::to_string(packed.out.size()) + ",\"uncompressed\":20000,\"saved\":\"" +
                      ratio + "\"}}\n");
}

// A stream cut at any length is refused: status 1, a message, and no output
// file (nor a temporary one) left behind.
TEST(Kelp, DamagedStreamAtEveryCutLength) {
  TempDir tmp;
  const std::string input = Some(400, 6);
  const std::string stream = KelpressFile(input);
  const size_t end = yaz0ref::Compress(yaz0ref::FromString(input)).size();
  for (size_t cut = 0; cut < end; cut += kWindows ? 7 : 1) {
    ASSERT_TRUE(testproc::WriteFile(tmp / "s.yaz0", stream.substr(0, cut)));
    const testproc::Result run = Kelp(tmp, {"-d", "s.yaz0"});
    EXPECT_EQ(run.status, 1) << cut;
    EXPECT_NE(run.err.find("s.yaz0: "), std::string::npos) << run.err;
    EXPECT_EQ(ListTree(tmp.path()), std::vector<std::string>{"s.yaz0"}) << cut;
  }
}

// Many files at once: each stream is what one core makes alone.
TEST(Kelp, ManyFilesInParallelGiveTheSameStreams) {
  TempDir tmp;
  std::vector<std::string> names;
  for (unsigned i = 0; i < 6; ++i) {
    names.push_back("f" + std::to_string(i));
    ASSERT_TRUE(testproc::WriteFile(tmp / names.back(), Some(30000 + 5000 * i, 10 + i)));
  }
  std::vector<std::string> args = {"-T", "3", "-v"};
  args.insert(args.end(), names.begin(), names.end());
  const testproc::Result run = Kelp(tmp, args);
  EXPECT_EQ(run.status, 0) << run.err;
  size_t at = 0;
  for (const std::string& name : names) {  // reported in input order
    at = run.err.find(name + ":\t", at);
    EXPECT_NE(at, std::string::npos) << run.err;
    EXPECT_EQ(ReadFile(tmp / (name + ".yaz0")), KelpressFile(ReadFile(tmp / name)));
  }
}

TEST(Kelp, BestIsSmallerAndDecodesBack) {
  TempDir tmp;
  std::string input;
  for (int i = 0; i < 400; ++i) input += "abcd" + std::string(i % 7, 'x') + "abcdefgh";
  ASSERT_TRUE(testproc::WriteFile(tmp / "in", input));
  ASSERT_EQ(Kelp(tmp, {"--best", "-o", "best.yaz0", "in"}).status, 0);
  ASSERT_EQ(Kelp(tmp, {"-o", "greedy.yaz0", "in"}).status, 0);
  EXPECT_LT(ReadFile(tmp / "best.yaz0").size(), ReadFile(tmp / "greedy.yaz0").size());
  const testproc::Result back = Kelp(tmp, {"-dc", "best.yaz0"});
  EXPECT_EQ(back.status, 0);
  EXPECT_EQ(back.out, input);
}

// Every size from 0 to 3000 bytes through real files and back: the padding
// after a stream is never taken for data, and an empty file comes back
// empty.
TEST(Kelp, RoundTripsEverySizeUpTo3000ThroughFiles) {
  TempDir tmp;
  ASSERT_EQ(mkdir((tmp / "in").c_str(), 0777), 0);
  std::vector<std::string> names;
  for (size_t size = 0; size <= 3000; ++size) {
    names.push_back("in/f" + std::to_string(size));
    ASSERT_TRUE(testproc::WriteFile(tmp / names.back(), Some(size, static_cast<unsigned>(size))));
  }
  // In runs of 500 files: a Windows command line holds 32767 characters.
  const auto in_runs = [&](const std::vector<std::string>& options, const std::string& suffix) {
    for (size_t first = 0; first < names.size(); first += 500) {
      std::vector<std::string> args = options;
      for (size_t i = first; i < std::min(names.size(), first + 500); ++i) {
        args.push_back(names[i] + suffix);
      }
      const testproc::Result run = Kelp(tmp, args);
      ASSERT_EQ(run.status, 0) << run.err;
    }
  };
  in_runs({}, "");
  for (const std::string& name : names) {
    ASSERT_EQ(rename((tmp / name).c_str(), (tmp / (name + ".orig")).c_str()), 0);
  }
  in_runs({"-d"}, ".yaz0");
  for (const std::string& name : names) {
    ASSERT_EQ(ReadFile(tmp / name), ReadFile(tmp / (name + ".orig"))) << name;
  }
  EXPECT_EQ(ReadFile(tmp / "in/f0"), "");
  EXPECT_TRUE(testproc::Exists(tmp / "in/f0"));
}

// Edge cases of names and streams that each need their own setup.
TEST(Kelp, NamesAndStreamsAtTheEdges) {
  TempDir tmp;
  const std::string big_a = Some(70000, 21), big_b = Some(90000, 22);
  ASSERT_TRUE(testproc::WriteFile(tmp / "a", big_a));
  ASSERT_TRUE(testproc::WriteFile(tmp / "b", big_b));
  // -c a b: each file's stream whole, one after the other.
  testproc::Result run = Kelp(tmp, {"-c", "a", "b"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, KelpressFile(big_a) + KelpressFile(big_b));
  // A file named only by the suffix leaves no name to decompress to.
  ASSERT_TRUE(testproc::WriteFile(tmp / ".yaz0", KelpressFile("x")));
  run = Kelp(tmp, {"-d", ".yaz0"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("no name is left"), std::string::npos) << run.err;
  // -l from standard input counts the header in the stored size.
  ASSERT_TRUE(testproc::WriteFile(tmp / "packed", KelpressFile("abcabcabcabc")));
  testproc::Options from_stdin;
  from_stdin.stdin_path = tmp / "packed";
  run = Kelp(tmp, {"-l"}, from_stdin);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("          32             12"), std::string::npos) << run.out;
}

// Two inputs whose results take one name: the later one is refused before
// anything starts (status 1), the earlier one's file is written, with any
// number of threads.
TEST(Kelp, TwoInputsForOneOutputRefuseTheLater) {
  for (const char* threads : {"1", "2"}) {
    SCOPED_TRACE(threads);
    TempDir tmp;
    ASSERT_TRUE(testproc::WriteFile(tmp / "a.bin.yaz0", KelpressFile("first")));
    ASSERT_TRUE(testproc::WriteFile(tmp / "a.szs", KelpressFile("second, no archive")));
    const testproc::Result run = Kelp(tmp, {"-T", threads, "-d", "a.bin.yaz0", "a.szs"});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("a.szs: its output a.bin is also that of a.bin.yaz0"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(ReadFile(tmp / "a.bin"), "first");
    EXPECT_EQ(ListTree(tmp.path()), (std::vector<std::string>{"a.bin", "a.bin.yaz0", "a.szs"}));
  }
  // The name a .szs gives follows its content, and so does the clash.
  TempDir tmp;
  ASSERT_TRUE(testproc::WriteFile(tmp / "b.bin.yaz0", KelpressFile("first")));
  ASSERT_TRUE(testproc::WriteFile(tmp / "b.sarc.yaz0", KelpressFile("SARC first")));
  ASSERT_TRUE(testproc::WriteFile(tmp / "b.szs", KelpressFile("SARCSARC archive")));
  testproc::Result run = Kelp(tmp, {"-d", "b.bin.yaz0", "b.szs"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(ReadFile(tmp / "b.sarc"), "SARCSARC archive");
  ASSERT_EQ(unlink((tmp / "b.sarc").c_str()), 0);
  run = Kelp(tmp, {"-d", "b.sarc.yaz0", "b.szs"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(ReadFile(tmp / "b.sarc"), "SARC first");
  // Another spelling of the same output is the same output, with -f too.
  ASSERT_TRUE(testproc::WriteFile(tmp / "c.yaz0", KelpressFile("first")));
  ASSERT_TRUE(testproc::WriteFile(tmp / "c.yay0", ReadFile(tmp / "c.yaz0")));
  run = Kelp(tmp, {"-d", "-f", "-T", "2", "c.yaz0", "./c.yay0"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("./c.yay0: its output ./c is also that of c.yaz0"), std::string::npos)
      << run.err;
}

// Names are shown with control bytes escaped, in -v, -l and errors alike.
TEST(Kelp, NamesAreShownEscaped) {
  if (kWindows) GTEST_SKIP() << "control characters cannot be in Windows names";
  TempDir tmp;
  const std::string name = "x\x1b[31m\x07\ny";
  ASSERT_TRUE(testproc::WriteFile(tmp / name, "data data data"));
  testproc::Result run = Kelp(tmp, {"-v", name});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.err.find("x\\x1b[31m\\x07\\x0ay:\t"), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find('\x1b'), std::string::npos);
  run = Kelp(tmp, {"-l", name + ".yaz0"});
  EXPECT_NE(run.out.find("x\\x1b[31m\\x07\\x0ay.yaz0\n"), std::string::npos) << run.out;
  run = Kelp(tmp, {"-t", name});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err.find('\x07'), std::string::npos) << run.err;
  EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1);
}

// Where standard output is the output, a closed one is a failure: status
// 1 and one line on standard error, never a silent success.
TEST(Kelp, ClosedStandardOutputFails) {
  if (kWindows) GTEST_SKIP() << "a closed descriptor is a POSIX notion";
  TempDir tmp;
  ASSERT_TRUE(testproc::WriteFile(tmp / "a", Some(5000, 30)));
  ASSERT_TRUE(testproc::WriteFile(tmp / "a.yaz0", KelpressFile(Some(5000, 30))));
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"-c", "a"}, {"-dc", "a.yaz0"}, {"-l", "a.yaz0"}, {"-h"}}) {
    SCOPED_TRACE(args[0]);
    const testproc::Result run =
        testproc::Run(testproc::ToolPath("KELP_EXE", KELP_PATH), args, tmp.path(),
                      testproc::Stdout::kClosed);
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.err.find("standard output"), std::string::npos) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
  }
  // A full disk is said with its cause, taken where the write failed.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"-c", "a"}, {"-dc", "a.yaz0"}, {"-l", "a.yaz0"}}) {
    SCOPED_TRACE(args[0]);
    testproc::Options full;
    full.stdout_path = "/dev/full";
    const testproc::Result run =
        testproc::Run(testproc::ToolPath("KELP_EXE", KELP_PATH), args, tmp.path(), full);
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.err.find("No space left on device"), std::string::npos) << run.err;
  }
  // Writing files does not need standard output.
  const testproc::Result run = testproc::Run(testproc::ToolPath("KELP_EXE", KELP_PATH),
                                             {"-f", "a"}, tmp.path(), testproc::Stdout::kClosed);
  EXPECT_EQ(run.status, 0) << run.err;
  // A reader that has gone (kelp -c big | head) ends kelp quietly, as the
  // signal does, leaving nothing behind.
  const std::vector<std::string> before = ListTree(tmp.path());
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"-c", "a"}, {"-dc", "a.yaz0"}, {"-l", "a.yaz0"}}) {
    SCOPED_TRACE(args[0]);
    const testproc::Result gone = testproc::Run(testproc::ToolPath("KELP_EXE", KELP_PATH), args,
                                                tmp.path(), testproc::Stdout::kGonePipe);
    EXPECT_EQ(gone.signal, SIGPIPE) << gone.status << " " << gone.err;
    EXPECT_EQ(gone.err, "");
    EXPECT_EQ(ListTree(tmp.path()), before);
  }
}

// A file-size limit fails the write (status 1, the cause said) instead of
// killing kelp with a temporary file left behind.
TEST(Kelp, FileSizeLimitIsAFailureNotADeath) {
  if (kWindows) GTEST_SKIP() << "file-size limits are a POSIX feature";
  TempDir tmp;
  ASSERT_TRUE(testproc::WriteFile(tmp / "a.yaz0", KelpressFile(std::string(200000, 'z'))));
  testproc::Options options;
  options.max_file_size = 50000;
  const testproc::Result run = Kelp(tmp, {"-d", "a.yaz0"}, options);
  EXPECT_EQ(run.signal, 0);
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("too large"), std::string::npos) << run.err;
  EXPECT_EQ(ListTree(tmp.path()), std::vector<std::string>{"a.yaz0"});
}

// What a gzip or zstd user expects of the options that name, keep and
// remove files, each from a fresh directory holding "a" (plain, mode 0640,
// dated 2001), "p.arc" and "q.sarc".
TEST(Kelp, NamesSuffixesAndRemoval) {
  const std::string a = Some(3000, 40);
  struct Case {
    std::vector<std::string> args;
    int status;
    std::vector<std::string> tree;
  };
  const Case cases[] = {
      {{"a"}, 0, {"a", "a.yaz0", "p.arc", "q.sarc"}},
      {{"--rm", "a"}, 0, {"a.yaz0", "p.arc", "q.sarc"}},
      {{"--rm", "-c", "a"}, 0, {"a", "p.arc", "q.sarc"}},  // standard output: kept
      {{"-S", ".lz", "a"}, 0, {"a", "a.lz", "p.arc", "q.sarc"}},
      {{"--suffix", ".lz", "a"}, 0, {"a", "a.lz", "p.arc", "q.sarc"}},
      {{"--suffix=.lz", "a"}, 0, {"a", "a.lz", "p.arc", "q.sarc"}},
      {{"--threads", "2", "a"}, 0, {"a", "a.yaz0", "p.arc", "q.sarc"}},
      {{"p.arc", "q.sarc"}, 0, {"a", "p.arc", "p.szs", "q.sarc", "q.szs"}},
      {{"-S", ".x", "p.arc"}, 0, {"a", "p.arc", "p.arc.x", "q.sarc"}},
      {{"--suffix"}, 1, {"a", "p.arc", "q.sarc"}},
      {{"-S", "a/b", "a"}, 1, {"a", "p.arc", "q.sarc"}},
      {{"--rm=1", "a"}, 1, {"a", "p.arc", "q.sarc"}},
      {{"--rm", "-f", "-o", "a", "a"}, 0, {"a", "p.arc", "q.sarc"}},  // the output stays
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Joined(c.args));
    TempDir tmp;
    ASSERT_TRUE(testproc::WriteFile(tmp / "a", a));
    ASSERT_TRUE(testproc::WriteFile(tmp / "p.arc", "U8 archive"));
    ASSERT_TRUE(testproc::WriteFile(tmp / "q.sarc", "SARC archive"));
    const testproc::Result run = Kelp(tmp, c.args);
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_EQ(ListTree(tmp.path()), c.tree);
  }
  // Decompressing: the suffix given is recognised, and with --rm only a
  // written output removes its source.
  TempDir tmp;
  ASSERT_TRUE(testproc::WriteFile(tmp / "a.lz", KelpressFile(a)));
  ASSERT_TRUE(testproc::WriteFile(tmp / "b.yaz0", KelpressFile("bee")));
  ASSERT_TRUE(testproc::WriteFile(tmp / "b", "in the way"));
  testproc::Result run = Kelp(tmp, {"-d", "--rm", "-S", ".lz", "a.lz", "b.yaz0"});
  EXPECT_EQ(run.status, 1);  // b exists
  EXPECT_EQ(ListTree(tmp.path()), (std::vector<std::string>{"a", "b", "b.yaz0"}));
  EXPECT_EQ(ReadFile(tmp / "a"), a);
}

// The source's permission bits and times go to its output, both ways.
TEST(Kelp, ModeAndTimesAreCarried) {
  if (kWindows) GTEST_SKIP() << "permission bits are POSIX ones";
  TempDir tmp;
  ASSERT_TRUE(testproc::WriteFile(tmp / "a", Some(5000, 41)));
  ASSERT_EQ(chmod((tmp / "a").c_str(), 0640), 0);
  const struct timespec times[2] = {{978307200, 5}, {978393600, 123456789}};  // 2001
  ASSERT_EQ(utimensat(AT_FDCWD, (tmp / "a").c_str(), times, 0), 0);
  ASSERT_EQ(Kelp(tmp, {"a"}).status, 0);
  ASSERT_EQ(rename((tmp / "a").c_str(), (tmp / "orig").c_str()), 0);
  for (const char* name : {"a.yaz0", "a"}) {
    if (std::string(name) == "a") {
      ASSERT_EQ(Kelp(tmp, {"-d", "a.yaz0"}).status, 0);
    }
    struct stat info;
    ASSERT_EQ(stat((tmp / name).c_str(), &info), 0) << name;
    EXPECT_EQ(info.st_mode & 07777, 0640u) << name;
    EXPECT_EQ(info.st_mtim.tv_sec, 978393600) << name;
    EXPECT_EQ(info.st_mtim.tv_nsec, 123456789) << name;
  }
}

// -r walks directories: regular files only, links never followed; with -d
// the compressed files in them.
TEST(Kelp, RecursiveWalksDirectoriesWithoutLinks) {
  if (kWindows) GTEST_SKIP() << "links made by the test are POSIX ones";
  TempDir tmp;
  ASSERT_EQ(mkdir((tmp / "d").c_str(), 0777), 0);
  ASSERT_EQ(mkdir((tmp / "d/sub").c_str(), 0777), 0);
  ASSERT_EQ(mkdir((tmp / "outside").c_str(), 0777), 0);
  ASSERT_TRUE(testproc::WriteFile(tmp / "d/one", Some(2000, 42)));
  ASSERT_TRUE(testproc::WriteFile(tmp / "d/sub/two", Some(3000, 43)));
  ASSERT_TRUE(testproc::WriteFile(tmp / "outside/secret", "secret"));
  ASSERT_TRUE(testproc::WriteFile(tmp / "d/done.yaz0", KelpressFile("packed before")));
  ASSERT_EQ(symlink("../outside/secret", (tmp / "d/link").c_str()), 0);
  ASSERT_EQ(symlink("../outside", (tmp / "d/dirlink").c_str()), 0);
  testproc::Result run = Kelp(tmp, {"-r", "--rm", "d"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(ListTree(tmp / "d"), (std::vector<std::string>{"dirlink", "done.yaz0", "link",
                                                           "one.yaz0", "sub/", "sub/two.yaz0"}));
  EXPECT_EQ(ListTree(tmp / "outside"), std::vector<std::string>{"secret"});
  // -d takes every compressed suffix, Yay0's among them.
  ASSERT_TRUE(testproc::WriteFile(tmp / "d/sub/three.szp", ReadFile(tmp / "d/one.yaz0")));
  run = Kelp(tmp, {"-r", "-d", "--rm", "d/"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(ListTree(tmp / "d"), (std::vector<std::string>{"dirlink", "done", "link", "one",
                                                           "sub/", "sub/three.bin", "sub/two"}));
  EXPECT_EQ(ReadFile(tmp / "d/sub/two"), Some(3000, 43));
  // Without -r a directory is still refused.
  run = Kelp(tmp, {"d"});
  EXPECT_EQ(run.status, 1);
  // A link named with --rm is refused (its name would go, its content
  // come from elsewhere); without --rm it is read through.
  run = Kelp(tmp, {"--rm", "d/link"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("is a symbolic link"), std::string::npos) << run.err;
  EXPECT_TRUE(testproc::Exists(tmp / "d/link"));
  EXPECT_FALSE(testproc::Exists(tmp / "d/link.yaz0"));
  EXPECT_EQ(Kelp(tmp, {"d/link"}).status, 0);
  EXPECT_EQ(ReadFile(tmp / "outside/secret"), "secret");
}

// A directory swapped for a link after -r read the tree is not followed:
// each file is opened, and its output made, from its directory entered
// again by name, so nothing outside the tree is read, written or removed.
TEST(Kelp, RecursiveRunRefusesADirectorySwappedForALink) {
  if (kWindows) GTEST_SKIP() << "links made by the test are POSIX ones";
  const std::string big = Some(6 << 20, 49);
  // What takes the place of what the walk saw, while the first file is
  // worked on.
  enum class Swap { kDirectoryForLink, kFileForLink, kDirectoryForAnother };
  struct Case {
    std::vector<std::string> args;
    std::string first, second;  // the file that takes time, the one swapped away
    Swap swap;
  };
  const Case cases[] = {
      {{"-r", "--rm", "-T", "1", "d"}, "a", "b", Swap::kDirectoryForLink},
      {{"-r", "-d", "--rm", "-T", "1", "d"}, "a.szs", "b.yaz0", Swap::kDirectoryForLink},
      {{"-r", "--rm", "-T", "1", "d"}, "a", "sub/b", Swap::kFileForLink},
      {{"-r", "--rm", "-T", "1", "d"}, "a", "b", Swap::kDirectoryForAnother},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Joined(c.args) + std::to_string(static_cast<int>(c.swap)));
    TempDir tmp;
    ASSERT_EQ(mkdir((tmp / "d").c_str(), 0777), 0);
    ASSERT_EQ(mkdir((tmp / "d/sub").c_str(), 0777), 0);
    ASSERT_EQ(mkdir((tmp / "outside").c_str(), 0777), 0);
    ASSERT_EQ(mkdir((tmp / "d/sub/sub").c_str(), 0777), 0);
    ASSERT_EQ(mkdir((tmp / "outside/sub").c_str(), 0777), 0);
    const bool decoding = c.first != "a";
    // The first file takes a while (6 MiB to compress, 143 MB to write),
    // so the swap lands after the walk and before the second file.
    ASSERT_TRUE(testproc::WriteFile(tmp / ("d/" + c.first),
                                    decoding ? Text(yaz0ref::RunStream({0}, 1 << 19)) : big));
    ASSERT_TRUE(testproc::WriteFile(tmp / ("d/sub/" + c.second),
                                    decoding ? KelpressFile("mine") : "mine"));
    const std::string planted = decoding ? KelpressFile("planted") : "planted";
    ASSERT_TRUE(testproc::WriteFile(tmp / ("outside/" + c.second), planted));
    testproc::Options swap;
    swap.act_when = decoding ? "d/a.bin." : "d/a.yaz0.";  // a temporary output
    swap.act = [&] {
      if (c.swap == Swap::kFileForLink) {
        rename((tmp / "d/sub/sub/b").c_str(), (tmp / "d/sub/b_old").c_str());
        symlink("../../../outside/sub/b", (tmp / "d/sub/sub/b").c_str());
        return;
      }
      rename((tmp / "d/sub").c_str(), (tmp / "d/sub_old").c_str());
      if (c.swap == Swap::kDirectoryForLink) {
        symlink("../outside", (tmp / "d/sub").c_str());
      } else {
        // Another directory holding the very file (a hard link to it): only
        // the directory is not the one walked.
        unlink((tmp / ("outside/" + c.second)).c_str());
        link((tmp / ("d/sub_old/" + c.second)).c_str(), (tmp / ("outside/" + c.second)).c_str());
        rename((tmp / "outside").c_str(), (tmp / "d/sub").c_str());
      }
    };
    const testproc::Result run = Kelp(tmp, c.args, swap);
    EXPECT_EQ(run.status, 1) << run.err;
    const bool moved = c.swap == Swap::kDirectoryForAnother;
    EXPECT_NE(run.err.find(moved ? "replaced" : "symbolic link"), std::string::npos) << run.err;
    // What stands in the walked file's place is neither read, written
    // beside nor removed.
    const std::string planted_at = (moved ? "d/sub/" : "outside/") + c.second;
    EXPECT_EQ(ReadFile(tmp / planted_at), moved ? "mine" : planted);
    EXPECT_FALSE(testproc::Exists(tmp / (planted_at + ".yaz0")));
    if (c.swap != Swap::kFileForLink) {
      EXPECT_TRUE(testproc::Exists(tmp / ("d/sub_old/" + c.second)));
    }
  }
}

// Streams one after another decode in turn, as gzip's members do: -c of
// several files gives one file that decodes to them all; zero padding after
// the last is fine; other bytes there are a warning (status 2) after the
// data is written.
TEST(Kelp, ConcatenatedStreams) {
  TempDir tmp;
  const std::string a = Some(70000, 44), b = Some(5000, 45);
  ASSERT_TRUE(testproc::WriteFile(tmp / "a", a));
  ASSERT_TRUE(testproc::WriteFile(tmp / "b", b));
  testproc::Options to_file;
  to_file.stdout_path = tmp / "ab.yaz0";
  ASSERT_EQ(Kelp(tmp, {"-c", "a", "b"}, to_file).status, 0);
  testproc::Result run = Kelp(tmp, {"-dc", "ab.yaz0"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(run.out == a + b);
  EXPECT_EQ(Kelp(tmp, {"-t", "ab.yaz0"}).status, 0);

  ASSERT_TRUE(testproc::WriteFile(tmp / "padded.yaz0", ReadFile(tmp / "ab.yaz0") +
                                                           std::string(40, '\0')));
  run = Kelp(tmp, {"-d", "padded.yaz0"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(ReadFile(tmp / "padded") == a + b);

  ASSERT_TRUE(testproc::WriteFile(tmp / "junk.yaz0", ReadFile(tmp / "ab.yaz0") + "junk at the end"));
  run = Kelp(tmp, {"-d", "junk.yaz0"});
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.err.find("neither a stream nor zero padding"), std::string::npos) << run.err;
  EXPECT_TRUE(ReadFile(tmp / "junk") == a + b);
  // --rm keeps a source whose end was not taken.
  ASSERT_EQ(rename((tmp / "junk.yaz0").c_str(), (tmp / "kept.yaz0").c_str()), 0);
  run = Kelp(tmp, {"-d", "--rm", "kept.yaz0"});
  EXPECT_EQ(run.status, 2);
  EXPECT_TRUE(testproc::Exists(tmp / "kept.yaz0"));
  EXPECT_NE(run.err.find("not removed"), std::string::npos) << run.err;
  ASSERT_EQ(rename((tmp / "kept.yaz0").c_str(), (tmp / "junk.yaz0").c_str()), 0);
  testproc::Options from_stdin;
  from_stdin.stdin_path = tmp / "junk.yaz0";
  run = Kelp(tmp, {"-d"}, from_stdin);
  EXPECT_EQ(run.status, 2);
  EXPECT_TRUE(run.out == a + b);

  // Streams without padding between them, several in one read.
  std::string unpadded;
  for (const std::string& part : {std::string("first"), Some(300, 48), std::string("x"), b}) {
    const yaz0ref::Bytes stream = yaz0ref::Compress(yaz0ref::FromString(part));
    unpadded.append(stream.begin(), stream.end());
  }
  ASSERT_TRUE(testproc::WriteFile(tmp / "tight.yaz0", unpadded));
  run = Kelp(tmp, {"-dc", "tight.yaz0"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(run.out == "first" + Some(300, 48) + "x" + b);

  // A second stream that is damaged fails the file, naming the stream.
  ASSERT_TRUE(testproc::WriteFile(tmp / "bad.yaz0", KelpressFile(b) + KelpressFile(a).substr(0, 100)));
  run = Kelp(tmp, {"-t", "bad.yaz0"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("stream 2: "), std::string::npos) << run.err;
}

// -l gives a totals row for more than one file, and -l, -v and -d -v
// compute the share saved the same way.
TEST(Kelp, ListTotalsAndRatios) {
  TempDir tmp;
  ASSERT_TRUE(testproc::WriteFile(tmp / "a", Some(20000, 46)));
  ASSERT_TRUE(testproc::WriteFile(tmp / "b", Some(30000, 47)));
  testproc::Result run = Kelp(tmp, {"-v", "a", "b"});
  ASSERT_EQ(run.status, 0) << run.err;
  const size_t a_tab = run.err.find("a:\t");
  ASSERT_NE(a_tab, std::string::npos) << run.err;
  const std::string a_ratio = run.err.substr(a_tab + 3, run.err.find(' ', a_tab) - a_tab - 3);
  const uint64_t a_stored = ReadFile(tmp / "a.yaz0").size();
  const uint64_t b_stored = ReadFile(tmp / "b.yaz0").size();
  const testproc::Result listed = Kelp(tmp, {"-l", "a.yaz0", "b.yaz0"});
  EXPECT_EQ(listed.status, 0);
  char totals[96];
  snprintf(totals, sizeof totals, "%12llu %14d", static_cast<unsigned long long>(a_stored + b_stored),
           50000);
  EXPECT_NE(listed.out.find(std::string(totals)), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("(totals)"), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find(a_ratio + "  Yaz0      a.yaz0"), std::string::npos) << a_ratio << listed.out;
  EXPECT_EQ(Kelp(tmp, {"-l", "a.yaz0"}).out.find("(totals)"), std::string::npos);
  ASSERT_EQ(rename((tmp / "a").c_str(), (tmp / "a.orig").c_str()), 0);
  run = Kelp(tmp, {"-d", "-v", "a.yaz0"});
  EXPECT_NE(run.err.find("a.yaz0:\t" + a_ratio + " "), std::string::npos) << run.err;
}

// Compressed data is not taken from a terminal; on a terminal, a run of
// many files shows one progress line for the whole run.
TEST(Kelp, Terminals) {
  if (kWindows) GTEST_SKIP() << "pseudo-terminals are POSIX ones";
  TempDir tmp;
  for (const char* mode : {"-d", "-t", "-l"}) {
    testproc::Options options;
    options.terminal_stdin = true;
    const testproc::Result run = Kelp(tmp, {mode}, options);
    EXPECT_EQ(run.status, 1) << mode;
    EXPECT_NE(run.err.find("compressed data not read from a terminal"), std::string::npos)
        << run.err;
  }
  // Input typed at a terminal ends with one Ctrl-D at the start of a line.
  testproc::Options typing;
  typing.terminal_stdin = true;
  typing.typed = "abc\n\x04";
  typing.stdout_path = tmp / "typed.yaz0";
  testproc::Result typed = Kelp(tmp, {"-c"}, typing);
  EXPECT_EQ(typed.status, 0) << typed.err;
  EXPECT_EQ(ReadFile(tmp / "typed.yaz0"), KelpressFile("abc\n"));
  // With -f compressed data is read from a terminal: a stream typed there
  // (five literals: no byte the terminal takes for a control), sent with
  // Ctrl-D, then Ctrl-D at the start of a line.
  testproc::Options typing_stream;
  typing_stream.terminal_stdin = true;
  typing_stream.typed = std::string("Yaz0\0\0\0\x05\0\0\0\0\0\0\0\0\xf8" "abcde\x04\x04", 24);
  const testproc::Result forced = Kelp(tmp, {"-d", "-f"}, typing_stream);
  EXPECT_EQ(forced.status, 0) << forced.err;
  EXPECT_EQ(forced.out, "abcde");
  // Nor is compressed data written to one.
  ASSERT_TRUE(testproc::WriteFile(tmp / "plain", "plain text"));
  testproc::Options to_terminal;
  to_terminal.terminal_stdout = true;
  testproc::Result refused = Kelp(tmp, {"-c", "plain"}, to_terminal);
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("not written to a terminal"), std::string::npos) << refused.err;
  EXPECT_EQ(refused.out, "");
  refused = Kelp(tmp, {"-dc", "plain"}, to_terminal);  // decompressed data may go there
  EXPECT_EQ(refused.status, 1);                        // (this is no stream, though)
  EXPECT_EQ(refused.err.find("terminal"), std::string::npos) << refused.err;

  std::vector<std::string> args = {"-T2"};
  for (int i = 0; i < 12; ++i) {
    args.push_back("f" + std::to_string(i));
    ASSERT_TRUE(testproc::WriteFile(tmp / args.back(), Some(262144, 50 + i)));
  }
  testproc::Options options;
  options.terminal_stderr = true;
  const testproc::Result run = Kelp(tmp, args, options);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.err.find("\rkelp: 1/12 files, 0.2 MiB of 3.0 MiB (8%)"), std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("\rkelp: 12/12 files, 3.0 MiB of 3.0 MiB (100%)"), std::string::npos)
      << run.err;
  EXPECT_EQ(run.err.find("kelp: f"), std::string::npos) << "a bar of its own per file";
  // The line is cleared at the end.
  EXPECT_EQ(run.err.substr(run.err.size() - 1), "\r");
}

// On Windows the program expands wildcards itself (no shell does), names
// outside the ANSI code page included; quoted, they stay as they are.
TEST(Kelp, WindowsWildcards) {
  if (!kWindows) GTEST_SKIP() << "POSIX shells expand wildcards before a program starts";
  TempDir tmp;
  const std::string kana = "\xE3\x82\xB2\xE3\x83\xBC\xE3\x83\xA0";  // "game" in katakana
  ASSERT_TRUE(testproc::WriteFile(tmp / "a.yaz0", KelpressFile("first")));
  ASSERT_TRUE(testproc::WriteFile(tmp / (kana + ".yaz0"), KelpressFile("second")));
  ASSERT_TRUE(testproc::WriteFile(tmp / "c.yaz0x", "not taken"));
  testproc::Result run = Kelp(tmp, {"-d", "*.yaz0"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(ReadFile(tmp / "a"), "first");
  EXPECT_EQ(ReadFile(tmp / kana), "second");
  run = Kelp(tmp, {"-t", "no match *.none"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("no match *.none"), std::string::npos) << run.err;
}

// --format=yay0 writes Yay0 (X.arc gives X.szp); -d, -t and -l tell Yay0
// from Yaz0 by content, whatever the name.
TEST(Kelp, Yay0) {
  TempDir tmp;
  const std::string a = Some(70000, 60);
  const std::string sarc = "SARC" + Some(3000, 61);
  ASSERT_TRUE(testproc::WriteFile(tmp / "a", a));
  ASSERT_TRUE(testproc::WriteFile(tmp / "p.arc", sarc));
  testproc::Result run = Kelp(tmp, {"--format=yay0", "a", "p.arc"});
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string packed = ReadFile(tmp / "a.yay0");
  EXPECT_EQ(packed.substr(0, 4), "Yay0");
  EXPECT_EQ(packed.size() % 16, 0u);
  EXPECT_LT(packed.size(), a.size());
  EXPECT_TRUE(testproc::Exists(tmp / "p.szp"));
  run = Kelp(tmp, {"-dc", "a.yay0"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(run.out == a);
  // By content, whatever the name: a .szs holding Yay0 is named by what it
  // holds; from standard input as well.
  ASSERT_EQ(rename((tmp / "p.szp").c_str(), (tmp / "q.szs").c_str()), 0);
  run = Kelp(tmp, {"-d", "q.szs"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(ReadFile(tmp / "q.sarc") == sarc);
  testproc::Options from_stdin;
  from_stdin.stdin_path = tmp / "a.yay0";
  run = Kelp(tmp, {"-d"}, from_stdin);
  EXPECT_TRUE(run.out == a);
  EXPECT_EQ(Kelp(tmp, {"-t", "a.yay0", "q.szs"}).status, 0);
  run = Kelp(tmp, {"-l", "a.yay0"});
  EXPECT_NE(run.out.find(" 70000 "), std::string::npos) << run.out;
  // A damaged one is refused, leaving nothing.
  ASSERT_TRUE(testproc::WriteFile(tmp / "cut.yay0", packed.substr(0, packed.size() / 2)));
  run = Kelp(tmp, {"-d", "cut.yay0"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("lies past the end"), std::string::npos) << run.err;
  EXPECT_FALSE(testproc::Exists(tmp / "cut"));
  // --best: the smallest Yay0 stream, never longer than the greedy one.
  run = Kelp(tmp, {"--best", "--format", "yay0", "-o", "best.yay0", "a"});
  EXPECT_EQ(run.status, 0) << run.err;
  const std::string best = ReadFile(tmp / "best.yay0");
  EXPECT_EQ(best.substr(0, 4), "Yay0");
  EXPECT_LE(best.size(), packed.size());
  run = Kelp(tmp, {"-dc", "best.yay0"});
  EXPECT_TRUE(run.out == a);
}

// Streams one after another, Yay0 among them: each ends where the furthest
// of its three areas ends, and the next is taken after it as after a Yaz0
// stream (padding skipped, anything else warned about). -d, -t and -l see
// every stream; --rm keeps a source whose end was not taken.
TEST(Kelp, ConcatenatedYay0Streams) {
  TempDir tmp;
  const std::string a = Some(40000, 62), b = Some(9000, 63);
  ASSERT_TRUE(testproc::WriteFile(tmp / "a", a));
  ASSERT_TRUE(testproc::WriteFile(tmp / "b", b));
  testproc::Options to_file;
  to_file.stdout_path = tmp / "ab.yay0";
  ASSERT_EQ(Kelp(tmp, {"-c", "--format=yay0", "a", "b"}, to_file).status, 0);
  const std::string yay0_ab = ReadFile(tmp / "ab.yay0");
  const std::string yaz0_a = KelpressFile(a);
  const std::string yay0_b = yay0_ab.substr(yay0_ab.find("Yay0", 4));
  struct Case {
    std::string name, content;
    int status;  // of -d and -t
  };
  const Case cases[] = {
      {"ab.yay0", yay0_ab, 0},
      {"mixed.yay0", yaz0_a + yay0_b, 0},
      {"back.yay0", yay0_b + yaz0_a, 0},
      {"junk.yay0", yay0_ab + "junk", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(testproc::WriteFile(tmp / c.name, c.content));
    const std::string expected = c.name == "back.yay0" ? b + a : a + b;
    testproc::Result run = Kelp(tmp, {"-dc", c.name});
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_TRUE(run.out == expected) << run.out.size();
    testproc::Options from_stdin;
    from_stdin.stdin_path = tmp / c.name;
    run = Kelp(tmp, {"-d"}, from_stdin);
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_TRUE(run.out == expected) << run.out.size();
    EXPECT_EQ(Kelp(tmp, {"-t", c.name}).status, c.status);
    run = Kelp(tmp, {"-l", c.name});
    EXPECT_NE(run.out.find(" 49000 "), std::string::npos) << run.out;
    // --rm removes the source only when everything in it was taken.
    run = Kelp(tmp, {"-d", "-f", "--rm", "-o", "out", c.name});
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_EQ(testproc::Exists(tmp / c.name), c.status != 0);
    EXPECT_TRUE(ReadFile(tmp / "out") == expected);
  }
  // A second Yay0 stream that is cut short fails the file, naming it.
  ASSERT_TRUE(testproc::WriteFile(tmp / "cut.yay0", yaz0_a + yay0_b.substr(0, 40)));
  const testproc::Result run = Kelp(tmp, {"-t", "cut.yay0"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("stream 2: "), std::string::npos) << run.err;
}

}  // namespace
