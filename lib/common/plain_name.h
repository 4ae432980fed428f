// SPDX-License-Identifier: MIT
// Whether a name taken from outside may be used as one part of a path.
#ifndef COMMON_PLAIN_NAME_H_
#define COMMON_PLAIN_NAME_H_

#include <string_view>

/// Which host's rules a name is judged by.
enum class NameRules { kPosix, kWindows };

/// The rules of the host this program was built for.
#ifdef _WIN32
constexpr NameRules kHostNameRules = NameRules::kWindows;
#else
constexpr NameRules kHostNameRules = NameRules::kPosix;
#endif

/// True when |name| names a child of the directory it is used in and
/// nothing else. Every host refuses the empty name, "." and "..", and names
/// holding "/". On POSIX hosts "\" is an ordinary byte: Shift-JIS names
/// hold it as the second byte of common characters. Windows rules also
/// refuse "\" (a separator there), ":" (drive
/// letters and alternate data streams), the device names CON, PRN, AUX,
/// NUL, COM1-COM9 and LPT1-LPT9 with or without an extension, control
/// characters, and names ending in a dot or a space, which Windows would
/// silently strip so that "..." or "a." would name something else.
bool IsPlainPathPart(std::string_view name, NameRules rules);

#endif  // COMMON_PLAIN_NAME_H_
