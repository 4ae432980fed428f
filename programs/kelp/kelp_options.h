// SPDX-License-Identifier: MIT
// kelp's command line, read the way gzip, xz and zstd read theirs.
#ifndef KELP_KELP_OPTIONS_H_
#define KELP_KELP_OPTIONS_H_

#include <string>
#include <vector>

enum class KelpMode { kCompress, kDecompress, kTest, kList };

/// What compressing writes; decompressing tells the format by content.
enum class KelpFormat { kYaz0, kYay0 };

struct KelpOptions {
  KelpMode mode = KelpMode::kCompress;
  bool toStdout = false;   // -c
  std::string output;      // -o FILE
  bool force = false;      // -f
  int verbosity = 1;       // -q 0, default 1, -v 2
  bool best = false;       // --best: the smallest stream
  int threads = 0;         // -T N; 0: one per core
  std::string suffix;      // -S SUF; empty: the default (.yaz0)
  bool removeSource = false;  // --rm
  bool recursive = false;  // -r
  KelpFormat format = KelpFormat::kYaz0;  // --format
  bool json = false;       // --json: -l as one JSON document
  bool help = false;
  bool version = false;
  std::vector<std::string> files;  // "-" is standard input
};

/// Reads |args| (without the program name). False, with the problem in
/// |error|, on an unknown option or a missing value.
bool ParseKelpOptions(const std::vector<std::string>& args, KelpOptions* options,
                      std::string* error);

/// The text of -h.
extern const char kKelpUsage[];

#endif  // KELP_KELP_OPTIONS_H_
