// SPDX-License-Identifier: MIT
// Byte strings as JSON string literals.
#ifndef COMMON_JSON_TEXT_H_
#define COMMON_JSON_TEXT_H_

#include <string>
#include <string_view>

/// |bytes| as a quoted JSON string: '"', '\' and control characters are
/// escaped (\", \\, \n, \u001b ...); valid UTF-8 passes as it is; a byte
/// that is not part of valid UTF-8 (a Shift-JIS name, say) becomes the code
/// point of the same value (\u0080 to \u00ff), so the document is always
/// valid JSON. IsValidUtf8 tells a reader when that happened.
std::string JsonString(std::string_view bytes);

/// True when |bytes| is valid UTF-8.
bool IsValidUtf8(std::string_view bytes);

#endif  // COMMON_JSON_TEXT_H_
