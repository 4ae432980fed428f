/*
 * Prepares text for display: each control byte becomes a "\x" escape with two lowercase hex
 * digits, and text longer than a limit keeps its head and tail around "...".
 */
#include "common/display_text.h"

std::string EscapeControlBytes(std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  std::string shown;
  shown.reserve(text.size());
  for (char c : text) {
    const unsigned char byte = static_cast<unsigned char>(c);
    // For example, byte 0x1B comes out as "\x1b".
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
  // With limit 10, 7 bytes are kept: 3 from the head and 4 from the tail, so the result is exactly
  // |limit| long.
  const size_t head = keep / 2;
  const size_t tail = keep - head;
  std::string shown(text.substr(0, head));
  shown += kGap;
  shown += text.substr(text.size() - tail);
  return shown;
}
