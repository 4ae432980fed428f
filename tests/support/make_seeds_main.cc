// SPDX-License-Identifier: MIT
// make_seeds DIR: writes the fuzzers' seed corpora into DIR/<target>/:
// well-formed and slightly damaged images, and the encoder's worked examples.
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/archive_writer.h"
#include "tests/support/container_writer.h"
#include "tests/support/image_writer.h"
#include "tests/support/yaz0_reference.h"

namespace fs = std::filesystem;
using testimg::Dir;
using testimg::File;

// Exits with 1 only when not given exactly one argument.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_seeds DIR\n");
    return 1;
  }
  const fs::path top = argv[1];
  // Four well-formed table images: an empty one, one with a single file, a nested tree, and one
  // whose names are "..", "a/b" and "." rather than plain names.
  std::vector<testimg::Image> images = {
      testimg::BuildImage({}),
      testimg::BuildImage({File("a", "x")}),
      testimg::BuildImage({Dir("maps", {File("level1.dat", "LEVEL")}),
                           File("readme.txt", "hello"),
                           Dir("sound", {Dir("music", {File("t.raw", "abc")}), Dir("e")})}),
      testimg::BuildImage({Dir("..", {File("x", "1")}), File("a/b", "2"), File(".", "3")}),
  };
  // In the nested image, entry 1 is the directory "maps" (root 0, maps 1, level1.dat 2). Naming
  // index 1 as its own parent makes a directory that contains itself, while its end stays 3.
  testimg::Image looped = images[2];
  looped.SetEntry(1, {1, looped.GetEntry(1).nameOffset, 1, 3});
  images.push_back(looped);
  testimg::Image cut = images[2];
  // The image ends with t.raw's three bytes "abc", so this cut leaves that entry pointing past the
  // image's end.
  cut.bytes.resize(cut.bytes.size() - 3);
  images.push_back(cut);
  // The same six images seed both targets, as image0 to image5.
  for (const char* target : {"disc_image_fuzzer", "extract_fuzzer"}) {
    fs::create_directories(top / target);
    for (size_t i = 0; i < images.size(); ++i) {
      testimg::WriteBytes((top / target / ("image" + std::to_string(i))).string(),
                          images[i].bytes);
    }
  }
  // Archive seeds: both formats, nested, raw and compressed.
  const std::vector<testimg::Node> stage = {
      File("stage.bmd", std::string(300, 'M')),
      Dir("tex", {File("grass.bti", "green"), Dir("deep", {File("d", "D")})}), Dir("empty")};
  // The RARC and U8 forms of the same tree, each raw and Yaz0-compressed, plus an empty RARC.
  const std::vector<std::vector<uint8_t>> archives = {
      testarc::BuildRarc(stage, "stage"), testarc::BuildU8(stage), testarc::BuildRarc({}),
      yaz0ref::Compress(testarc::BuildRarc(stage, "stage")),
      yaz0ref::Compress(testarc::BuildU8(stage))};
  fs::create_directories(top / "archive_fuzzer");
  for (size_t i = 0; i < archives.size(); ++i) {
    testimg::WriteBytes((top / "archive_fuzzer" / ("archive" + std::to_string(i))).string(),
                        archives[i]);
  }
  // Encoder seeds: a leading odd byte means "the rest as it is".
  const std::vector<std::string> texts = {
      "a", "abcabcabc", "aaaa", "abcdefghi", "xyz1xyz2xyz", "abXab",
      std::string(17, 'x') + "y", "abababababababababab", std::string(300, 'x')};
  fs::create_directories(top / "yaz0_fuzzer");
  for (size_t i = 0; i < texts.size(); ++i) {
    const std::string raw = "\x01" + texts[i];
    testimg::WriteBytes((top / "yaz0_fuzzer" / ("text" + std::to_string(i))).string(),
                        std::vector<uint8_t>(raw.begin(), raw.end()));
  }
  // An instruction seed: literals, a run, and copies near the window's edge.
  std::vector<uint8_t> program = {0x00};
  // Each of the 700 groups is three bytes: 0x00 followed by two bytes derived from k. With the
  // leading byte and the 12-byte tail, the seed is 1 + 2100 + 12 = 2113 bytes.
  for (int k = 0; k < 700; ++k) {
    program.insert(program.end(), {0x00, static_cast<uint8_t>(k * 7), static_cast<uint8_t>(k * 13)});
  }
  program.insert(program.end(), {0x01, 'r', 200, 0xFF, 2, 0, 0xFB, 0, 0, 0x02, 0x10, 0x00});
  testimg::WriteBytes((top / "yaz0_fuzzer" / "program").string(), program);
  // Container seeds: a small disc in each container and method, one with
  // padding stored as seeds.
  std::vector<testcontainer::PaddingRun> runs;
  // The nested image followed by one block of generator padding; |runs| receives that block's run
  // for the packed RVZ seeds.
  const testcontainer::Bytes disc = testcontainer::WithPadding(images[2].bytes, 1, &runs);
  struct Seed {
    const char* target;
    testcontainer::Kind kind;
    uint32_t method;
    uint32_t chunk;
    bool packed;
  };
  // The CISO and GCZ rows pass 0 as the method. WIA is tried with each of its five methods at 2
  // MiB chunks, and RVZ with 32 KiB chunks.
  const Seed seeds[] = {
      {"ciso_fuzzer", testcontainer::Kind::kCiso, 0, 0x8000, false},
      {"gcz_fuzzer", testcontainer::Kind::kGcz, 0, 0x4000, false},
      {"wia_fuzzer", testcontainer::Kind::kWia, testcontainer::kNone, 0x200000, false},
      {"wia_fuzzer", testcontainer::Kind::kWia, testcontainer::kPurge, 0x200000, false},
      {"wia_fuzzer", testcontainer::Kind::kWia, testcontainer::kBzip2, 0x200000, false},
      {"wia_fuzzer", testcontainer::Kind::kWia, testcontainer::kLzma, 0x200000, false},
      {"wia_fuzzer", testcontainer::Kind::kWia, testcontainer::kLzma2, 0x200000, false},
      {"rvz_fuzzer", testcontainer::Kind::kRvz, testcontainer::kZstd, 0x8000, false},
      {"rvz_fuzzer", testcontainer::Kind::kRvz, testcontainer::kZstd, 0x8000, true},
      {"rvz_fuzzer", testcontainer::Kind::kRvz, testcontainer::kNone, 0x8000, true},
  };
  for (size_t i = 0; i < sizeof seeds / sizeof seeds[0]; ++i) {
    testcontainer::Options options;
    options.kind = seeds[i].kind;
    options.method = seeds[i].method;
    options.chunk = seeds[i].chunk;
    // Only packed seeds pass the runs, so only those store the padding as seeds.
    if (seeds[i].packed) options.padding = runs;
    fs::create_directories(top / seeds[i].target);
    // The index counts across all targets, so wia_fuzzer holds disc2 to disc6 and rvz_fuzzer holds
    // disc7 to disc9.
    testimg::WriteBytes((top / seeds[i].target / ("disc" + std::to_string(i))).string(),
                        testcontainer::Write(disc, options));
  }
  return 0;
}
