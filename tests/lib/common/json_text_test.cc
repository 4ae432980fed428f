// SPDX-License-Identifier: MIT
#include "common/json_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(JsonString, EscapesWhatJsonRequiresAndKeepsEveryByteTellable) {
  const std::pair<std::string, std::string> cases[] = {
      {"level1.dat", "\"level1.dat\""},
      {"say \"hi\"\\", "\"say \\\"hi\\\"\\\\\""},
      {"a\nb\tc\x1b[0m\x7f", "\"a\\nb\\tc\\u001b[0m\\u007f\""},
      {"\xE3\x82\xB2\xE3\x83\xBC\xE3\x83\xA0", "\"\xE3\x82\xB2\xE3\x83\xBC\xE3\x83\xA0\""},  // UTF-8
      {"\x95\x5c", "\"\\u0095\\\\\""},            // Shift-JIS: not UTF-8
      {"\xC0\xAF", "\"\\u00c0\\u00af\""},         // an overlong "/"
      {"\xED\xA0\x80", "\"\\u00ed\\u00a0\\u0080\""},  // a surrogate
      {std::string("\0", 1), "\"\\u0000\""},
  };
  // The expected JSON is streamed into the failure message so a failing case can be told apart.
  for (const auto& [bytes, json] : cases) EXPECT_EQ(JsonString(bytes), json) << json;
  // The kana's three bytes form one valid character; the Shift-JIS pair does not.
  EXPECT_TRUE(IsValidUtf8("\xE3\x82\xB2"));
  EXPECT_FALSE(IsValidUtf8("\x95\x5c"));
}

}  // namespace
