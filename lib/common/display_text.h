// SPDX-License-Identifier: MIT
// How byte strings taken from outside (entry names, paths) are shown on a
// console: as they are, except the bytes that would move the cursor, end a
// line or start a terminal escape sequence.
#ifndef COMMON_DISPLAY_TEXT_H_
#define COMMON_DISPLAY_TEXT_H_

#include <cstddef>
#include <string>
#include <string_view>

/// |text| with every byte below 0x20 and the byte 0x7F written as \xHH (two
/// lowercase hex digits); every other byte stays exactly as it is, so the
/// names of an ordinary disc show unchanged.
std::string EscapeControlBytes(std::string_view text);

/// |text| when it is at most |limit| bytes long; otherwise its start and its
/// end with "..." between them, |limit| bytes in all (|limit| >= 8).
std::string ShortenMiddle(std::string_view text, size_t limit);

/// The longest listing line (without its line end) the tools print: far
/// past any real disc's paths, it keeps a hostile table's listing within
/// its entry count times 4 KiB.
constexpr size_t kMaxListingLine = 4096;

/// What stands where a listing line was cut.
constexpr char kListingCutMarker[] = "[...]";

/// |line| when it is at most kMaxListingLine bytes long; otherwise its
/// start and its end with kListingCutMarker between them, at most
/// kMaxListingLine bytes in all, cut between characters of UTF-8 text.
std::string CutListingLine(std::string_view line);

/// CutListingLine(prefix + EscapeControlBytes(path)), with work bounded by
/// the line's length, not the path's: only as much of the path's start and
/// end as the cut line can show is escaped.
std::string EscapedListingLine(std::string_view prefix, std::string_view path);

#endif  // COMMON_DISPLAY_TEXT_H_
