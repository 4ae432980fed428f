// SPDX-License-Identifier: MIT
#include "common/display_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Lines up to the limit stay as they are; longer ones keep their start and
// their end around the marker, within the limit, and never split a
// character of several bytes.
TEST(CutListingLine, KeepsBothEndsWithinTheLimit) {
  EXPECT_EQ(CutListingLine(std::string(kMaxListingLine, 'a')), std::string(kMaxListingLine, 'a'));
  const std::string head(3000, 'h'), tail(3000, 't');
  const std::string cut = CutListingLine(head + tail);
  EXPECT_EQ(cut.size(), kMaxListingLine);
  EXPECT_EQ(cut.substr(0, 2045), std::string(2045, 'h'));
  EXPECT_EQ(cut.substr(2045, 5), kListingCutMarker);
  EXPECT_EQ(cut.substr(2050), std::string(2046, 't'));
  EXPECT_EQ(CutListingLine(std::string(kMaxListingLine + 1, 'a')).size(), kMaxListingLine);

  // Three-byte characters ("ア" is E3 82 A2) on both sides of each cut,
  // shifted by a byte at the end so that either cut falls inside one.
  std::string kana;
  while (kana.size() < 9000) kana += "\xE3\x82\xA2";
  for (const std::string& end : {std::string(), std::string("z")}) {
    SCOPED_TRACE(end);
    const std::string shown = CutListingLine(kana + end);
    EXPECT_LE(shown.size(), kMaxListingLine);
    const size_t marker = shown.find(kListingCutMarker);
    ASSERT_NE(marker, std::string::npos);
    EXPECT_EQ(marker % 3, 0u);
    EXPECT_EQ((shown.size() - end.size() - marker - 5) % 3, 0u);
    EXPECT_EQ(shown.substr(shown.size() - 3 - end.size()), "\xE3\x82\xA2" + end);
    EXPECT_EQ(static_cast<unsigned char>(shown[marker + 5]), 0xE3);
  }
}

}  // namespace

// The bounded form gives exactly the line that escaping the whole path and
// cutting it gives: control bytes, UTF-8 characters and the columns before
// the path lying across every place a cut can fall.
TEST(EscapedListingLine, IsTheCutOfTheWholeEscapedLine) {
  const std::string pieces[] = {"a", "\x01", "\xe3\x83\xbb", "/", "\x7f", "\xc3\xa9"};
  for (size_t length : {0u, 100u, 4095u, 4096u, 8191u, 8192u, 8193u, 9000u, 70000u}) {
    for (size_t shift = 0; shift < 6; ++shift) {
      std::string path;
      for (size_t k = shift; path.size() < length; ++k) path += pieces[k % 6];
      for (const std::string prefix : {"", "      3000  0x0000  "}) {
        SCOPED_TRACE(std::to_string(length) + " " + std::to_string(shift) + " " + prefix);
        EXPECT_EQ(EscapedListingLine(prefix, path),
                  CutListingLine(prefix + EscapeControlBytes(path)));
      }
    }
  }
}
