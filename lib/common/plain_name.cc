// SPDX-License-Identifier: MIT
#include "common/plain_name.h"

#include <cctype>
#include <string>

namespace {

char Upper(char c) {
  return static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
}

// Windows opens a device for these names in any directory, whatever the
// case and whatever follows a dot.
bool IsWindowsDeviceName(std::string_view name) {
  const std::string_view stem = name.substr(0, name.find('.'));
  std::string upper;
  for (char c : stem) upper += Upper(c);
  // Windows also ignores trailing spaces before the extension ("CON .txt").
  while (!upper.empty() && upper.back() == ' ') upper.pop_back();
  if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL" ||
      upper == "CONIN$" || upper == "CONOUT$") {
    return true;
  }
  return upper.size() == 4 &&
         (upper.compare(0, 3, "COM") == 0 || upper.compare(0, 3, "LPT") == 0) &&
         upper[3] >= '1' && upper[3] <= '9';
}

}  // namespace

bool IsPlainPathPart(std::string_view name, NameRules rules) {
  if (name.empty() || name == "." || name == "..") return false;
  if (name.find('/') != std::string_view::npos) return false;
  if (rules == NameRules::kPosix) return true;
  if (name.find('\\') != std::string_view::npos) return false;
  for (char c : name) {
    const unsigned char byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || c == ':' || c == '<' || c == '>' || c == '"' ||
        c == '|' || c == '?' || c == '*') {
      return false;
    }
  }
  if (name.back() == '.' || name.back() == ' ') return false;
  return !IsWindowsDeviceName(name);
}
