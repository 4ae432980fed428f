// SPDX-License-Identifier: MIT
// discpack COMMAND [ARGS]: lists, inspects, extracts and builds disc images.
#include <string>
#include <vector>

#include "platform/platform.h"
#include "discpack/discpack_run.h"

int main(int argc, char** argv) {
  platform::InitProcess(/*binary_stdout=*/false, /*end_on_broken_pipe=*/true);
  return platform::RunReportingMemoryFailure("discpack", [&] {
    return RunDiscpack(platform::CommandLineArguments(argc, argv, /*expand_wildcards=*/true));
  });
}
