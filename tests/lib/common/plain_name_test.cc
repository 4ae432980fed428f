// SPDX-License-Identifier: MIT
#include "common/plain_name.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct NameCase {
  std::string name;
  bool posix;    // accepted under the Linux rules
  bool windows;  // accepted under the Windows rules
};

TEST(IsPlainPathPart, RefusesNamesThatReachOutsideTheirDirectory) {
  const NameCase cases[] = {
      {"level1.dat", true, true},
      {std::string("\xE9t\xE9", 3), true, true},  // bytes pass unchanged
      {"", false, false},          // would name the directory itself
      {".", false, false},         // the directory itself
      {"..", false, false},        // climbs out of the output root
      {"a/b", false, false},       // a path, not a name
      {"/etc", false, false},      // an absolute path
      {"a\\..\\b", true, false},   // a path on Windows, a name on Linux
      {"\x95\x5c.bin", true, false},  // Shift-JIS: 0x5C ends a character
      {"\\", true, false},
      {"CON .txt", true, false},    // Windows ignores the space: the console
      {"C:x", true, false},        // a drive-relative path on Windows
      {"file:stream", true, false},  // an alternate data stream
      {"CON", true, false},        // the console device
      {"nul.txt", true, false},    // a device, whatever the extension
      {"Com1", true, false},
      {"LPT9.dat", true, false},
      {"COM10", true, true},       // not a device name
      {"console", true, true},
      {"...", true, false},        // Windows strips the dots: ".." or ""
      {"name ", true, false},      // Windows strips the space
      {"a?b", true, false},        // a wildcard on Windows
  };
  for (const NameCase& c : cases) {
    EXPECT_EQ(IsPlainPathPart(c.name, NameRules::kPosix), c.posix) << c.name;
    EXPECT_EQ(IsPlainPathPart(c.name, NameRules::kWindows), c.windows) << c.name;
  }
}

}  // namespace
