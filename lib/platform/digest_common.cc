// SPDX-License-Identifier: MIT
#include "platform/digest.h"

namespace platform {

std::string DigestOf(DigestKind kind, const void* data, size_t size) {
  Digest digest(kind);
  digest.Update(data, size);
  return digest.Finish();
}

std::string HexOf(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (const char c : bytes) {
    const unsigned char byte = static_cast<unsigned char>(c);
    // The byte is taken as unsigned so one above 0x7F shifts as a positive value; each byte gives
    // two digits, high half first, so 0xA5 gives "a5".
    text += kDigits[byte >> 4];
    text += kDigits[byte & 15];
  }
  return text;
}

}  // namespace platform
