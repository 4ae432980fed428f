// SPDX-License-Identifier: MIT
#include "disc/disc_image.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/support/image_writer.h"

namespace {

using testimg::Dir;
using testimg::File;
using testimg::RawEntry;

// Reads the header and the table of |image|; the error goes to |error|.
bool ReadTable(const testimg::Image& image, FileSystemTable* table,
               std::string* error) {
  MemoryImage reader(image.bytes.data(), image.bytes.size());
  DiscHeader header;
  return ReadDisc(reader, &header, table, error);
}

std::vector<std::string> Names(const FileSystemTable& table) {
  std::vector<std::string> names;
  for (const FstEntry& e : table.entries) names.emplace_back(e.name);
  return names;
}

TEST(ReadFstEntry, DecodesTheTwelveBytes) {
  const uint8_t dir[12] = {1, 0, 0, 0x0A, 0, 0, 0, 0, 0, 0, 0, 5};
  const FstEntry d = ReadFstEntry(dir);
  EXPECT_EQ(d.type, 1);
  EXPECT_EQ(d.nameOffset, 10u);
  EXPECT_EQ(d.offsetOrParent, 0u);
  EXPECT_EQ(d.lengthOrEnd, 5u);

  // Byte 0 never joins the 24-bit name offset; words are big-endian.
  const uint8_t file[12] = {0, 0xFF, 0xFF, 0xFF, 0, 0, 4, 0x40, 0x80, 0, 0, 1};
  const FstEntry f = ReadFstEntry(file);
  EXPECT_EQ(f.type, 0);
  EXPECT_EQ(f.nameOffset, 0xFFFFFFu);
  EXPECT_EQ(f.offsetOrParent, 0x440u);
  EXPECT_EQ(f.lengthOrEnd, 0x80000001u);
}

TEST(ReadFileSystemTable, ReadsEveryEntryAndName) {
  const testimg::Image image = testimg::BuildImage(
      {Dir("maps", {File("level1.dat", "abc")}), File("readme.txt", "hi")});
  FileSystemTable table;
  std::string error;
  ASSERT_TRUE(ReadTable(image, &table, &error)) << error;
  ASSERT_EQ(table.entries.size(), 4u);
  EXPECT_EQ(Names(table), (std::vector<std::string>{"maps", "maps",
                                                    "level1.dat", "readme.txt"}));
  EXPECT_EQ(table.entries[1].type, 1);
  EXPECT_EQ(table.entries[1].lengthOrEnd, 3u);
  EXPECT_EQ(table.entries[2].lengthOrEnd, 3u);
  EXPECT_EQ(table.entries[3].type, 0);
}

TEST(ReadFileSystemTable, RootCountBelowTwoOrNegativeLeavesTheRootAlone) {
  for (uint32_t count : {0u, 1u, 0x80000000u, 0xFFFFFFFFu}) {
    // The root's name is read from 12 bytes past the table start, as the
    // name table of a one-entry table begins there.
    testimg::Image image = testimg::BuildRawImage(
        {{1, 0, 0, count}, {0, 0, 0, 0}}, std::string("xx\0root\0", 8));
    image.SetEntry(0, {1, 12 + 2 + 1, 0, count});
    FileSystemTable table;
    std::string error;
    ASSERT_TRUE(ReadTable(image, &table, &error)) << count;
    ASSERT_EQ(table.entries.size(), 1u) << count;
    EXPECT_EQ(table.entries[0].name, "root") << count;
  }
}

TEST(ReadFileSystemTable, NamesFollowTheNameTableRules) {
  // Entries 1 and 2 share a name; 3 holds high bytes and text after its
  // NUL; 4 starts on the table's last byte; 5 runs to the end with no NUL.
  const std::string names("dir\0same\0\xC3\xA9t\xE9\0after\0tail", 24);
  const uint32_t last = static_cast<uint32_t>(names.size()) - 1;
  const testimg::Image image = testimg::BuildRawImage(
      {{1, 0, 0, 6}, {0, 4, 0, 0}, {0, 4, 0, 0}, {0, 9, 0, 0}, {0, last, 0, 0},
       {0, 20, 0, 0}},
      names);
  FileSystemTable table;
  std::string error;
  ASSERT_TRUE(ReadTable(image, &table, &error)) << error;
  EXPECT_EQ(Names(table),
            (std::vector<std::string>{"dir", "same", "same", "\xC3\xA9t\xE9",
                                      "", "tai"}));
}

TEST(ReadFileSystemTable, ZeroTableSizeGivesEmptyNames) {
  testimg::Image image = testimg::BuildImage({File("a", "1"), File("b", "2")});
  image.SetHeaderWord(0x428, 0);
  FileSystemTable table;
  std::string error;
  ASSERT_TRUE(ReadTable(image, &table, &error)) << error;
  ASSERT_EQ(table.entries.size(), 3u);
  for (const FstEntry& e : table.entries) EXPECT_EQ(e.name, "");
}

// A name too long to create is kept whole for the listing and flagged; only
// past the stored limit is it cut.
TEST(ReadFileSystemTable, LongNamesAreKeptWholeAndFlagged) {
  const std::string longest(kMaxNameLength, 'n');
  const std::string huge(kMaxStoredNameLength + 10, 'h');
  const uint32_t second = static_cast<uint32_t>(kMaxNameLength + 1);
  const uint32_t third = second + static_cast<uint32_t>(kMaxNameLength + 2);
  const std::string names = longest + '\0' + longest + "x" + '\0' + huge + '\0';
  const testimg::Image image = testimg::BuildRawImage(
      {{1, 0, 0, 4}, {0, 0, 0, 0}, {0, second, 0, 0}, {0, third, 0, 0}}, names);
  FileSystemTable table;
  std::string error;
  ASSERT_TRUE(ReadTable(image, &table, &error)) << error;
  EXPECT_EQ(table.entries[1].name, longest);
  EXPECT_FALSE(table.entries[1].nameTooLong);
  EXPECT_EQ(table.entries[2].name, longest + "x");
  EXPECT_TRUE(table.entries[2].nameTooLong);
  EXPECT_FALSE(table.entries[2].nameCut);
  EXPECT_EQ(table.entries[3].name, huge.substr(0, kMaxStoredNameLength));
  EXPECT_TRUE(table.entries[3].nameCut);
}

TEST(ReadFileSystemTable, RefusesTablesOutsideTheirPlace) {
  struct Case {
    const char* what;
    uint32_t fstOffset;
    uint32_t fstSize;
    uint32_t rootCount;
  };
  const testimg::Image base = testimg::BuildImage({File("a", "data")});
  const uint32_t size = static_cast<uint32_t>(base.bytes.size());
  const Case cases[] = {
      {"table offset past the end", size + 1, 0, 2},
      {"table size past the end", base.fstOffset, size, 2},
      {"offset + size wraps around 32 bits", base.fstOffset, 0xFFFFFFF0u, 2},
      {"root entry past the end", size - 4, 4, 2},
      {"entry array past the end", base.fstOffset, base.fstSize, 100000},
      {"more entries than supported", base.fstOffset, base.fstSize,
       kMaxEntryCount + 1},
      {"table at the start of the header", 0, 24, 2},
      {"table on the header's last byte", 0x43F, 24, 2},
  };
  for (const Case& c : cases) {
    testimg::Image image = base;
    image.SetHeaderWord(0x424, c.fstOffset);
    image.SetHeaderWord(0x428, c.fstSize);
    if (c.fstOffset + 12 <= size) image.SetEntry(0, {1, 0, 0, c.rootCount});
    FileSystemTable table;
    std::string error;
    EXPECT_FALSE(ReadTable(image, &table, &error)) << c.what;
    EXPECT_FALSE(error.empty()) << c.what;
    EXPECT_TRUE(table.entries.empty()) << c.what;
  }
}

// Cutting a valid image at every length must either fail cleanly or, once
// the whole table is present, succeed with the same table.
TEST(ReadFileSystemTable, TruncatedAtEveryLength) {
  const testimg::Image image = testimg::BuildImage(
      {Dir("a", {Dir("b", {File("c", "123")})}), File("d", "45")});
  const size_t table_end = image.fstOffset + image.fstSize;
  for (size_t length = 0; length < image.bytes.size(); ++length) {
    testimg::Image cut = image;
    cut.bytes.resize(length);
    FileSystemTable table;
    std::string error;
    const bool ok = ReadTable(cut, &table, &error);
    EXPECT_EQ(ok, length >= table_end) << length;
    if (ok) {
      EXPECT_EQ(table.entries.size(), 5u);
    }
  }
}

// An image large enough to hold every entry the root claims: only the entry
// limit refuses it. The reader reports a huge size and holds zeros.
class HugeZeroImage : public ImageReader {
 public:
  explicit HugeZeroImage(uint32_t count) : count_(count) {}
  uint64_t Size() const override { return uint64_t{1} << 40; }
  size_t ReadAt(uint64_t offset, uint8_t* buffer, size_t count, std::string*) override {
    std::memset(buffer, 0, count);
    // The header's table offset and size, and the root's entry count.
    Put(offset, buffer, count, kFstOffsetField, 0x440);
    Put(offset, buffer, count, kFstSizeField, 0xFFFFFFFFu);
    Put(offset, buffer, count, 0x440 + kEntryLengthOrEndField, count_);
    if (offset <= 0x440 && offset + count > 0x440) buffer[0x440 - offset] = 1;
    return count;
  }
  uint64_t CopyTo(platform::File&, uint64_t, uint64_t, std::string*) override { return 0; }

 private:
  static void Put(uint64_t offset, uint8_t* buffer, size_t count, uint64_t at,
                  uint32_t value) {
    for (int i = 0; i < 4; ++i) {
      if (at + i >= offset && at + i < offset + count) {
        buffer[at + i - offset] = static_cast<uint8_t>(value >> (24 - 8 * i));
      }
    }
  }
  uint32_t count_;
};

TEST(ReadFileSystemTable, EntryLimitHoldsForAnImageThatFitsTheEntries) {
  for (uint32_t count : {kMaxEntryCount, kMaxEntryCount + 1}) {
    HugeZeroImage image(count);
    DiscHeader header;
    FileSystemTable table;
    std::string error;
    ASSERT_TRUE(ReadDiscHeader(image, &header, &error));
    const bool read = ReadFileSystemTable(image, header, &table, &error);
    EXPECT_EQ(read, count <= kMaxEntryCount) << count;
    if (read) {
      EXPECT_EQ(table.entries.size(), count);
    } else {
      EXPECT_NE(error.find("more than the"), std::string::npos) << error;
    }
  }
}

}  // namespace
