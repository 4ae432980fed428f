// SPDX-License-Identifier: MIT
// kelp [OPTION]... [FILE]...: compresses files into Yaz0 or decompresses them.
#include <string>
#include <vector>

#include "platform/platform.h"
#include "kelp/kelp_run.h"

int main(int argc, char** argv) {
  // Binary standard streams: compressed data passes through them unchanged.
  platform::InitProcess(/*binary_stdout=*/true, /*end_on_broken_pipe=*/true);
  return platform::RunReportingMemoryFailure("kelp", [&] {
    return RunKelp(platform::CommandLineArguments(argc, argv, /*expand_wildcards=*/true));
  });
}
