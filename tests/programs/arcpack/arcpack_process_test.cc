// SPDX-License-Identifier: MIT
// Runs the built arcpack as a process: archives made by the test archive
// writer (and compressed by the reference encoder), the round trips a
// modder makes, and what a hostile archive or output directory tries.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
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

const bool kWindows = testproc::TestingWindowsBuild();

std::string Lines(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + (kWindows ? "\r\n" : "\n");
  return text;
}

testproc::Result Arcpack(const TempDir& dir, const std::vector<std::string>& args,
                         const testproc::Options& options = {}) {
  return testproc::Run(testproc::ToolPath("ARCPACK_EXE", ARCPACK_PATH), args, dir.path(),
                       options);
}

testproc::Result Kelp(const TempDir& dir, const std::vector<std::string>& args) {
  return testproc::Run(testproc::ToolPath("KELP_EXE", KELP_PATH), args, dir.path());
}

std::string Text(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

const std::vector<testimg::Node> kStage = {
    File("stage.bmd", std::string(3000, 'M')),
    Dir("tex", {File("grass.bti", "green"), File("sky.bti", std::string(40, 's'))}),
    Dir("empty", {})};

// The stage as a Yaz0-compressed RARC (the reference encoder's stream).
std::vector<uint8_t> StageSzs() {
  return yaz0ref::Compress(testarc::BuildRarc(kStage, "stage"));
}

TEST(Arcpack, ListAndInfoDescribeBothFormats) {
  TempDir tmp;
  ASSERT_TRUE(testimg::WriteBytes(tmp / "stage.szs", StageSzs()));
  ASSERT_TRUE(testimg::WriteBytes(tmp / "wii.arc", testarc::BuildU8(kStage)));
  const std::string listing =
      Lines({"/stage.bmd", "/tex", "/tex/grass.bti", "/tex/sky.bti", "/empty"});
  for (const char* name : {"stage.szs", "wii.arc"}) {
    const testproc::Result list = Arcpack(tmp, {"list", name});
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_EQ(list.out, listing) << name;
  }
  // From standard input ("-"), read whole.
  testproc::Options from_stdin;
  from_stdin.stdin_path = tmp / "stage.szs";
  const testproc::Result piped = Arcpack(tmp, {"list", "-"}, from_stdin);
  EXPECT_EQ(piped.status, 0) << piped.err;
  EXPECT_EQ(piped.out, listing);
  ASSERT_EQ(Arcpack(tmp, {"extract", "-", "-C", "piped"}, from_stdin).status, 0);
  EXPECT_EQ(ReadFile(tmp / "piped/tex/grass.bti"), "green");
  // Several archives: each headed by its name; one missing fails the run
  // but not the others; --json gives an array of the documents.
  const testproc::Result both = Arcpack(tmp, {"list", "stage.szs", "gone.arc", "wii.arc"});
  EXPECT_EQ(both.status, 1);
  EXPECT_EQ(both.out, Lines({"stage.szs:"}) + listing + Lines({"", "gone.arc:", "", "wii.arc:"}) +
                          listing);
  const testproc::Result infos = Arcpack(tmp, {"info", "--json", "stage.szs", "wii.arc"});
  EXPECT_EQ(infos.status, 0) << infos.err;
  EXPECT_EQ(infos.out.substr(0, kWindows ? 3 : 2), Lines({"["}));
  EXPECT_NE(infos.out.find("\"format\":\"U8\""), std::string::npos) << infos.out;
  const testproc::Result long_list = Arcpack(tmp, {"list", "-l", "stage.szs"});
  EXPECT_NE(long_list.out.find("      3000  0x0064  0x11  /stage.bmd"), std::string::npos)
      << long_list.out;
  EXPECT_NE(long_list.out.find("         -       -  0x02  /tex"), std::string::npos)
      << long_list.out;
  const testproc::Result json = Arcpack(tmp, {"list", "--json", "stage.szs"});
  EXPECT_NE(json.out.find("{\"index\":3,\"type\":\"file\",\"path\":\"/tex/grass.bti\",\"size\":5,"),
            std::string::npos)
      << json.out;

  const testproc::Result info = Arcpack(tmp, {"info", "stage.szs"});
  EXPECT_EQ(info.status, 0) << info.err;
  for (const char* line : {"format:             RARC", "compression:        Yaz0",
                           "files:              3", "directories:        2",
                           "file bytes:         3045", "root name:          stage",
                           "file IDs:           numbered (next free 103)"}) {
    EXPECT_NE(info.out.find(line), std::string::npos) << line << "\n" << info.out;
  }
  const testproc::Result u8 = Arcpack(tmp, {"info", "--json", "wii.arc"});
  EXPECT_NE(u8.out.find("{\"format\":\"U8\",\"compression\":\"none\""), std::string::npos)
      << u8.out;
  EXPECT_EQ(u8.out.find("rootName"), std::string::npos) << u8.out;
}

TEST(Arcpack, ExtractWritesTheStoredBytesBesideTheArchive) {
  TempDir tmp;
  ASSERT_TRUE(testimg::WriteBytes(tmp / "stage.szs", StageSzs()));
  const testproc::Result run = Arcpack(tmp, {"extract", "stage.szs", "-v"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(ListTree(tmp / "stage.szs_dir"),
            (std::vector<std::string>{"empty/", "stage.bmd", "tex/", "tex/grass.bti",
                                      "tex/sky.bti"}));
  EXPECT_EQ(ReadFile(tmp / "stage.szs_dir/stage.bmd"), std::string(3000, 'M'));
  EXPECT_EQ(ReadFile(tmp / "stage.szs_dir/tex/grass.bti"), "green");
  EXPECT_NE(run.out.find("/tex/sky.bti"), std::string::npos);
  // Chosen paths; one that is not there fails the run and makes nothing.
  const testproc::Result part = Arcpack(tmp, {"extract", "stage.szs", "tex/sky.bti", "-C", "p"});
  EXPECT_EQ(part.status, 0) << part.err;
  EXPECT_EQ(ListTree(tmp / "p"), (std::vector<std::string>{"tex/", "tex/sky.bti"}));
  const testproc::Result missing = Arcpack(tmp, {"extract", "stage.szs", "nope", "-C", "q"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("nope: not in the archive"), std::string::npos) << missing.err;
  EXPECT_FALSE(testproc::Exists(tmp / "q"));
  // Extracting inside a disc tree (files/ beside sys/boot.bin) by default
  // puts the folder where the next disc build takes it: said.
  ASSERT_EQ(mkdir((tmp / "disc").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((tmp / "disc/sys").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((tmp / "disc/files").c_str(), 0755), 0);
  ASSERT_TRUE(testproc::WriteFile(tmp / "disc/sys/boot.bin", std::string(0x440, 'b')));
  ASSERT_TRUE(testimg::WriteBytes(tmp / "disc/files/stage.szs", StageSzs()));
  const testproc::Result inside = Arcpack(tmp, {"extract", "disc/files/stage.szs"});
  EXPECT_EQ(inside.status, 0) << inside.err;
  EXPECT_NE(inside.err.find("lies in the disc tree"), std::string::npos) << inside.err;
  EXPECT_EQ(Arcpack(tmp, {"extract", "disc/files/stage.szs", "-C", "elsewhere"}).err, "");
  // An edited file is refused with -k and kept with --skip-old-files.
  ASSERT_TRUE(testproc::WriteFile(tmp / "stage.szs_dir/stage.bmd", "edited"));
  EXPECT_EQ(Arcpack(tmp, {"extract", "stage.szs", "-k"}).status, 1);
  EXPECT_EQ(Arcpack(tmp, {"extract", "stage.szs", "--skip-old-files"}).status, 0);
  EXPECT_EQ(ReadFile(tmp / "stage.szs_dir/stage.bmd"), "edited");
  EXPECT_EQ(Arcpack(tmp, {"extract", "stage.szs"}).status, 0);
  EXPECT_EQ(ReadFile(tmp / "stage.szs_dir/stage.bmd"), std::string(3000, 'M'));
}

// Messages about a damaged archive name it an archive and its table the
// node table, never an image's.
TEST(Arcpack, DamageIsReportedInTheArchivesTerms) {
  TempDir tmp;
  std::vector<uint8_t> bytes = testarc::BuildU8(kStage);
  bytes.resize(bytes.size() - 64);  // the last file's data, or part of it
  ASSERT_TRUE(testimg::WriteBytes(tmp / "cut.arc", bytes));
  const testproc::Result cut = Arcpack(tmp, {"extract", "cut.arc", "-C", "out"});
  EXPECT_EQ(cut.status, 1);
  EXPECT_NE(cut.err.find("data runs past the end of the archive"), std::string::npos) << cut.err;
  bytes[8] = 0x7F;  // the node table's size
  ASSERT_TRUE(testimg::WriteBytes(tmp / "table.arc", bytes));
  const testproc::Result table = Arcpack(tmp, {"list", "table.arc"});
  EXPECT_EQ(table.status, 1);
  EXPECT_NE(table.err.find("the node table (offset 32, size "), std::string::npos) << table.err;
  EXPECT_NE(table.err.find("-byte archive"), std::string::npos) << table.err;
  EXPECT_EQ(table.err.find("image"), std::string::npos) << table.err;
}

TEST(Arcpack, HostileNamesAndPlantedLinksWriteNothingOutside) {
  if (kWindows) GTEST_SKIP() << "links made by the test are POSIX ones";
  TempDir tmp;
  // Names that would leave the output directory, and a directory whose
  // place in the output holds a planted link to elsewhere.
  ASSERT_TRUE(testimg::WriteBytes(
      tmp / "evil.arc",
      testarc::BuildRarc({File("..", "up"), File("a/b", "slash"), File("ok", "fine"),
                          Dir("linked", {File("x", "through the link")})})));
  ASSERT_EQ(mkdir((tmp / "out").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((tmp / "elsewhere").c_str(), 0755), 0);
  ASSERT_EQ(symlink("../elsewhere", (tmp / "out/linked").c_str()), 0);
  const testproc::Result run = Arcpack(tmp, {"extract", "evil.arc", "-C", "out"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("entries were not extracted whole"), std::string::npos) << run.err;
  EXPECT_EQ(ReadFile(tmp / "out/ok"), "fine");
  EXPECT_TRUE(ListTree(tmp / "elsewhere").empty());
  EXPECT_FALSE(testproc::Exists(tmp / "up"));
}

// SARC, of both byte orders, raw and in Yaz0: listed, described, extracted
// (folders made from the paths, an unnamed file under its hash) and built
// back: unchanged the same file, changed with each file's boundary kept.
TEST(Arcpack, SarcOfBothByteOrdersRoundTrips) {
  TempDir tmp;
  const std::vector<testarc::SarcFile> files = {
      {"Model/Enemy.bfres", std::string(500, 'e'), 0x2000},
      {"Layout/menu.bflyt", "layout", 4},
      {"", "anonymous", 0x10, false, true, 0x0badf00d}};
  const std::vector<uint8_t> big = testarc::BuildSarc(files, false);
  ASSERT_TRUE(testimg::WriteBytes(tmp / "big.sarc", big));
  ASSERT_TRUE(testimg::WriteBytes(tmp / "little.szs",
                                  yaz0ref::Compress(testarc::BuildSarc(files, true))));
  for (const char* name : {"big.sarc", "little.szs"}) {
    SCOPED_TRACE(name);
    const bool little = std::string(name) == "little.szs";
    const testproc::Result info = Arcpack(tmp, {"info", name});
    EXPECT_NE(info.out.find(std::string("byte order:         ") +
                            (little ? "little" : "big") + "-endian"),
              std::string::npos)
        << info.out;
    EXPECT_NE(info.out.find("largest alignment:  0x2000"), std::string::npos) << info.out;
    const testproc::Result list = Arcpack(tmp, {"list", "--json", "-l", name});
    EXPECT_NE(list.out.find("\"path\":\"/_unnamed_0badf00d\""), std::string::npos) << list.out;
    EXPECT_NE(list.out.find("\"alignment\":8192"), std::string::npos) << list.out;
    const std::string dir = std::string(name) + "_dir";
    ASSERT_EQ(Arcpack(tmp, {"extract", name}).status, 0);
    EXPECT_EQ(ReadFile(tmp / (dir + "/Model/Enemy.bfres")), std::string(500, 'e'));
    EXPECT_EQ(ReadFile(tmp / (dir + "/_unnamed_0badf00d")), "anonymous");
    // Unchanged: the very file, compressed or not.
    const testproc::Result same = Arcpack(tmp, {"build", dir, "same", "--from", name});
    EXPECT_EQ(same.status, 0) << same.err;
    EXPECT_EQ(ReadFile(tmp / "same"), ReadFile(tmp / name));
    // Changed and added: read back as the tree, in the same byte order.
    testproc::WriteFile(tmp / (dir + "/Layout/menu.bflyt"), "a longer layout");
    testproc::WriteFile(tmp / (dir + "/Model/Boss.bfres"), "boss");
    const testproc::Result changed = Arcpack(tmp, {"build", dir, "changed", "--from", name});
    EXPECT_EQ(changed.status, 0) << changed.err;
    EXPECT_NE(changed.err.find("2 kept, 1 changed, 1 added"), std::string::npos) << changed.err;
    ASSERT_EQ(Arcpack(tmp, {"extract", "changed", "-C", "again"}).status, 0);
    EXPECT_EQ(ListTree(tmp / "again"), ListTree(tmp / dir));
    EXPECT_NE(Arcpack(tmp, {"info", "changed"}).out.find(little ? "little-endian" : "big-endian"),
              std::string::npos);
    std::filesystem::remove_all(tmp / "again");
  }
  // A new SARC of a directory, little-endian when asked.
  ASSERT_EQ(Arcpack(tmp, {"build", "big.sarc_dir", "new.sarc", "--format=sarc",
                          "--endian=little"}).status,
            0);
  EXPECT_EQ(ReadFile(tmp / "new.sarc").substr(6, 2), "\xff\xfe");
  ASSERT_EQ(Arcpack(tmp, {"extract", "new.sarc", "-C", "n"}).status, 0);
  EXPECT_EQ(ListTree(tmp / "n"), ListTree(tmp / "big.sarc_dir"));
  const testproc::Result wrong = Arcpack(tmp, {"build", "n", "x.arc", "--endian=little"});
  EXPECT_EQ(wrong.status, 1);
  EXPECT_NE(wrong.err.find("--endian is for a SARC"), std::string::npos) << wrong.err;
  // Paths that climb out or start at the root write nothing outside.
  ASSERT_TRUE(testimg::WriteBytes(
      tmp / "evil.sarc",
      testarc::BuildSarc({{"../up.txt", "up"}, {"/abs/x", "abs"}, {"a/../../b", "b"},
                          {"fine/ok", "ok"}},
                         false)));
  const testproc::Result evil = Arcpack(tmp, {"extract", "evil.sarc", "-C", "out"});
  EXPECT_EQ(evil.status, 1);
  EXPECT_EQ(ReadFile(tmp / "out/fine/ok"), "ok");
  EXPECT_EQ(ReadFile(tmp / "out/abs/x"), "abs");
  EXPECT_FALSE(testproc::Exists(tmp / "up.txt"));
  EXPECT_FALSE(testproc::Exists(tmp / "b"));
}

TEST(Arcpack, RebuildUnchangedGivesTheSameArchive) {
  TempDir tmp;
  const std::vector<uint8_t> raw = testarc::BuildRarc(kStage, "stage");
  ASSERT_TRUE(testimg::WriteBytes(tmp / "stage.szs", yaz0ref::Compress(raw)));
  ASSERT_EQ(Arcpack(tmp, {"extract", "stage.szs", "-C", "t"}).status, 0);
  // Compressed as the archive was: the very file, not a stream made again.
  const testproc::Result same = Arcpack(tmp, {"build", "t", "new.szs", "--from", "stage.szs"});
  EXPECT_EQ(same.status, 0) << same.err;
  EXPECT_NE(same.err.find("3 kept, 0 changed, 0 added, 0 removed; the archive unchanged"),
            std::string::npos)
      << same.err;
  EXPECT_EQ(ReadFile(tmp / "new.szs"), ReadFile(tmp / "stage.szs"));
  // Over the archive itself: the new file takes its place when whole.
  const testproc::Result over = Arcpack(tmp, {"build", "t", "stage.szs", "--from", "stage.szs"});
  EXPECT_EQ(over.status, 0) << over.err;
  EXPECT_EQ(ReadFile(tmp / "stage.szs"), ReadFile(tmp / "new.szs"));
  // Made again (--best): the strict reference decoder takes the stream
  // without its zero padding to 32 bytes: one of the cuts of up to 31
  // zeros is the stream.
  ASSERT_EQ(Arcpack(tmp, {"build", "t", "best.szs", "--from", "stage.szs", "--best"}).status, 0);
  std::string stream = ReadFile(tmp / "best.szs");
  EXPECT_EQ(stream.size() % 32, 0u);
  bool decoded_once = false;
  for (int cut = 0; cut < 32 && !stream.empty(); ++cut) {
    std::vector<uint8_t> decoded;
    std::string error;
    if (yaz0ref::Decode(yaz0ref::FromString(stream), &decoded, &error)) {
      EXPECT_EQ(decoded, raw);
      decoded_once = true;
    }
    if (stream.back() != '\0') break;
    stream.pop_back();
  }
  EXPECT_TRUE(decoded_once);
  // Uncompressed, and as Yay0 (told by content on the way back).
  EXPECT_EQ(Arcpack(tmp, {"build", "t", "new.arc", "--from", "stage.szs", "--compress=none"}).status,
            0);
  EXPECT_EQ(ReadFile(tmp / "new.arc"), Text(raw));
  EXPECT_EQ(Arcpack(tmp, {"build", "t", "new.szp", "--from", "stage.szs", "--compress", "yay0",
                          "-q"}).status,
            0);
  const testproc::Result info = Arcpack(tmp, {"info", "new.szp"});
  EXPECT_NE(info.out.find("compression:        Yay0"), std::string::npos) << info.out;
  // The smallest Yay0 stream of the same archive.
  EXPECT_EQ(Arcpack(tmp, {"build", "t", "best.szp", "--from", "stage.szs", "--compress=yay0",
                          "--best", "-q"}).status,
            0);
  EXPECT_LE(ReadFile(tmp / "best.szp").size(), ReadFile(tmp / "new.szp").size());
  ASSERT_EQ(Arcpack(tmp, {"extract", "best.szp", "-C", "best"}).status, 0);
  EXPECT_EQ(ListTree(tmp / "best"), ListTree(tmp / "t"));
}

// An archive compressed by kelp and by arcpack is the same file, in both
// formats and both parses: padded to 32 bytes as an archive; any other
// content is padded to 16, as kelpress pads it.
TEST(Arcpack, CompressesArchivesToTheFileKelpMakes) {
  TempDir tmp;
  // An archive whose Yaz0 stream ends in the first half of 32 bytes, where
  // the two paddings differ.
  std::vector<testimg::Node> tree = kStage;
  std::string noise;
  std::vector<uint8_t> raw = testarc::BuildRarc(tree, "stage");
  while (yaz0ref::Compress(raw).size() % 32 == 0 || yaz0ref::Compress(raw).size() % 32 > 16) {
    noise += static_cast<char>(noise.size() * 7919 % 251);
    tree = kStage;
    tree.push_back(File("noise.bin", noise));
    raw = testarc::BuildRarc(tree, "stage");
  }
  ASSERT_TRUE(testimg::WriteBytes(tmp / "stage.arc", raw));
  ASSERT_EQ(Arcpack(tmp, {"extract", "stage.arc", "-C", "t"}).status, 0);
  struct Case {
    std::vector<std::string> kelp;
    std::string kelpOut;
    std::vector<std::string> arcpack;
  };
  const Case cases[] = {
      {{"stage.arc"}, "stage.szs", {"--compress=yaz0"}},
      {{"-f", "--best", "stage.arc"}, "stage.szs", {"--compress=yaz0", "--best"}},
      {{"--format=yay0", "stage.arc"}, "stage.szp", {"--compress=yay0"}},
      {{"-f", "--format=yay0", "--best", "stage.arc"}, "stage.szp", {"--compress=yay0", "--best"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    const testproc::Result kelp = Kelp(tmp, c.kelp);
    ASSERT_EQ(kelp.status, 0) << kelp.err;
    const std::string out = "a" + std::to_string(n++) + ".out";
    std::vector<std::string> build = {"build", "t", out, "--from", "stage.arc", "-q"};
    build.insert(build.end(), c.arcpack.begin(), c.arcpack.end());
    const testproc::Result arcpack = Arcpack(tmp, build);
    ASSERT_EQ(arcpack.status, 0) << arcpack.err;
    const std::string file = ReadFile(tmp / c.kelpOut);
    EXPECT_EQ(file.size() % 32, 0u) << c.kelp.back();
    EXPECT_EQ(file, ReadFile(tmp / out)) << out;
  }
  // Not an archive: to 16 only (this stream's length is 16 past a multiple of 32).
  std::string data(40, 'x');
  for (int n = 0; ReadFile(tmp / "d.yaz0").size() % 32 != 16 && n < 64; ++n) {
    data += static_cast<char>('a' + n % 26);
    ASSERT_TRUE(testproc::WriteFile(tmp / "d", data));
    ASSERT_EQ(Kelp(tmp, {"-f", "d"}).status, 0);
  }
  EXPECT_EQ(ReadFile(tmp / "d.yaz0").size() % 32, 16u);
}

TEST(Arcpack, RebuildChangedListsAndExtractsToTheTree) {
  TempDir tmp;
  ASSERT_TRUE(testimg::WriteBytes(tmp / "wii.arc", testarc::BuildU8(kStage)));
  ASSERT_EQ(Arcpack(tmp, {"extract", "wii.arc", "-C", "t"}).status, 0);
  ASSERT_TRUE(testproc::WriteFile(tmp / "t/tex/grass.bti", "a much longer green than before"));
  ASSERT_TRUE(testproc::WriteFile(tmp / "t/empty/added.txt", "new"));
  ASSERT_EQ(std::remove((tmp / "t/tex/sky.bti").c_str()), 0);
  const testproc::Result run = Arcpack(tmp, {"build", "t", "out.arc", "--from=wii.arc"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.err.find("1 kept, 1 changed, 1 added, 1 removed"), std::string::npos) << run.err;
  const testproc::Result list = Arcpack(tmp, {"list", "out.arc"});
  EXPECT_EQ(list.out,
            Lines({"/stage.bmd", "/tex", "/tex/grass.bti", "/empty", "/empty/added.txt"}));
  ASSERT_EQ(Arcpack(tmp, {"extract", "out.arc", "-C", "back"}).status, 0);
  EXPECT_EQ(ListTree(tmp / "back"), ListTree(tmp / "t"));
  EXPECT_EQ(ReadFile(tmp / "back/tex/grass.bti"), "a much longer green than before");
}

TEST(Arcpack, NewArchivesFromADirectory) {
  TempDir tmp;
  ASSERT_EQ(mkdir((tmp / "mod").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((tmp / "mod/Sub").c_str(), 0755), 0);
  ASSERT_TRUE(testproc::WriteFile(tmp / "mod/b.bin", "bee"));
  ASSERT_TRUE(testproc::WriteFile(tmp / "mod/a.bin", "ay"));
  ASSERT_TRUE(testproc::WriteFile(tmp / "mod/Sub/c", std::string(500, 'c')));
  const testproc::Result szs = Arcpack(tmp, {"build", "mod", "mod.szs"});
  EXPECT_EQ(szs.status, 0) << szs.err;
  EXPECT_NE(szs.err.find("(Yaz0 of "), std::string::npos) << szs.err;
  EXPECT_NE(szs.err.find("RARC, 3 files, 1 directories"), std::string::npos) << szs.err;
  const testproc::Result info = Arcpack(tmp, {"info", "mod.szs"});
  EXPECT_NE(info.out.find("root name:          mod"), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("file IDs:           entry indices"), std::string::npos) << info.out;
  EXPECT_EQ(Arcpack(tmp, {"list", "mod.szs"}).out, Lines({"/a.bin", "/b.bin", "/Sub", "/Sub/c"}));
  ASSERT_EQ(Arcpack(tmp, {"extract", "mod.szs", "-C", "back"}).status, 0);
  EXPECT_EQ(ListTree(tmp / "back"), ListTree(tmp / "mod"));
  EXPECT_EQ(ReadFile(tmp / "back/Sub/c"), std::string(500, 'c'));

  const testproc::Result u8 =
      Arcpack(tmp, {"build", "mod", "mod.u8", "--format=u8", "--compress=yaz0", "--best"});
  EXPECT_EQ(u8.status, 0) << u8.err;
  EXPECT_NE(Arcpack(tmp, {"info", "mod.u8"}).out.find("format:             U8"), std::string::npos);
  const testproc::Result root = Arcpack(tmp, {"build", "mod", "r.arc", "--root=Stage"});
  EXPECT_EQ(root.status, 0) << root.err;
  // OUT - is standard output: the same bytes.
  const testproc::Result piped = Arcpack(tmp, {"build", "mod", "-", "--root=Stage", "-q"});
  EXPECT_EQ(piped.status, 0) << piped.err;
  EXPECT_TRUE(piped.out == ReadFile(tmp / "r.arc"));
  EXPECT_NE(Arcpack(tmp, {"info", "r.arc"}).out.find("root name:          Stage"),
            std::string::npos);
  EXPECT_NE(Arcpack(tmp, {"info", "r.arc"}).out.find("compression:        none"),
            std::string::npos);
  // A .szp is Yay0; a tree named with a trailing separator names the root
  // after the directory all the same.
  ASSERT_EQ(Arcpack(tmp, {"build", "mod/", "mod.szp", "-q"}).status, 0);
  EXPECT_EQ(ReadFile(tmp / "mod.szp").substr(0, 4), "Yay0");
  EXPECT_NE(Arcpack(tmp, {"info", "mod.szp"}).out.find(Lines({"root name:          mod"})),
            std::string::npos);
}

// Archives of nothing but empty files and empty directories (a string
// table of names only, no file data) build, list and extract, in both
// formats.
TEST(Arcpack, ArchivesOfEmptyThingsRoundTrip) {
  TempDir tmp;
  ASSERT_EQ(mkdir((tmp / "e").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((tmp / "e/d").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((tmp / "e/d/inner").c_str(), 0755), 0);
  ASSERT_TRUE(testproc::WriteFile(tmp / "e/zero", ""));
  ASSERT_TRUE(testproc::WriteFile(tmp / "e/d/none", ""));
  for (const char* format : {"--format=rarc", "--format=u8"}) {
    SCOPED_TRACE(format);
    const testproc::Result built = Arcpack(tmp, {"build", "e", "e.arc", format, "-q"});
    ASSERT_EQ(built.status, 0) << built.err;
    const testproc::Result list = Arcpack(tmp, {"list", "e.arc"});
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_EQ(list.out, Lines({"/d", "/d/inner", "/d/none", "/zero"}));
    const std::string back = std::string("back") + (format + 9);
    const testproc::Result extract = Arcpack(tmp, {"extract", "e.arc", "-C", back});
    EXPECT_EQ(extract.status, 0) << extract.err;
    EXPECT_EQ(ListTree(tmp / back), ListTree(tmp / "e"));
    ASSERT_EQ(unlink((tmp / "e.arc").c_str()), 0);
  }
}

TEST(Arcpack, RefusalsLeaveNothingBehind) {
  TempDir tmp;
  ASSERT_TRUE(testimg::WriteBytes(tmp / "stage.szs", StageSzs()));
  ASSERT_EQ(Arcpack(tmp, {"extract", "stage.szs", "-C", "t"}).status, 0);
  ASSERT_TRUE(testproc::WriteFile(tmp / "junk.bin", "not an archive at all"));
  // Files that are something else: told what they are.
  ASSERT_TRUE(testimg::WriteBytes(tmp / "disc.iso", testimg::BuildDiscImage(kStage).bytes));
  ASSERT_TRUE(testproc::WriteFile(tmp / "a.gz", std::string("\x1f\x8b\x08\0", 4) + "zz"));
  // Another archive's tree: one of the stage's three files, and others.
  ASSERT_EQ(mkdir((tmp / "other").c_str(), 0755), 0);
  ASSERT_TRUE(testproc::WriteFile(tmp / "other/stage.bmd", "m"));
  ASSERT_TRUE(testproc::WriteFile(tmp / "other/x", "x"));
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  const Case cases[] = {
      {{"build", "t", "o.szs", "--from", "stage.szs", "--format=u8"}, "describe a new archive"},
      {{"build", "t", "o.szs", "--compress=lz4"}, "yaz0, yay0 or none"},
      {{"build", "t", "o.szs", "--format=zip"}, "rarc, u8 or sarc"},
      {{"build", "t", "o.szs", "--format=u8", "--root=x"}, "U8 roots have no name"},
      {{"build", "t", "o.szs", "--root="}, "--root needs a name"},
      {{"build", "t", "o.szs", "--from", "stage.szs", "--root=x"}, "describe a new archive"},
      {{"extract", "-"}, "name it with -C"},
      {{"build", "t", "o.szs", "--from", "junk.bin"}, "not a RARC, U8 or SARC archive"},
      {{"build", "other", "o.szs", "--from", "stage.szs"}, "holds only 1 of the archive's 3 files"},
      {{"build", "nowhere", "o.szs"}, "nowhere"},
      {{"list", "junk.bin"}, "not a RARC, U8 or SARC archive"},
      {{"list", "disc.iso"}, "a GameCube disc image, not an archive (use discpack)"},
      {{"info", "a.gz"}, "gzip data: decompress it first"},
      {{"list"}, "usage: arcpack list"},
      {{"frobnicate"}, "unknown command"},
      {{"list", "stage.szs", "--bogus"}, "unknown option"},
  };
  for (const Case& c : cases) {
    const testproc::Result run = Arcpack(tmp, c.args);
    EXPECT_EQ(run.status, 1) << c.args[0] << " " << c.message;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << c.message << ": " << run.err;
    EXPECT_FALSE(testproc::Exists(tmp / "o.szs")) << c.message;
  }
  EXPECT_EQ(ReadFile(tmp / "stage.szs"), Text(StageSzs()));
  EXPECT_EQ(Arcpack(tmp, {"build", "other", "o.szs", "--from", "stage.szs", "--force", "-q"}).status,
            0);
  // A damaged stream: said, status 1.
  std::vector<uint8_t> cut = StageSzs();
  cut.resize(cut.size() / 2);
  ASSERT_TRUE(testimg::WriteBytes(tmp / "cut.szs", cut));
  const testproc::Result damaged = Arcpack(tmp, {"list", "cut.szs"});
  EXPECT_EQ(damaged.status, 1);
  EXPECT_NE(damaged.err.find("damaged archive cut.szs"), std::string::npos) << damaged.err;
}

// A compressed file is told to hold no archive from its first bytes, before
// what it declares is made; memory that cannot be had is a failure like any
// other (status 1, said), never an abort.
TEST(Arcpack, CompressedNonArchivesAndMemoryFailures) {
  TempDir tmp;
  // About 80 MB each, declared by a 1 MB stream.
  ASSERT_TRUE(testimg::WriteBytes(tmp / "zeros.szs", yaz0ref::RunStream({0}, 300000)));
  ASSERT_TRUE(testimg::WriteBytes(tmp / "big.szs", yaz0ref::RunStream({'R', 'A', 'R', 'C', 0}, 300000)));
  testproc::Options limited;
  if (!kWindows && !testproc::kSanitized) limited.max_memory = 64L << 20;
  for (const char* command : {"list", "info", "extract"}) {
    SCOPED_TRACE(command);
    testproc::Result run = Arcpack(tmp, {command, "zeros.szs"}, limited);
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.err.find("holds no RARC, U8 or SARC archive"), std::string::npos) << run.err;
    if (limited.max_memory < 0) continue;
    run = Arcpack(tmp, {command, "big.szs"}, limited);
    EXPECT_EQ(run.signal, 0);
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.err.find("arcpack: out of memory"), std::string::npos) << run.err;
  }
  EXPECT_EQ(testproc::ListTree(tmp.path()), (std::vector<std::string>{"big.szs", "zeros.szs"}));
}

// Entries that share one long name share its bytes in memory too: 20,000
// files named by one 4000-byte name are listed within 64 MiB (copied per
// entry, the names alone took 160 MB).
TEST(Arcpack, SharedNamesAreNotCopiedPerEntry) {
  if (kWindows || testproc::kSanitized) GTEST_SKIP() << "needs an address-space limit";
  std::vector<testimg::Node> files = {File(std::string(4000, 'n'), "x")};
  for (int k = 0; k < 20000; ++k) files.push_back(File("f" + std::to_string(k), ""));
  std::vector<uint8_t> bytes = testarc::BuildRarc(files);
  const uint16_t shared = testarc::FindRarcEntries(bytes, std::string(4000, 'n'))[0].nameOffset;
  auto word = [&](size_t at) { return uint32_t{bytes[at]} << 24 | uint32_t{bytes[at + 1]} << 16 |
                                      uint32_t{bytes[at + 2]} << 8 | bytes[at + 3]; };
  const uint32_t count = word(0x28);
  const uint32_t entries = 0x20 + word(0x2C);
  for (uint32_t e = 0; e < count; ++e) {
    const size_t at = entries + 20 * e;
    if (bytes[at] != 0xFF || bytes[at + 1] != 0xFF) {  // a file: its name is the shared one
      bytes[at + 6] = static_cast<uint8_t>(shared >> 8);
      bytes[at + 7] = static_cast<uint8_t>(shared);
    }
  }
  TempDir tmp;
  ASSERT_TRUE(testimg::WriteBytes(tmp / "shared.arc", bytes));
  testproc::Options limited;
  limited.max_memory = 64L << 20;
  limited.stdout_path = tmp / "listing";
  const testproc::Result run = Arcpack(tmp, {"list", "shared.arc"}, limited);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(ReadFile(tmp / "listing").size(), 20001u * (4001 + 1));
}

// -L: a directory reached through many links is counted each time it is
// reached, and the scan stops once the names pass what the format's
// string table addresses, before the expanded tree takes memory (twenty
// levels of two links each would make a million entries).
TEST(Arcpack, FollowedLinksStopAtTheFormatsLimit) {
  if (kWindows) GTEST_SKIP() << "links made by the test are POSIX ones";
  TempDir tmp;
  ASSERT_EQ(mkdir((tmp / "t").c_str(), 0777), 0);
  ASSERT_EQ(mkdir((tmp / "t/l0").c_str(), 0777), 0);
  ASSERT_TRUE(testproc::WriteFile(tmp / "t/l0/file", "x"));
  for (int level = 1; level <= 20; ++level) {
    const std::string dir = "t/l" + std::to_string(level);
    ASSERT_EQ(mkdir((tmp / dir).c_str(), 0777), 0);
    const std::string below = "../l" + std::to_string(level - 1);
    ASSERT_EQ(symlink(below.c_str(), (tmp / (dir + "/a")).c_str()), 0);
    ASSERT_EQ(symlink(below.c_str(), (tmp / (dir + "/b")).c_str()), 0);
  }
  testproc::Options limited;
  if (!testproc::kSanitized) limited.max_memory = 256L << 20;
  const testproc::Result run = Arcpack(tmp, {"build", "-L", "t", "t.arc"}, limited);
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("names take more than the 65536 bytes"), std::string::npos) << run.err;
  EXPECT_FALSE(testproc::Exists(tmp / "t.arc"));
}

// --names=sjis: names converted to UTF-8 on the way out and back on the
// way in, so the archive comes back as it was.
TEST(Arcpack, NamesInShiftJis) {
  if (kWindows) GTEST_SKIP() << "the names' bytes are compared as a POSIX file system keeps them";
  TempDir tmp;
  ASSERT_TRUE(testimg::WriteBytes(tmp / "j.arc", testarc::BuildRarc({File("\x83\x5c.bin", "so")})));
  EXPECT_EQ(Arcpack(tmp, {"list", "j.arc", "--names=sjis"}).out, Lines({"/\xe3\x82\xbd.bin"}));
  ASSERT_EQ(Arcpack(tmp, {"extract", "j.arc", "--names=sjis", "-C", "j"}).status, 0);
  EXPECT_EQ(ListTree(tmp / "j"), std::vector<std::string>{"\xe3\x82\xbd.bin"});
  const testproc::Result run =
      Arcpack(tmp, {"build", "j", "back.arc", "--from", "j.arc", "--names=sjis"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(ReadFile(tmp / "back.arc") == ReadFile(tmp / "j.arc"));
  EXPECT_NE(run.err.find("the archive unchanged"), std::string::npos) << run.err;
}

}  // namespace
