// SPDX-License-Identifier: MIT
#include "common/display_text.h"

std::string EscapeControlBytes(std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  std::string shown;
  shown.reserve(text.size());
  for (char c : text) {
    const unsigned char byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
      shown += "\\x";
      shown += kHex[byte >> 4];
      shown += kHex[byte & 0xF];
    } else {
      shown += c;
    }
  }
  return shown;
}

std::string ShortenMiddle(std::string_view text, size_t limit) {
  if (text.size() <= limit) return std::string(text);
  static constexpr std::string_view kGap = "...";
  const size_t keep = limit - kGap.size();
  const size_t head = keep / 2;
  const size_t tail = keep - head;
  std::string shown(text.substr(0, head));
  shown += kGap;
  shown += text.substr(text.size() - tail);
  return shown;
}

std::string CutListingLine(std::string_view line) {
  if (line.size() <= kMaxListingLine) return std::string(line);
  const size_t marker = sizeof kListingCutMarker - 1;
  auto continues = [&](size_t at) {
    return (static_cast<unsigned char>(line[at]) & 0xC0) == 0x80;
  };
  size_t head = (kMaxListingLine - marker) / 2;
  size_t tail_start = line.size() - (kMaxListingLine - marker - head);
  // Neither part starts inside a character of several bytes; a few bytes
  // of slack at most go unused.
  for (int k = 0; k < 3 && head > 0 && continues(head); ++k) --head;
  for (int k = 0; k < 3 && tail_start < line.size() && continues(tail_start); ++k) ++tail_start;
  std::string cut(line.substr(0, head));
  cut += kListingCutMarker;
  cut += line.substr(tail_start);
  return cut;
}

std::string EscapedListingLine(std::string_view prefix, std::string_view path) {
  // Every byte shows as one byte or more: the first and the last
  // kMaxListingLine bytes of the path hold all that a cut line keeps of it,
  // and with them the line is still longer than the limit, so it is cut
  // the same way.
  if (path.size() <= 2 * kMaxListingLine) {
    return CutListingLine(std::string(prefix) + EscapeControlBytes(path));
  }
  std::string ends(prefix);
  ends += EscapeControlBytes(path.substr(0, kMaxListingLine));
  ends += EscapeControlBytes(path.substr(path.size() - kMaxListingLine));
  return CutListingLine(ends);
}
