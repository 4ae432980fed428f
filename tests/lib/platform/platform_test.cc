// SPDX-License-Identifier: MIT
#include "platform/platform.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <memory>
#include <tuple>
#include <utility>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace {

using testproc::ListTree;
using testproc::ReadFile;
using testproc::TempDir;

// A file that holds fewer bytes than were asked for (it was cut short
// while being read) is a failure with its cause, never a crash.
TEST(FileContent, FileCutShortIsAFailure) {
  TempDir tmp;
  ASSERT_TRUE(testproc::WriteFile(tmp / "in", std::string(5000, 'x')));
  std::string error;
  platform::File file = platform::File::OpenForReading(
      tmp / "in", platform::InputKind::kRegularFile, &error);
  ASSERT_TRUE(file.IsOpen()) << error;
  platform::FileContent content;
  ASSERT_TRUE(content.Load(file, 5000, &error)) << error;
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(content.data()), 5000),
            std::string(5000, 'x'));
  // Large enough for the huge-page path.
  EXPECT_FALSE(content.Load(file, 5u << 20, &error));
  EXPECT_EQ(error, "the file was cut short while it was read (5000 of 5242880 bytes)");
  EXPECT_EQ(content.data(), nullptr);
}

// Tables come zeroed, whole and writable, for sizes below, at and above a
// huge page, and go back; a table larger than memory can hold is refused.
TEST(Table, ComesZeroedAndWritable) {
  for (uint64_t size : {uint64_t{4096}, uint64_t{737280}, uint64_t{2} << 20, (uint64_t{5} << 20) + 12}) {
    uint8_t* table = platform::AllocateTable(size);
    ASSERT_NE(table, nullptr) << size;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(table) % 4096, 0u);
    for (uint64_t i = 0; i < size; i += 997) ASSERT_EQ(table[i], 0) << size << " at " << i;
    EXPECT_EQ(table[size - 1], 0);
    table[0] = 1;
    table[size - 1] = 2;
    platform::FreeTable(table, size);
  }
  EXPECT_EQ(platform::AllocateTable(UINT64_MAX - 4096), nullptr);
}

// A new file is invisible until committed; abandoned, it leaves nothing.
TEST(NewFile, ReplacesTheNameOnlyOnCommit) {
  TempDir tmp;
  std::string error;
  platform::Directory dir = platform::Directory::CreateOrOpen(tmp.path(), &error);
  ASSERT_TRUE(dir.IsOpen()) << error;
  ASSERT_TRUE(testproc::WriteFile(tmp / "name", "old"));
  {
    platform::NewFile abandoned;
    ASSERT_TRUE(abandoned.Create(dir, "name", &error)) << error;
    ASSERT_TRUE(abandoned.file().WriteAll("new", 3));
    EXPECT_EQ(ListTree(tmp.path()).size(), 2u);  // the temporary file
  }
  EXPECT_EQ(ListTree(tmp.path()), std::vector<std::string>{"name"});
  EXPECT_EQ(ReadFile(tmp / "name"), "old");

  platform::NewFile committed;
  ASSERT_TRUE(committed.Create(dir, "name", &error)) << error;
  ASSERT_TRUE(committed.file().WriteAll("new", 3));
  EXPECT_EQ(ReadFile(tmp / "name"), "old");
  ASSERT_TRUE(committed.Commit(&error)) << error;
  EXPECT_EQ(ReadFile(tmp / "name"), "new");
  EXPECT_EQ(ListTree(tmp.path()), std::vector<std::string>{"name"});
}

// Any number of files pending at once is removed when a signal ends the
// process: far more than one chunk of slots.
TEST(NewFile, EveryPendingFileGoesOnAnInterruption) {
  TempDir tmp;
  EXPECT_EXIT(
      {
        platform::InitProcess(false);
        std::string error;
        static platform::Directory dir = platform::Directory::CreateOrOpen(tmp.path(), &error);
        for (int i = 0; i < 300; ++i) {
          platform::NewFile* file = new platform::NewFile();  // kept to the end
          if (!file->Create(dir, "f" + std::to_string(i), &error)) _exit(3);
        }
        raise(SIGUSR1);
        _exit(4);
      },
      testing::KilledBySignal(SIGUSR1), "");
  EXPECT_EQ(ListTree(tmp.path()), std::vector<std::string>{});
}

TEST(TrimPathEnd, TakesOffSeparatorsAndDotParts) {
  const std::pair<const char*, const char*> cases[] = {
      {"out", "out"},   {"out/", "out"},     {"out//", "out"},   {"out/.", "out"},
      {"out/./", "out"}, {"out/./.", "out"}, {"a/b/", "a/b"},    {"/", "/"},
      {"/.", "/"},       {".", "."},         {"./", "."},        {"..", ".."},
      {"../", ".."},     {"", ""},           {"a/..", "a/.."},   {"x.", "x."},
      {"out/.hidden", "out/.hidden"},
  };
  for (const auto& [given, trimmed] : cases) {
    EXPECT_EQ(platform::TrimPathEnd(given), trimmed) << given;
  }
}

// A path that names a directory is no name for a new file.
TEST(NewFile, RefusesAPathThatNamesADirectory) {
  TempDir tmp;
  for (const char* name : {"x/", "x/.", ".", "x/.."}) {
    platform::NewFile file;
    std::string error;
    EXPECT_FALSE(file.CreateAtPath(tmp / name, &error)) << name;
    EXPECT_FALSE(error.empty());
  }
  EXPECT_EQ(ListTree(tmp.path()), std::vector<std::string>{});
}

// A Windows command line splits as the C runtime splits it, and tells
// which words hold wildcards outside quotes.
TEST(SplitCommandLine, SplitsAsTheRuntimeDoes) {
  struct Case {
    const char* line;
    std::vector<std::pair<std::string, bool>> words;
  };
  const Case cases[] = {
      {"kelp.exe -d *.szs", {{"-d", false}, {"*.szs", true}}},
      {"\"C:\\Program Files\\kelp.exe\" a b", {{"a", false}, {"b", false}}},
      {"x \"out dir\" \"*.szs\"", {{"out dir", false}, {"*.szs", false}}},
      {"x a\"b c\"d", {{"ab cd", false}}},
      {"x a\\\\\\\"b", {{"a\\\"b", false}}},
      {"x a\\\\\"b c\"", {{"a\\b c", false}}},
      {"x C:\\dir\\ ?x", {{"C:\\dir\\", false}, {"?x", true}}},
      {"x   \t ", {}},
      {"x \"\"", {{"", false}}},
  };
  for (const Case& c : cases) {
    const std::vector<platform::CommandWord> words = platform::SplitCommandLine(c.line);
    std::vector<std::pair<std::string, bool>> got;
    for (const platform::CommandWord& word : words) got.push_back({word.text, word.wild});
    EXPECT_EQ(got, c.words) << c.line;
  }
}

TEST(MatchesWildcard, MatchesAsWindowsNamesDo) {
  const std::string many_a(40, 'a');
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"*.szs", "Stage.szs", true},       {"*.szs", "Stage.SZS", true},
      {"*.szs", "Stage.szs1", false},     {"?.bin", "a.bin", true},
      {"?.bin", "ab.bin", false},         {"?.bin", "\xE3\x82\xA2.bin", true},
      {"*", "", true},                    {"a*b*c", "aXXbYYc", true},
      {"a*b*c", "aXXbYY", false},         {"*a*a*a*a*b", many_a.c_str(), false},
      {"x", "X", true},                   {"", "", true},
  };
  for (const auto& [pattern, name, matches] : cases) {
    EXPECT_EQ(platform::MatchesWildcard(pattern, name), matches) << pattern << " " << name;
  }
}

}  // namespace

// Names in a disc's encoding: Shift-JIS and Latin-1 to UTF-8 and back;
// bytes that are no text there, and characters with no form there, are
// refused rather than guessed.
TEST(NameEncoding, ConvertsBothWaysAndRefusesWhatHasNoForm) {
  struct Case {
    platform::NameEncoding encoding;
    std::string stored, host;
  };
  const Case cases[] = {
      {platform::NameEncoding::kShiftJis, "\x83\x5c.txt", "\xe3\x82\xbd.txt"},  // ソ
      {platform::NameEncoding::kShiftJis, "plain", "plain"},
      {platform::NameEncoding::kLatin1, "caf\xe9", "caf\xc3\xa9"},
      {platform::NameEncoding::kLatin1, "", ""},
  };
  for (const Case& c : cases) {
    std::string host, stored;
    ASSERT_TRUE(platform::DiscNameToHost(c.stored, c.encoding, &host)) << c.host;
    EXPECT_EQ(host, c.host);
    ASSERT_TRUE(platform::HostNameToDisc(c.host, c.encoding, &stored)) << c.host;
    EXPECT_EQ(stored, c.stored);
  }
  std::string out;
  EXPECT_FALSE(platform::DiscNameToHost("caf\xe9", platform::NameEncoding::kShiftJis, &out));
  EXPECT_FALSE(platform::HostNameToDisc("caf\xc3\xa9", platform::NameEncoding::kShiftJis, &out));
  EXPECT_FALSE(platform::HostNameToDisc("\xe3\x82\xbd", platform::NameEncoding::kLatin1, &out));
}
