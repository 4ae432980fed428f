// Runs the built kelp as a process: files, names, options, standard
// streams, failures, and the streams against kelpress's and the decoder.
#include <gtest/gtest.h>
#include <sys/stat.h>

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

// Used only to choose the step of the cut-length loop in DamagedStreamAtEveryCutLength: 7 on
// Windows builds, 1 elsewhere.
const bool kWindows = testproc::TestingWindowsBuild();

// Runs the built kelp in |dir|; |options| can redirect standard input from a file, as
// StandardInputToStandardOutput does.
testproc::Result Kelp(const TempDir& dir, const std::vector<std::string>& args,
                      const testproc::Options& options = {}) {
  return testproc::Run(testproc::ToolPath("KELP_EXE", KELP_PATH), args, dir.path(),
                       options);
}

// std::mt19937 is fully specified, so a given seed yields the same text on every platform; the
// lines repeat words and numbers below 300, so the text compresses, and about three in four end in
// " ok". The final resize can cut the last line midway, so the result is exactly |size| bytes.
std::string Some(size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string text;
  while (text.size() < size) {
    text += "item " + std::to_string(random() % 300) + (random() % 4 ? " ok\n" : " !!\n");
  }
  text.resize(size);
  return text;
}

// What kelpress writes for |input|: the exhaustive search's stream padded
// with zeros to a multiple of 16.
std::string KelpressFile(const std::string& input) {
  const yaz0ref::Bytes stream = yaz0ref::Compress(yaz0ref::FromString(input));
  std::string file(stream.begin(), stream.end());
  // Rounds up to the next multiple of 16, for example a 37-byte stream becomes (37 + 15) / 16 * 16
  // = 48 bytes, and a length already on a multiple stays as it is.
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
  // After compressing, the source is still there unchanged.
  EXPECT_EQ(ReadFile(tmp / "data.bin"), input);  // the source is kept

  // Moving the source aside means decompressing to data.bin does not find an existing file, which
  // the option table shows is refused without -f.
  ASSERT_EQ(rename((tmp / "data.bin").c_str(), (tmp / "orig").c_str()), 0);
  // -d drops the .yaz0 suffix to name the output, and afterwards the directory holds exactly the
  // three files listed.
  run = Kelp(tmp, {"-d", "data.bin.yaz0"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(ReadFile(tmp / "data.bin"), input);
  EXPECT_EQ(ListTree(tmp.path()),
            (std::vector<std::string>{"data.bin", "data.bin.yaz0", "orig"}));
}

// The option combinations that matter, each from a fresh directory holding
// "a" (plain), "a.yaz0" (its stream) and "b.szs" (a stream of an archive).
TEST(Kelp, OptionTable) {
  const std::string a = Some(3000, 2);
  // The two archive payloads differ only in their leading bytes; the .szs rows below expect -d to
  // name the output .sarc for the first and .arc for the second, so the suffix follows the decoded
  // content.
  const std::string sarc = "SARC" + Some(500, 3);
  const std::string u8 = std::string("\x55\xAA\x38\x2D", 4) + Some(500, 4);
  struct Case {
    std::vector<std::string> args;
    int status;
    std::vector<std::string> tree;  // afterwards
    std::string out;                // standard output, when checked
    std::string file;               // a file to check...
    std::string content;            // ...and its content
  };
  const std::vector<std::string> start = {"a", "a.yaz0", "b.szs", "u.szs", "x.dat"};
  // Adds the names a case is expected to create and sorts the list so it can be compared with
  // ListTree's sorted listing; a failing case uses with({}) to require that nothing new appears.
  auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> tree = start;
    tree.insert(tree.end(), more.begin(), more.end());
    std::sort(tree.begin(), tree.end());
    return tree;
  };
  // Each row gives the arguments, the exit status, the directory afterwards and optionally
  // standard output and one file's content; an empty out or file field leaves that part unchecked.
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
      {{"-d", "x.dat"}, 1, with({}), "", "", ""},  // unknown suffix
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
  };
  for (const Case& c : cases) {
    std::string joined;
    for (const std::string& arg : c.args) joined += arg + " ";
    SCOPED_TRACE(joined);
    // A fresh directory per case keeps one case's output from deciding the next one's result, such
    // as an output file that already exists.
    TempDir tmp;
    ASSERT_TRUE(testproc::WriteFile(tmp / "a", a));
    ASSERT_TRUE(testproc::WriteFile(tmp / "a.yaz0", KelpressFile(a)));
    ASSERT_TRUE(testproc::WriteFile(tmp / "b.szs", KelpressFile(sarc)));
    ASSERT_TRUE(testproc::WriteFile(tmp / "u.szs", KelpressFile(u8)));
    ASSERT_TRUE(testproc::WriteFile(tmp / "x.dat", "not a stream at all"));
    const testproc::Result run = Kelp(tmp, c.args);
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_EQ(ListTree(tmp.path()), c.tree);
    // Any failing case must also print something to standard error.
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
  // "-" names standard input when decompressing, and the result goes to standard output when no
  // file name is given.
  const testproc::Result unpacked = Kelp(tmp, {"-d", "-"}, options);
  EXPECT_EQ(unpacked.status, 0) << unpacked.err;
  EXPECT_EQ(unpacked.out, input);
  const testproc::Result listed = Kelp(tmp, {"-l", "packed"});
  EXPECT_EQ(listed.status, 0);
  char ratio[16];
  // The ratio is the space saved as a percentage with one decimal, for example a 5000-byte stream
  // of the 20000-byte input gives 75.0%.
  snprintf(ratio, sizeof ratio, "%.1f%%", 100.0 * (1.0 - packed.out.size() / 20000.0));
  char row[96];
  // Columns are 12 and 14 wide for the two sizes and 6 for the ratio, two spaces, then the name,
  // matching the header line checked below.
  snprintf(row, sizeof row, "%12zu %14d %6s  packed\n", packed.out.size(), 20000, ratio);
  EXPECT_EQ(listed.out, std::string("  compressed   uncompressed  ratio  name\n") + row);
}

// A stream cut at any length is refused: status 1, a message, and no output
// file (nor a temporary one) left behind.
TEST(Kelp, DamagedStreamAtEveryCutLength) {
  TempDir tmp;
  const std::string input = Some(400, 6);
  const std::string stream = KelpressFile(input);
  // Cuts stop at the unpadded stream length, because the padding zeros follow a complete stream;
  // every shorter prefix, including an empty file, must be refused.
  const size_t end = yaz0ref::Compress(yaz0ref::FromString(input)).size();
  for (size_t cut = 0; cut < end; cut += kWindows ? 7 : 1) {
    ASSERT_TRUE(testproc::WriteFile(tmp / "s.yaz0", stream.substr(0, cut)));
    const testproc::Result run = Kelp(tmp, {"-d", "s.yaz0"});
    EXPECT_EQ(run.status, 1) << cut;
    EXPECT_NE(run.err.find("s.yaz0: "), std::string::npos) << run.err;
    // Only the input remains, so a refused stream leaves neither an output file nor a temporary
    // one.
    EXPECT_EQ(ListTree(tmp.path()), std::vector<std::string>{"s.yaz0"}) << cut;
  }
}

// Many files at once: each stream is what one core makes alone.
TEST(Kelp, ManyFilesInParallelGiveTheSameStreams) {
  TempDir tmp;
  std::vector<std::string> names;
  // Six inputs of 30000 to 55000 bytes, each from its own seed, give the parallel run unequal
  // amounts of work.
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
    // The search continues from the previous match, so the -v reports must appear on standard
    // error in the order the names were given, whatever order they finished in.
    at = run.err.find(name + ":\t", at);
    EXPECT_NE(at, std::string::npos) << run.err;
    EXPECT_EQ(ReadFile(tmp / (name + ".yaz0")), KelpressFile(ReadFile(tmp / name)));
  }
}

TEST(Kelp, BestIsSmallerAndDecodesBack) {
  TempDir tmp;
  std::string input;
  // Runs of 0 to 6 'x' between repeated "abcd" prefixes give the --best search room to beat the
  // default output, which must come out strictly larger; the -dc run then checks that the smaller
  // stream still decodes to the input.
  for (int i = 0; i < 400; ++i) input += "abcd" + std::string(i % 7, 'x') + "abcdefgh";
  ASSERT_TRUE(testproc::WriteFile(tmp / "in", input));
  ASSERT_EQ(Kelp(tmp, {"--best", "-o", "best.yaz0", "in"}).status, 0);
  ASSERT_EQ(Kelp(tmp, {"-o", "greedy.yaz0", "in"}).status, 0);
  EXPECT_LT(ReadFile(tmp / "best.yaz0").size(), ReadFile(tmp / "greedy.yaz0").size());
  const testproc::Result back = Kelp(tmp, {"-dc", "best.yaz0"});
  EXPECT_EQ(back.status, 0);
  EXPECT_EQ(back.out, input);
}

}  // namespace
