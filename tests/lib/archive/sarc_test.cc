// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "archive/archive_build.h"
#include "tree/table_walk.h"
#include "tree/tree_extract.h"
#include "tree/tree_scan.h"
#include "tests/lib/archive/extract_and_rebuild.h"
#include "tests/support/archive_writer.h"
#include "tests/support/process.h"

namespace {

using testarc::SarcFile;
using testproc::TempDir;

// A SARC record as the bytes hold it, read here without the library.
struct RawRecord {
  uint32_t hash, attributes, start, end;
  std::string name;
  std::string data;
};

struct RawSarc {
  bool little = false;
  uint32_t multiplier = 0;
  uint32_t dataOffset = 0;
  std::vector<RawRecord> records;
};

// Reads the SARC header, record table and name strings straight from the bytes, as stored, without
// bounds checks, so the tests can check what the library wrote without relying on the library's
// reader.
RawSarc ParseSarc(const std::vector<uint8_t>& b) {
  RawSarc sarc;
  // Byte 6 starts the byte-order mark: 0xFF there means little-endian, and anything else is read
  // as big-endian.
  sarc.little = b[6] == 0xFF;
  // Assembles a value of |bytes| bytes starting at |at|. Little-endian puts byte k at shift 8*k,
  // big-endian puts the first byte highest. For example, 0x12 0x34 reads as 0x1234 big-endian and
  // as 0x3412 little-endian.
  auto get = [&](size_t at, int bytes) {
    uint32_t v = 0;
    for (int k = 0; k < bytes; ++k) {
      v |= uint32_t{b[at + k]} << (8 * (sarc.little ? k : bytes - 1 - k));
    }
    return v;
  };
  sarc.dataOffset = get(12, 4);
  sarc.multiplier = get(0x1C, 4);
  // The record count is the 2-byte field at 0x1A.
  const uint32_t count = get(0x1A, 2);
  // Names start after the 0x20-byte header area, 16 bytes per record, and the 8-byte header that
  // follows the records. With one record that is 0x20 + 16 + 8 = 0x38.
  const size_t names = 0x20 + 16 * count + 8;
  for (uint32_t k = 0; k < count; ++k) {
    const size_t at = 0x20 + 16 * k;
    RawRecord r{get(at, 4), get(at + 4, 4), get(at + 8, 4), get(at + 12, 4), "", ""};
    // Zero attributes mark an unnamed record, which keeps an empty name.
    if (r.attributes != 0) {
      // The low 24 bits are the name's offset in 4-byte units from the start of the names. The
      // name runs up to its terminating zero byte.
      r.name = reinterpret_cast<const char*>(b.data() + names + (r.attributes & 0xFFFFFF) * 4);
    }
    // Start and end are relative to the data offset from the header.
    r.data.assign(b.begin() + sarc.dataOffset + r.start, b.begin() + sarc.dataOffset + r.end);
    sarc.records.push_back(r);
  }
  return sarc;
}

// Every entry as "path" or "path=bytes", sorted (SARC order follows hashes).
std::vector<std::string> Contents(const std::vector<uint8_t>& bytes, Archive* archive,
                                  std::string* error) {
  // On a read failure the result is one "error: ..." line, so a failed comparison shows the
  // reader's message.
  MemoryImage image(bytes.data(), bytes.size());
  if (!ReadArchive(image, archive, error)) return {"error: " + *error};
  std::vector<std::string> lines;
  TableWalk walk(archive->table);
  while (walk.Next()) {
    const WalkEntry& e = walk.entry();
    lines.push_back(e.isDirectory ? std::string(e.path)
                                  : std::string(e.path) + "=" +
                                        std::string(bytes.begin() + e.dataOffset,
                                                    bytes.begin() + e.dataOffset + e.dataLength));
  }
  // Sorting makes the comparison independent of record order and of walk order.
  std::sort(lines.begin(), lines.end());
  return lines;
}

// The last entry has no name and a fixed hash, and it is listed under a name made from that hash.
// The alignments of 0x2000 and 0x1000 are larger than the reader could infer from packing alone.
const std::vector<SarcFile> kFiles = {
    {"Model/Enemy.bfres", std::string(300, 'm'), 0x2000},
    {"Model/Tex/grass.bntx", "texture", 0x1000},
    {"Layout/menu.bflyt", "layout bytes", 4},
    {"top.txt", "top", 8},
    {"", "no name", 0x10, false, true, 0xDEADBEEF},
};

// Folders appear as entries of their own, derived from the slashes in the paths: three folders and
// five files, eight lines in all.
const std::vector<std::string> kLines = {
    "/Layout", "/Layout/menu.bflyt=layout bytes", "/Model", "/Model/Enemy.bfres=" + std::string(300, 'm'),
    "/Model/Tex", "/Model/Tex/grass.bntx=texture", "/_unnamed_deadbeef=no name", "/top.txt=top"};

TEST(ReadSarc, BothByteOrdersGiveTheSameTreeWithFoldersFromThePaths) {
  for (const bool little : {false, true}) {
    const std::vector<uint8_t> bytes = testarc::BuildSarc(kFiles, little, 0x65);
    Archive archive;
    std::string error;
    EXPECT_EQ(Contents(bytes, &archive, &error), kLines) << (little ? "little" : "big");
    EXPECT_EQ(archive.format, ArchiveFormat::kSarc);
    EXPECT_EQ(archive.sarc.littleEndian, little);
    EXPECT_EQ(archive.wrongHashes, 0u);
    // Each file's boundary is at least the one it was written on.
    TableWalk walk(archive.table);
    while (walk.Next()) {
      if (walk.entry().isDirectory) continue;
      const SarcAttributes& a = archive.sarcFiles[walk.entry().index];
      // Every file's offset must be a multiple of the alignment the reader recorded for it.
      EXPECT_EQ(walk.entry().dataOffset % a.alignment, 0u);
      if (walk.entry().path == "/Model/Enemy.bfres") {
        EXPECT_EQ(a.alignment, 0x2000u);
      }
      if (walk.entry().path == "/_unnamed_deadbeef") {
        EXPECT_FALSE(a.named);
        EXPECT_EQ(a.hash, 0xDEADBEEFu);
      }
    }
    EXPECT_EQ(archive.largestAlignment, 0x2000u);
  }
}

TEST(ReadSarc, NameHashesAreCheckedBothWays) {
  // A name with a byte past 0x7F hashed as a signed byte is right; one
  // whose hash is neither way is counted.
  const std::string name = "caf\xe9.bin";
  uint32_t signed_hash = 0;
  // Each byte is sign-extended before it is added, so the 0xE9 byte contributes 0xFFFFFFE9.
  for (const char c : name) signed_hash = signed_hash * 0x65 + static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(c)));
  SarcFile good{name, "x", 4, true, true, signed_hash};
  SarcFile wrong{"wrong.bin", "y", 4, true, true, 12345};
  Archive archive;
  std::string error;
  Contents(testarc::BuildSarc({good, wrong}, false), &archive, &error);
  EXPECT_TRUE(archive.sarc.signedHash);
  // Only "wrong.bin" fails: its hash 12345 matches neither the signed nor the unsigned reading.
  EXPECT_EQ(archive.wrongHashes, 1u);
  // Confirms that the unsigned reading really differs, so the test can only pass through the
  // signed check.
  EXPECT_NE(SarcNameHash(name, 0x65, false), signed_hash);
}

TEST(ReadSarc, RefusesForgedTables) {
  // Record fields sit at 0x20 (hash), 0x24 (attributes), 0x28 (start) and 0x2C (end). The SFNT
  // magic is at 0x30, right after the one record.
  const std::vector<uint8_t> good = testarc::BuildSarc({{"a/b.bin", "data", 4}}, false);
  // Big-endian offsets of the one record and the name table.
  const struct {
    const char* what;
    std::function<void(std::vector<uint8_t>*)> forge;
    const char* message;
  } cases[] = {
      {"byte-order mark", [](std::vector<uint8_t>* b) { (*b)[6] = 0x12; }, "byte-order mark"},
      {"header size", [](std::vector<uint8_t>* b) { (*b)[5] = 0x18; }, "20-byte SARC header"},
      {"records past the end", [](std::vector<uint8_t>* b) { (*b)[0x1A] = 0xFF; (*b)[0x1B] = 0xFF; },
       "reach past the end"},
      {"no SFNT", [](std::vector<uint8_t>* b) { (*b)[0x30] = 'X'; }, "no SFNT"},
      {"data before the names", [](std::vector<uint8_t>* b) { (*b)[0x0E] = 0; (*b)[0x0F] = 0x10; },
       "before the end of its name table"},
      {"data past the end", [](std::vector<uint8_t>* b) { (*b)[0x0C] = 0x7F; }, "past the end"},
      {"name past the names", [](std::vector<uint8_t>* b) { (*b)[0x26] = 0x40; },
       "name offset"},
      {"end before start", [](std::vector<uint8_t>* b) { (*b)[0x2B] = 8; (*b)[0x2F] = 4; },
       "ends (4) before it starts (8)"},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> bytes = good;
    c.forge(&bytes);
    MemoryImage image(bytes.data(), bytes.size());
    Archive archive;
    std::string error;
    EXPECT_FALSE(ReadArchive(image, &archive, &error)) << c.what;
    EXPECT_NE(error.find(c.message), std::string::npos) << c.what << ": " << error;
  }
  // A name nesting deeper than any tree is refused; data past the end is
  // kept for extraction to report.
  std::string deep;
  for (int k = 0; k < 300; ++k) deep += "d/";
  // 300 levels of "d/" exceed the 256-level limit, so this archive must be refused.
  for (const auto& [bytes, ok] :
       {std::make_pair(testarc::BuildSarc({{deep + "f", "x", 4}}, true), false)}) {
    MemoryImage image(bytes.data(), bytes.size());
    Archive archive;
    std::string error;
    EXPECT_EQ(ReadArchive(image, &archive, &error), ok) << error;
    EXPECT_NE(error.find("deeper than 256"), std::string::npos) << error;
  }
  std::vector<uint8_t> cut = good;
  cut[0x2F] = 0x7F;  // the record's end far past the archive
  MemoryImage image(cut.data(), cut.size());
  Archive archive;
  std::string error;
  // The record's end lies far past the data, yet reading succeeds.
  EXPECT_TRUE(ReadArchive(image, &archive, &error)) << error;
}

using testarc::Rebuild;

TEST(RebuildSarc, UnchangedIsTheSameBytesAndAChangeKeepsOrderAlignmentAndForm) {
  for (const bool little : {false, true}) {
    const std::vector<uint8_t> bytes = testarc::BuildSarc(kFiles, little, 0x1F);
    TempDir tmp;
    ArchiveRebuildReport report;
    // With no edits, the rebuild reproduces the input byte for byte.
    EXPECT_EQ(Rebuild(bytes, tmp, [](const std::string&) {}, &report), bytes);
    EXPECT_TRUE(report.unchanged);

    TempDir tmp2;
    const std::vector<uint8_t> out = Rebuild(
        bytes, tmp2,
        [](const std::string& dir) {
          testproc::WriteFile(dir + "/Layout/menu.bflyt", "a longer layout, moved along");
          testproc::WriteFile(dir + "/Model/Boss.bfres", "new model");
          std::filesystem::create_directory(dir + "/Sound");
          testproc::WriteFile(dir + "/Sound/new.bin", "new sound");
          std::remove((dir + "/top.txt").c_str());
        },
        &report);
    // Only menu.bflyt is changed, Boss.bfres and new.bin are added, and top.txt is removed.
    EXPECT_EQ(report.changed, 1u);
    EXPECT_EQ(report.added, 2u);
    EXPECT_EQ(report.removed, 1u);
    const RawSarc raw = ParseSarc(out);
    EXPECT_EQ(raw.little, little);
    // The name-hash multiplier of the source, 0x1F, carries over to the rebuilt archive.
    EXPECT_EQ(raw.multiplier, 0x1Fu);
    std::map<std::string, RawRecord> by_name;
    for (size_t k = 0; k < raw.records.size(); ++k) {
      const RawRecord& r = raw.records[k];
      if (k > 0) {
        EXPECT_LE(raw.records[k - 1].hash, r.hash) << "records sorted by hash";
      }
      if (r.attributes != 0) {
        EXPECT_EQ(r.hash, testarc::SarcHash(r.name, 0x1F)) << r.name;
      }
      // Unnamed records share the key "(unnamed)", and the kFiles list has one of them.
      by_name[r.attributes == 0 ? "(unnamed)" : r.name] = r;
    }
    // Five original records, minus one removed, plus two added, gives six.
    ASSERT_EQ(by_name.size(), 6u);
    EXPECT_EQ(by_name["Layout/menu.bflyt"].data, "a longer layout, moved along");
    EXPECT_EQ(by_name["(unnamed)"].hash, 0xDEADBEEFu);
    EXPECT_EQ(by_name["(unnamed)"].data, "no name");
    // Kept files keep their boundaries; a new .bfres takes the largest a
    // .bfres had, another new file the documented default.
    const uint32_t data = raw.dataOffset;
    EXPECT_EQ((data + by_name["Model/Enemy.bfres"].start) % 0x2000, 0u);
    EXPECT_EQ((data + by_name["Model/Tex/grass.bntx"].start) % 0x1000, 0u);
    EXPECT_EQ((data + by_name["Model/Boss.bfres"].start) % 0x2000, 0u);
    EXPECT_EQ((data + by_name["Sound/new.bin"].start) % kSarcNewFileAlignment, 0u);
    // The start of the data area is itself aligned to the largest file alignment.
    EXPECT_EQ(data % 0x2000, 0u);
    Archive again;
    std::string error;
    // Six files plus the folders Layout, Model, Model/Tex and Sound gives ten lines.
    EXPECT_EQ(Contents(out, &again, &error).size(), 10u) << error;
  }
}

TEST(WriteSarc, ANewArchiveFromATree) {
  ArchiveItem root;
  root.directory = true;
  ArchiveItem dir;
  dir.name = "dir";
  dir.directory = true;
  // Files are added out of order. The writer must still sort the records by hash, which is checked
  // below.
  for (const char* name : {"b", "a", "c"}) {
    ArchiveItem file;
    file.name = name;
    file.data.assign(name, name + 1);
    dir.children.push_back(file);
  }
  root.children.push_back(dir);
  ArchiveSettings settings;
  settings.format = ArchiveFormat::kSarc;
  settings.sarc.littleEndian = true;
  std::vector<uint8_t> out;
  std::string error;
  ASSERT_TRUE(WriteArchive(root, settings, &out, &error)) << error;
  const RawSarc raw = ParseSarc(out);
  ASSERT_EQ(raw.records.size(), 3u);
  EXPECT_TRUE(raw.little);
  for (size_t k = 0; k < 3; ++k) {
    // Hashes use SarcHash's default multiplier, since the settings leave it unset.
    EXPECT_EQ(raw.records[k].hash, testarc::SarcHash(raw.records[k].name));
    // The writer sets the top attribute byte to 1 on every named record.
    EXPECT_EQ(raw.records[k].attributes >> 24, 1u);
    EXPECT_EQ((raw.dataOffset + raw.records[k].start) % kSarcNewFileAlignment, 0u);
    if (k > 0) {
      EXPECT_LT(raw.records[k - 1].hash, raw.records[k].hash);
    }
  }
  // Names padded to 4 bytes: "dir/a" takes 8.
  EXPECT_EQ(raw.records[1].attributes & 0xFFFFFF, 2u);
  Archive archive;
  EXPECT_EQ(Contents(out, &archive, &error),
            (std::vector<std::string>{"/dir", "/dir/a=a", "/dir/b=b", "/dir/c=c"}));
}

}  // namespace
