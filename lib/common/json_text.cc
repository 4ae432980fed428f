// SPDX-License-Identifier: MIT
#include "common/json_text.h"

#include <cstdint>
#include <cstdio>

namespace {

// The length of the valid UTF-8 sequence at |at|, or 0.
size_t Utf8SequenceLength(std::string_view bytes, size_t at) {
  // Only the lead byte is read before the length check, so a lone ASCII byte at the last position
  // is still accepted.
  const uint8_t lead = static_cast<uint8_t>(bytes[at]);
  size_t length;
  uint32_t code;
  if (lead < 0x80) return 1;
  // 0xC0 and 0xC1 are refused here because they can only start overlong two-byte forms; leads from
  // 0xF5 up would give code points past U+10FFFF.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    code = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    code = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    code = lead & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of |bytes| is invalid, e.g. a lone 0xE2 as the last byte.
  if (bytes.size() - at < length) return 0;
  for (size_t k = 1; k < length; ++k) {
    const uint8_t next = static_cast<uint8_t>(bytes[at + k]);
    if ((next & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC gives 0x2, then 0x82, then 0x20AC.
    code = code << 6 | (next & 0x3F);
  }
  // Overlong forms, surrogates and code points past U+10FFFF are invalid.
  if ((length == 3 && code < 0x800) || (length == 4 && code < 0x10000) ||
      (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) {
    return 0;
  }
  return length;
}

void AppendEscape(std::string* out, unsigned value) {
  char text[8];
  std::snprintf(text, sizeof text, "\\u%04x", value);
  *out += text;
}

}  // namespace

bool IsValidUtf8(std::string_view bytes) {
  for (size_t at = 0; at < bytes.size();) {
    const size_t length = Utf8SequenceLength(bytes, at);
    if (length == 0) return false;
    at += length;
  }
  return true;
}

std::string JsonString(std::string_view bytes) {
  std::string out = "\"";
  for (size_t at = 0; at < bytes.size();) {
    const uint8_t byte = static_cast<uint8_t>(bytes[at]);
    if (byte == '"' || byte == '\\') {
      out += '\\';
      out += static_cast<char>(byte);
      ++at;
    } else if (byte == '\n') {
      out += "\\n";
      ++at;
    } else if (byte == '\t') {
      out += "\\t";
      ++at;
    } else if (byte < 0x20 || byte == 0x7F) {
      AppendEscape(&out, byte);
      ++at;
    } else if (byte < 0x80) {
      out += static_cast<char>(byte);
      ++at;
    } else if (const size_t length = Utf8SequenceLength(bytes, at)) {
      out.append(bytes.substr(at, length));
      at += length;
    } else {
      AppendEscape(&out, byte);
      ++at;
    }
  }
  out += '"';
  return out;
}
