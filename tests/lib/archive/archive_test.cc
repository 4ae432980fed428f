// SPDX-License-Identifier: MIT
#include "archive/archive.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "archive/archive_build.h"
#include "common/byte_order.h"
#include "tree/table_walk.h"
#include "tree/tree_extract.h"
#include "tests/lib/archive/extract_and_rebuild.h"
#include "tests/support/archive_writer.h"
#include "tests/support/image_writer.h"
#include "tests/support/process.h"

namespace {

using testimg::Dir;
using testimg::File;
using testproc::TempDir;

// Every entry as "path" for directories and "path=bytes" for files.
std::vector<std::string> Contents(const std::vector<uint8_t>& bytes, std::string* error) {
  // Reads the archive and lists its table in walk order. A failed read gives a single "error:"
  // line, so a mismatch shows the message.
  MemoryImage image(bytes.data(), bytes.size());
  Archive archive;
  std::vector<std::string> lines;
  if (!ReadArchive(image, &archive, error)) return {"error: " + *error};
  TableWalk walk(archive.table);
  while (walk.Next()) {
    const WalkEntry& entry = walk.entry();
    if (entry.isDirectory) {
      lines.emplace_back(entry.path);
    } else if (entry.dataOffset + entry.dataLength <= bytes.size()) {
      lines.push_back(std::string(entry.path) + "=" +
                      std::string(bytes.begin() + entry.dataOffset,
                                  bytes.begin() + entry.dataOffset + entry.dataLength));
    } else {
      lines.push_back(std::string(entry.path) + " past the end");
    }
  }
  return lines;
}

// z.bin comes first although it sorts last, and the tree has an empty directory and an empty file,
// so the tests check that table order is kept and that empty items survive.
const std::vector<testimg::Node> kTree = {
    File("z.bin", "last by name, first in order"),
    Dir("maps", {File("m1.dat", "map one"), Dir("deep", {File("d", "D")}), File("empty", "")}),
    Dir("snd", {}),
    File("a.txt", std::string(70, 'a'))};

// Each directory is listed before its contents, depth first, in the order the tree was built.
const std::vector<std::string> kTreeLines = {
    "/z.bin=last by name, first in order", "/maps", "/maps/m1.dat=map one", "/maps/deep",
    "/maps/deep/d=D", "/maps/empty=", "/snd", "/a.txt=" + std::string(70, 'a')};

TEST(ReadArchive, ReadsBothFormatsInTheirOwnOrder) {
  std::string error;
  EXPECT_EQ(Contents(testarc::BuildRarc(kTree), &error), kTreeLines);
  EXPECT_EQ(Contents(testarc::BuildU8(kTree), &error), kTreeLines);
  // RARC's extras: the root's name, the IDs and flags of each entry.
  const std::vector<uint8_t> rarc = testarc::BuildRarc(kTree, "stage");
  MemoryImage image(rarc.data(), rarc.size());
  Archive archive;
  ASSERT_TRUE(ReadArchive(image, &archive, &error)) << error;
  EXPECT_EQ(archive.format, ArchiveFormat::kRarc);
  EXPECT_EQ(archive.rootName, "stage");
  // There is one attribute record per table entry. Entry 0 is the root, so index 1 is z.bin.
  ASSERT_EQ(archive.attributes.size(), archive.table.entries.size());
  EXPECT_EQ(archive.attributes[1].fileId, 100);  // z.bin, the root's first
  EXPECT_EQ(archive.attributes[1].flags, 0x11);
  // The tag is the name in capitals, cut or padded to four bytes ("SUB " and "ROOT" appear below).
  EXPECT_EQ(std::string(archive.attributes[2].tag, 4), "MAPS");
  EXPECT_EQ(archive.attributes[3].fileId, 102);  // maps/m1.dat: nodes breadth first
}

TEST(ReadArchive, RefusesForgedTables) {
  const std::vector<uint8_t> good = testarc::BuildRarc(kTree);
  // RARC header offsets count from 0x20, so the entry table lies at 0x20 plus the field at 0x2C.
  // The node table is fixed at 0x40, with 16 bytes per node, and entries take 20 bytes each.
  const uint32_t entries = 0x20 + LoadBigEndian32(good.data() + 0x2C);
  const uint32_t nodes = 0x40;
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>*)> forge;
    const char* message;
  };
  const Case cases[] = {
      {"a subdirectory entry naming the root",
       [&](std::vector<uint8_t>* b) { StoreBigEndian32(b->data() + entries + 20 + 8, 0); },
       "a loop"},
      {"a subdirectory entry naming a node past the table",
       [&](std::vector<uint8_t>* b) { StoreBigEndian32(b->data() + entries + 20 + 8, 99); },
       "past the"},
      // Nodes breadth first: root, maps, snd, deep; entries 13 to 15 are
      // deep's (d, ".", "..").
      {"two nodes sharing entries (deep's \".\" is met in snd)",
       [&](std::vector<uint8_t>* b) {
         // Node 2 (snd) is given 3 entries starting at 13, the same ones as deep. Entry 14, deep's
         // ".", then names directory 3 while lying in directory 2.
         StoreBigEndian16(b->data() + nodes + 32 + 10, 3);
         StoreBigEndian32(b->data() + nodes + 32 + 12, 13);
       },
       "entry 14 (.) names directory 3, not its own"},
      {"a \".\" naming another directory, whose subtree it would hide",
       [&](std::vector<uint8_t>* b) { StoreBigEndian32(b->data() + entries + 14 * 20 + 8, 1); },
       "entry 14 (.) names directory 1, not its own"},
      {"a \"..\" naming the root instead of the parent",
       [&](std::vector<uint8_t>* b) { StoreBigEndian32(b->data() + entries + 15 * 20 + 8, 0); },
       "entry 15 (..) names directory 0, not its parent"},
      {"a node's entries past the table",
       [&](std::vector<uint8_t>* b) { StoreBigEndian16(b->data() + nodes + 48 + 10, 60000); },
       "past the"},
      {"an entry table past the end",
       [&](std::vector<uint8_t>* b) { StoreBigEndian32(b->data() + 0x28, 1000000); },
       "reaches past the end"},
      {"no directories",
       [&](std::vector<uint8_t>* b) { StoreBigEndian32(b->data() + 0x20, 0); }, "at least 1"},
      {"an entry's name past the string table",
       [&](std::vector<uint8_t>* b) { StoreBigEndian16(b->data() + entries + 20 + 6, 0xFFF0); },
       "entry 1: its name offset 65520 lies past the end of the string table"},
      {"the root's name past the string table",
       [&](std::vector<uint8_t>* b) { StoreBigEndian32(b->data() + nodes + 4, 0x10000); },
       "the root directory: its name offset 65536 lies past"},
      {"the last directory's entries one past the entry table",
       [&](std::vector<uint8_t>* b) {
         // The tree has 16 entries: six for the root, five for maps, two for snd and three for
         // deep.
         const uint32_t total = LoadBigEndian32(b->data() + 0x28);
         // The node with the highest first-entry index owns the last entries. Setting its count to
         // total - first + 1 makes its range end exactly one past the table.
         uint32_t last = 0;  // the node whose entries come last
         for (uint32_t n = 1; n < 4; ++n) {
           if (LoadBigEndian32(b->data() + nodes + 16 * n + 12) >
               LoadBigEndian32(b->data() + nodes + 16 * last + 12)) {
             last = n;
           }
         }
         const uint32_t first = LoadBigEndian32(b->data() + nodes + 16 * last + 12);
         StoreBigEndian16(b->data() + nodes + 16 * last + 10,
                          static_cast<uint16_t>(total - first + 1));
       },
       "past the 16 of the entry table"},
      {"a cut header", [&](std::vector<uint8_t>* b) { b->resize(0x30); }, "shorter than"},
      {"no magic", [&](std::vector<uint8_t>* b) { (*b)[0] = 'X'; }, "not a RARC, U8 or SARC"},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> bytes = good;
    c.forge(&bytes);
    MemoryImage image(bytes.data(), bytes.size());
    Archive archive;
    std::string error;
    EXPECT_FALSE(ReadArchive(image, &archive, &error)) << c.what;
    EXPECT_NE(error.find(c.message), std::string::npos) << c.what << ": " << error;
  }
  // Directories nested deeper than 256 levels.
  testimg::Node deep = File("bottom", "b");
  // 258 levels below the root is more than the limit of 256.
  for (int level = 0; level < 258; ++level) deep = Dir("d", {deep});
  {
    const std::vector<uint8_t> bytes = testarc::BuildRarc({deep});
    MemoryImage image(bytes.data(), bytes.size());
    Archive archive;
    std::string error;
    EXPECT_FALSE(ReadArchive(image, &archive, &error));
    EXPECT_NE(error.find("nest deeper than 256"), std::string::npos) << error;
  }
  // A U8 node table inside the header.
  {
    std::vector<uint8_t> bytes = testarc::BuildU8(kTree);
    // Offset 0x10 falls inside U8's own header, so the node table would overlap it.
    StoreBigEndian32(bytes.data() + kU8TableOffsetField, 0x10);
    MemoryImage image(bytes.data(), bytes.size());
    Archive archive;
    std::string error;
    EXPECT_FALSE(ReadArchive(image, &archive, &error));
    EXPECT_NE(error.find("lies inside the header"), std::string::npos) << error;
  }
  // A U8 node whose name lies past the string table.
  {
    std::vector<uint8_t> bytes = testarc::BuildU8(kTree);
    const uint32_t table = LoadBigEndian32(bytes.data() + kU8TableOffsetField);
    // U8 nodes are 12 bytes and start with a type byte. Byte +1 of node 1 is therefore the top
    // byte of its name offset, which puts the offset at 0x7F0000 or above.
    bytes[table + 12 + 1] = 0x7F;  // node 1's 24-bit name offset
    MemoryImage image(bytes.data(), bytes.size());
    Archive archive;
    std::string error;
    EXPECT_FALSE(ReadArchive(image, &archive, &error));
    EXPECT_NE(error.find("entry 1: its name offset"), std::string::npos) << error;
  }
  // A file whose data lies past the end is kept, for extraction to report.
  std::vector<uint8_t> bytes = good;
  // Offset +12 of entry 0 (z.bin) is its data offset. 1 << 30 lies past the buffer, yet the read
  // still succeeds.
  StoreBigEndian32(bytes.data() + entries + 12, 1u << 30);
  std::string error;
  EXPECT_EQ(Contents(bytes, &error)[0], "/z.bin past the end");
}

TEST(WriteArchive, NewArchivesFollowTheDocumentedLayout) {
  ArchiveItem root;
  root.directory = true;
  TempDir tmp;
  ASSERT_EQ(mkdir((tmp / "t").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((tmp / "t/sub").c_str(), 0755), 0);
  ASSERT_TRUE(testproc::WriteFile(tmp / "t/b", "bee"));
  ASSERT_TRUE(testproc::WriteFile(tmp / "t/A", "ay"));
  ASSERT_TRUE(testproc::WriteFile(tmp / "t/sub/x", std::string(33, 'x')));
  SourceNode tree;
  std::string error;
  // ScanTree reads the directory and ReadNewTree turns it into the item tree that WriteArchive
  // takes.
  ASSERT_TRUE(ScanTree(tmp / "t", &tree, &error)) << error;
  ASSERT_TRUE(ReadNewTree(&tree, &root, &error)) << error;
  // New archives sort names by byte value, so "A" (0x41) comes before "b".
  const std::vector<std::string> lines = {"/A=ay", "/b=bee", "/sub",
                                          "/sub/x=" + std::string(33, 'x')};
  for (ArchiveFormat format : {ArchiveFormat::kRarc, ArchiveFormat::kU8}) {
    ArchiveSettings settings;
    settings.format = format;
    settings.rootName = "t";
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(WriteArchive(root, settings, &bytes, &error)) << error;
    EXPECT_EQ(Contents(bytes, &error), lines);
    EXPECT_EQ(bytes.size() % 32, 0u);
    MemoryImage image(bytes.data(), bytes.size());
    Archive archive;
    ASSERT_TRUE(ReadArchive(image, &archive, &error));
    for (const FstEntry& entry : archive.table.entries) {
      // For entries of type 0 the field holds a data offset, and each one must be aligned to 32.
      if (entry.type == 0) {
        EXPECT_EQ(entry.offsetOrParent % 32, 0u) << entry.name;
      }
    }
    if (format == ArchiveFormat::kU8) continue;
    // RARC: sizes and sections, hashes, "." and "..", IDs = indices.
    EXPECT_EQ(LoadBigEndian32(bytes.data() + kRarcFileSizeField), bytes.size());
    // The data offset, like the section offsets, counts from 0x20, and the data section must end
    // exactly at the end of the file.
    const uint32_t data_start = 0x20 + LoadBigEndian32(bytes.data() + kRarcDataOffsetField);
    EXPECT_EQ(data_start % 32, 0u);
    EXPECT_EQ(data_start + LoadBigEndian32(bytes.data() + kRarcDataSizeField), bytes.size());
    // The MRAM size equals the whole data size, so every new file goes to MRAM.
    EXPECT_EQ(LoadBigEndian32(bytes.data() + kRarcMramSizeField),
              LoadBigEndian32(bytes.data() + kRarcDataSizeField));
    for (size_t field : {kRarcEntryOffsetField, kRarcStringOffsetField}) {
      EXPECT_EQ(LoadBigEndian32(bytes.data() + 0x20 + field) % 32, 0u);
    }
    EXPECT_EQ(bytes[0x20 + kRarcIdsAreIndicesField], 1);
    // The root has A, b, sub, "." and "..", and sub has x, "." and "..", which makes 8 entries;
    // the next ID is therefore 8.
    EXPECT_EQ(LoadBigEndian16(bytes.data() + 0x20 + kRarcNextIdField), 8);  // 8 entries
    const auto a = testarc::FindRarcEntries(bytes, "A");
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].id, 0);
    // The hash of a one-character name is that character's code. The rule is h = h * 3 + c for
    // each character, as the sub case shows.
    EXPECT_EQ(a[0].hash, 'A');
    EXPECT_EQ(a[0].flags, 0x11);
    const auto sub = testarc::FindRarcEntries(bytes, "sub");
    ASSERT_EQ(sub.size(), 1u);
    EXPECT_EQ(sub[0].hash, ('s' * 3 + 'u') * 3 + 'b');
    EXPECT_EQ(sub[0].data, 1u);  // node 1
    const auto dot = testarc::FindRarcEntries(bytes, ".");
    ASSERT_EQ(dot.size(), 2u);
    EXPECT_EQ(dot[0].data, 0u);  // each directory's own node
    EXPECT_EQ(dot[1].data, 1u);
    const auto up = testarc::FindRarcEntries(bytes, "..");
    ASSERT_EQ(up.size(), 2u);
    // The root has no parent, so its ".." holds all ones.
    EXPECT_EQ(up[0].data, 0xFFFFFFFFu);  // the root's
    EXPECT_EQ(up[1].data, 0u);
    // Nodes are 16 bytes from 0x40: node 0 has the fixed tag "ROOT", and node 1 is sub.
    EXPECT_EQ(std::memcmp(bytes.data() + 0x40, "ROOT", 4), 0);
    EXPECT_EQ(std::memcmp(bytes.data() + 0x50, "SUB ", 4), 0);
    // The root node's hash comes from the root name "t".
    EXPECT_EQ(LoadBigEndian16(bytes.data() + 0x40 + kRarcNodeHashField), 't');
  }
}

// What the formats cannot hold is refused: more entries in one RARC
// directory than its 16-bit count, names past RARC's 16-bit and U8's 24-bit
// string offsets.
TEST(WriteArchive, RefusesWhatTheFormatCannotHold) {
  // Makes a root with count files named by their decimal index, padded with 'n' to name_length, so
  // every name is distinct.
  auto many = [](size_t count, size_t name_length) {
    ArchiveItem root;
    root.directory = true;
    for (size_t k = 0; k < count; ++k) {
      ArchiveItem file;
      file.name = std::to_string(k);
      file.name.resize(std::max(file.name.size(), name_length), 'n');
      root.children.push_back(std::move(file));
    }
    return root;
  };
  struct Case {
    ArchiveFormat format;
    ArchiveItem root;
    const char* message;
  };
  const Case cases[] = {
      {ArchiveFormat::kRarc, many(65534, 1), "more than a RARC directory can"},
      {ArchiveFormat::kRarc, many(300, 250), "64 KiB a RARC string table"},
      {ArchiveFormat::kU8, many(70000, 250), "16 MiB a U8 string table"},
  };
  for (const Case& c : cases) {
    ArchiveSettings settings;
    settings.format = c.format;
    std::vector<uint8_t> out;
    std::string error;
    EXPECT_FALSE(WriteArchive(c.root, settings, &out, &error)) << c.message;
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
  }
  // Just below the limits they are written.
  ArchiveSettings settings;
  std::vector<uint8_t> out;
  std::string error;
  // 250 × 251 = 62750 bytes fits the RARC string table, and this uses the default settings.
  EXPECT_TRUE(WriteArchive(many(250, 250), settings, &out, &error)) << error;
}

TEST(UnwrapArchive, BothCompressionsRoundTripAndForgedSizesAreRefused) {
  const std::vector<uint8_t> raw = testarc::BuildRarc(kTree);
  for (ArchiveCompression compression : {ArchiveCompression::kYaz0, ArchiveCompression::kYay0,
                                         ArchiveCompression::kNone}) {
    std::vector<uint8_t> file, back;
    std::string error;
    ASSERT_TRUE(WrapArchive(raw, compression, false, &file, &error)) << error;
    // Every wrapper, including kNone, pads the file to a multiple of 32.
    EXPECT_EQ(file.size() % 32, 0u);
    ArchiveCompression found;
    ASSERT_TRUE(UnwrapArchive(file, &found, &back, &error)) << error;
    EXPECT_EQ(found, compression);
    EXPECT_EQ(back, raw);
  }
  std::vector<uint8_t> file;
  std::string error;
  ASSERT_TRUE(WrapArchive(raw, ArchiveCompression::kYaz0, false, &file, &error));
  // The size field at offset 4 is made to claim 89 times the file's length, and UnwrapArchive must
  // refuse it.
  StoreBigEndian32(file.data() + 4, static_cast<uint32_t>(file.size() * 89));
  std::vector<uint8_t> back;
  ArchiveCompression found;
  EXPECT_FALSE(UnwrapArchive(file, &found, &back, &error));
  EXPECT_NE(error.find("more than its"), std::string::npos) << error;
}

using testarc::Rebuild;

TEST(RebuildArchive, UnchangedGivesTheArchiveItself) {
  for (const std::vector<uint8_t>& bytes : {testarc::BuildRarc(kTree), testarc::BuildU8(kTree)}) {
    TempDir tmp;
    ArchiveRebuildReport report;
    // The change does nothing, so the rebuild must return the original bytes.
    EXPECT_EQ(Rebuild(bytes, tmp, [](const std::string&) {}, &report), bytes);
    EXPECT_TRUE(report.unchanged);
    // kTree holds five files: z.bin, m1.dat, d, empty and a.txt.
    EXPECT_EQ(report.kept, 5u);
  }
}

// Directories count as content, even empty ones: adding "more" or removing the empty "snd" must
// change the result.
TEST(RebuildArchive, AnEmptyDirectoryAddedOrRemovedIsAChange) {
  const std::vector<uint8_t> bytes = testarc::BuildRarc(kTree);
  for (const bool add : {true, false}) {
    TempDir tmp;
    ArchiveRebuildReport report;
    const std::vector<uint8_t> out = Rebuild(
        bytes, tmp,
        [&](const std::string& dir) {
          if (add) {
            mkdir((dir + "/more").c_str(), 0755);
          } else {
            rmdir((dir + "/snd").c_str());
          }
        },
        &report);
    EXPECT_FALSE(report.unchanged) << add;
    std::string error;
    const std::vector<std::string> lines = Contents(out, &error);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), add ? "/more" : "/snd"), add ? 1 : 0);
  }
}

// Files whose bytes pass what an archive can hold are refused before any
// is read (two sparse files of 3 GiB: nothing is allocated for them).
TEST(ArchiveBuild, RefusesTreesPastTheFormatsLimitBeforeReading) {
  TempDir tmp;
  ASSERT_EQ(mkdir((tmp / "t").c_str(), 0755), 0);
  for (const char* name : {"t/a", "t/b"}) {
    ASSERT_TRUE(testproc::WriteFile(tmp / name, ""));
    // truncate makes each file 3 GiB without writing data. Together they pass the limit, and the
    // tests expect the refusal before any file is read.
    ASSERT_EQ(truncate((tmp / name).c_str(), 3ll << 30), 0);
  }
  SourceNode tree;
  std::string error;
  ASSERT_TRUE(ScanTree(tmp / "t", &tree, &error)) << error;
  ArchiveItem root;
  EXPECT_FALSE(ReadNewTree(&tree, &root, &error));
  EXPECT_NE(error.find("more than an archive can hold"), std::string::npos) << error;
  const std::vector<uint8_t> bytes = testarc::BuildU8(kTree);
  MemoryImage image(bytes.data(), bytes.size());
  Archive archive;
  ASSERT_TRUE(ReadArchive(image, &archive, &error));
  std::vector<uint8_t> out;
  ArchiveRebuildReport report;
  error.clear();
  // RebuildArchive applies the same limit to a scanned tree.
  EXPECT_FALSE(RebuildArchive(archive, bytes, &tree, &out, &report, &error));
  EXPECT_NE(error.find("more than an archive can hold"), std::string::npos) << error;
}

TEST(RebuildArchive, ASameLengthChangeIsWritten) {
  for (const std::vector<uint8_t>& bytes : {testarc::BuildRarc(kTree), testarc::BuildU8(kTree)}) {
    TempDir tmp;
    ArchiveRebuildReport report;
    const std::vector<uint8_t> out = Rebuild(
        bytes, tmp,
        [](const std::string& dir) { testproc::WriteFile(dir + "/maps/m1.dat", "MAP ONE"); },
        &report);
    std::string error;
    EXPECT_EQ(Contents(out, &error)[2], "/maps/m1.dat=MAP ONE");
    EXPECT_FALSE(report.unchanged);
    EXPECT_EQ(report.changed, 1u);
  }
}

TEST(RebuildArchive, ChangesKeepOrderAndAttributes) {
  std::vector<uint8_t> bytes = testarc::BuildRarc(kTree);
  // SetRarcEntry sets a file's ID and flags; the results below show that they are kept through a
  // change.
  testarc::SetRarcEntry(&bytes, "m1.dat", 7, 0x21);      // ARAM
  testarc::SetRarcEntry(&bytes, "a.txt", 200, 0x41);     // DVD
  TempDir tmp;
  ArchiveRebuildReport report;
  const std::vector<uint8_t> out = Rebuild(
      bytes, tmp,
      [](const std::string& dir) {
        testproc::WriteFile(dir + "/maps/m1.dat", "map one, longer now");
        testproc::WriteFile(dir + "/maps/new", "N");
        testproc::WriteFile(dir + "/snd/bgm", "B");
        std::remove((dir + "/maps/deep/d").c_str());
      },
      &report);
  std::string error;
  EXPECT_EQ(Contents(out, &error),
            (std::vector<std::string>{"/z.bin=last by name, first in order", "/maps",
                                      "/maps/m1.dat=map one, longer now", "/maps/deep",
                                      "/maps/empty=", "/maps/new=N", "/snd", "/snd/bgm=B",
                                      "/a.txt=" + std::string(70, 'a')}));
  EXPECT_FALSE(report.unchanged);
  // Kept are z.bin, empty and a.txt; changed is m1.dat; added are new and bgm; removed is d.
  EXPECT_EQ(report.kept, 3u);
  EXPECT_EQ(report.changed, 1u);
  EXPECT_EQ(report.added, 2u);
  EXPECT_EQ(report.removed, 1u);
  // Kept: IDs, flags, the root's name and the ID mode; new files from the
  // next free ID (the archive's 106), MRAM.
  const auto m1 = testarc::FindRarcEntries(out, "m1.dat");
  ASSERT_EQ(m1.size(), 1u);
  EXPECT_EQ(m1[0].id, 7);
  EXPECT_EQ(m1[0].flags, 0x21);
  EXPECT_EQ(testarc::FindRarcEntries(out, "a.txt")[0].id, 200);
  // The new file gets the ID after the highest one in the archive (200), with the default flags
  // 0x11.
  EXPECT_EQ(testarc::FindRarcEntries(out, "new")[0].id, 201);
  EXPECT_EQ(testarc::FindRarcEntries(out, "new")[0].flags, 0x11);
  // IDs no longer equal indices, so the mode flag is cleared.
  EXPECT_EQ(out[0x20 + kRarcIdsAreIndicesField], 0);
  // Data grouped MRAM, ARAM, DVD, with the sizes of the groups.
  EXPECT_LT(testarc::FindRarcEntries(out, "new")[0].data, m1[0].data);
  EXPECT_LT(m1[0].data, testarc::FindRarcEntries(out, "a.txt")[0].data);
  // ARAM holds only m1.dat, whose 19 bytes pad to 32. DVD holds a.txt, whose 70 bytes pad to 96.
  EXPECT_EQ(LoadBigEndian32(out.data() + kRarcAramSizeField), 32u);
  EXPECT_EQ(LoadBigEndian32(out.data() + kRarcDvdSizeField), 96u);
}

TEST(RebuildArchive, AFileTurnedDirectoryAndARemovedDirectory) {
  const std::vector<uint8_t> bytes = testarc::BuildU8(kTree);
  TempDir tmp;
  ArchiveRebuildReport report;
  const std::vector<uint8_t> out = Rebuild(
      bytes, tmp,
      [](const std::string& dir) {
        std::remove((dir + "/z.bin").c_str());
        mkdir((dir + "/z.bin").c_str(), 0755);
        testproc::WriteFile(dir + "/z.bin/inner", "I");
        // A directory removed with its content.
        std::remove((dir + "/maps/deep/d").c_str());
        rmdir((dir + "/maps/deep").c_str());
      },
      &report);
  std::string error;
  // Kept entries keep their order, and z.bin, now a directory, moves to the end with its new file.
  EXPECT_EQ(Contents(out, &error),
            (std::vector<std::string>{"/maps", "/maps/m1.dat=map one", "/maps/empty=", "/snd",
                                      "/a.txt=" + std::string(70, 'a'), "/z.bin",
                                      "/z.bin/inner=I"}));
  // The counts agree with counting only files: z.bin and d as removed, and inner as added.
  EXPECT_EQ(report.removed, 2u);
  EXPECT_EQ(report.added, 1u);
}

}  // namespace
