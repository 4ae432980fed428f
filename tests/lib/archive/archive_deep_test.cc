// SPDX-License-Identifier: MIT
#include "archive/archive_deep.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "archive/archive.h"
#include "tests/support/archive_writer.h"
#include "tests/support/image_writer.h"
#include "tests/support/yaz0_reference.h"

namespace {

using testimg::File;

// Turns archive bytes into a string so that they can be stored as a file's content inside another
// archive.
std::string Text(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Wraps the bytes with WrapArchive. A failure is reported through EXPECT_TRUE, and the test then
// goes on with whatever was written.
std::vector<uint8_t> Compressed(const std::vector<uint8_t>& bytes, bool yay0) {
  std::vector<uint8_t> file;
  std::string error;
  EXPECT_TRUE(WrapArchive(bytes, yay0 ? ArchiveCompression::kYay0 : ArchiveCompression::kYaz0,
                          false, &file, &error))
      << error;
  return file;
}

// Each case is one wrapper around the same U8 archive, plus cases that are not archives. Only
// content decides the result.
TEST(OpenNestedArchive, ToldByContentInEveryWrapper) {
  const std::vector<uint8_t> u8 = testarc::BuildU8({File("a.txt", "inside")});
  const std::vector<uint8_t> data(300, 'd');
  const struct {
    const char* what;
    std::vector<uint8_t> file;
    NestedResult result;
  } cases[] = {
      {"raw", u8, NestedResult::kOpened},
      {"Yaz0", yaz0ref::Compress(u8), NestedResult::kOpened},
      {"Yay0 (told from its whole file)", Compressed(u8, true), NestedResult::kOpened},
      {"Yaz0 of data", yaz0ref::Compress(data), NestedResult::kNotAnArchive},
      {"plain data", data, NestedResult::kNotAnArchive},
      {"too short", {'U'}, NestedResult::kNotAnArchive},
  };
  for (const auto& c : cases) {
    // Behind 5 bytes of something else, as a file lies in an image.
    std::vector<uint8_t> image(5, 'x');
    image.insert(image.end(), c.file.begin(), c.file.end());
    MemoryImage source(image.data(), image.size());
    // The budget is sized to the whole image, which is enough for every case.
    DeepBudget budget(image.size());
    NestedArchive nested;
    std::string error;
    // Offset 5 and the file's length limit the reading to the file's own slice of the image.
    EXPECT_EQ(OpenNestedArchive(source, 5, c.file.size(), &budget, &nested, &error), c.result)
        << c.what << ": " << error;
    if (c.result == NestedResult::kOpened) {
      // Whatever the wrapper, the unwrapped bytes must equal the raw U8 archive.
      EXPECT_EQ(nested.bytes, u8) << c.what;
      EXPECT_EQ(nested.archive.format, ArchiveFormat::kU8);
    }
  }
}

TEST(OpenNestedArchive, TheRunsBudgetIsTakenBeforeMemory) {
  const std::vector<uint8_t> file = yaz0ref::Compress(testarc::BuildU8({File("a", "a")}));
  // With a size of 0 the budget holds kDeepBytesBase, so taking all but ten bytes leaves just ten
  // bytes for the unpacked archive.
  DeepBudget budget(0);
  ASSERT_TRUE(budget.Take(kDeepBytesBase - 10));  // ten bytes left
  NestedArchive nested;
  std::string error;
  // The unpacked archive is larger than ten bytes, so the attempt must fail as kDamaged before any
  // memory is filled.
  EXPECT_EQ(OpenNestedArchive(file.data(), file.size(), &budget, &nested, &error),
            NestedResult::kDamaged);
  EXPECT_NE(error.find("would pass what one run unwraps"), std::string::npos) << error;
  EXPECT_TRUE(nested.bytes.empty());
  // The refused amount was not deducted: exactly ten bytes can still be taken, and then nothing
  // more.
  EXPECT_TRUE(budget.Take(10));  // what was refused was not taken
  EXPECT_FALSE(budget.Take(1));
}

TEST(WalkDeep, WholePathsAreTakenFromTheBudget) {
  const std::vector<uint8_t> inner = testarc::BuildU8({File("inner.txt", "x")});
  const std::vector<uint8_t> outer = testarc::BuildU8({File("a.arc", Text(inner))});
  MemoryImage image(outer.data(), outer.size());
  Archive archive;
  std::string error;
  ASSERT_TRUE(ReadArchive(image, &archive, &error)) << error;
  // "/a.arc" (6 bytes), then "/a.arc" + "/inner.txt" (16).
  for (const auto& [allowance, walks] : {std::make_pair(22, true), std::make_pair(21, false)}) {
    // The second argument limits the total length of the paths. Here 6 + 16 = 22, so 22 just fits
    // and 21 is one byte short.
    DeepBudget budget(outer.size(), allowance);
    std::vector<std::string> paths;
    // The callback records each path and returns true for every entry.
    const bool walked = WalkDeep(archive.table, image, &budget, [&](const DeepEntry& entry) {
      paths.push_back(entry.path);
      return true;
    }, &error);
    EXPECT_EQ(walked, walks) << allowance;
    if (walks) {
      EXPECT_EQ(paths, (std::vector<std::string>{"/a.arc", "/a.arc/inner.txt"}));
    } else {
      EXPECT_NE(error.find("paths through archives add up"), std::string::npos) << error;
    }
  }
}

TEST(FindDeep, APathThroughArchivesInsideArchives) {
  // The target file lies in a SARC that is Yaz0-compressed and stored as "in.szs" inside a RARC.
  // Reaching it takes two levels of archives and one unwrap.
  const std::vector<uint8_t> inner = testarc::BuildSarc({{"m/x.bin", "deep bytes", 4}}, true);
  const std::vector<uint8_t> outer =
      testarc::BuildRarc({File("in.szs", Text(yaz0ref::Compress(inner))), File("f", "top")});
  MemoryImage image(outer.data(), outer.size());
  Archive archive;
  std::string error;
  ASSERT_TRUE(ReadArchive(image, &archive, &error)) << error;
  const struct {
    const char* path;
    bool found;
    const char* expected;  // the bytes, or the message
  } cases[] = {
      {"/in.szs/m/x.bin", true, "deep bytes"}, {"in.szs/m/x.bin/", true, "deep bytes"},
      {"/f", true, "top"},                      {"/in.szs/m", true, nullptr},
      {"/in.szs/nothing", false, "not found"},  {"/f/x", false, "/f: a file, not an archive"},
      {"/in.sz/m/x.bin", false, "not found"},   {"/in.szs/m/nothing", false, "not found"},
  };
  for (const auto& c : cases) {
    // A fresh budget for each case keeps earlier lookups from using up what later ones need.
    DeepBudget budget(outer.size());
    DeepLocation found;
    error.clear();
    EXPECT_EQ(FindDeep(archive.table, image, c.path, &budget, &found, &error), c.found)
        << c.path << ": " << error;
    if (!c.found) {
      EXPECT_NE(error.find(c.expected), std::string::npos) << c.path << ": " << error;
    } else if (c.expected == nullptr) {
      EXPECT_TRUE(found.directory) << c.path;
    } else {
      // The bytes of x.bin exist only once in.szs is unwrapped, so offset and length are read
      // through the reader that Source returns rather than through the outer image.
      ImageReader& source = found.Source(image);
      std::string bytes(found.length, '\0');
      ASSERT_EQ(source.ReadAt(found.offset, reinterpret_cast<uint8_t*>(bytes.data()), bytes.size()),
                bytes.size());
      EXPECT_EQ(bytes, c.expected) << c.path;
    }
  }
}

}  // namespace
