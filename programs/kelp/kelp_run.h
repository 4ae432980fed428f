// SPDX-License-Identifier: MIT
// kelp: Yaz0 files the way gzip and zstd handle files. See kKelpUsage.
#ifndef KELP_KELP_RUN_H_
#define KELP_KELP_RUN_H_

#include <string>
#include <vector>

/// Runs kelp on |args| (without the program name); returns the exit status:
/// 0 when every file went well, 1 otherwise.
int RunKelp(const std::vector<std::string>& args);

#endif  // KELP_KELP_RUN_H_
