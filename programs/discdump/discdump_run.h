// SPDX-License-Identifier: MIT
// The discdump run: from the command line to the exit status.
#ifndef DISCDUMP_DISCDUMP_RUN_H_
#define DISCDUMP_DISCDUMP_RUN_H_

#include <string>
#include <vector>

/// Text appended to the image argument to name the output root.
constexpr char kOutputRootSuffix[] = "_dir";
/// Follows the entry count on the first line of standard output.
constexpr char kCountLineText[] = " file system entries:";

/// Extracts the image named by the first of |args| (the arguments after
/// the program's name) into it + "_dir"; further arguments are ignored.
/// Returns 0 when every entry was extracted whole, 1 otherwise.
int RunDiscdump(const std::vector<std::string>& args);

#endif  // DISCDUMP_DISCDUMP_RUN_H_
