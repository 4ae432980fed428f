// SPDX-License-Identifier: MIT
// arcpack COMMAND [ARGS]: lists, inspects, extracts and builds RARC and U8
// archives.
#include <string>
#include <vector>

#include "arcpack/arcpack_run.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
  platform::InitProcess(/*binary_stdout=*/false, /*end_on_broken_pipe=*/true);
  return platform::RunReportingMemoryFailure("arcpack", [&] {
    return RunArcpack(platform::CommandLineArguments(argc, argv, /*expand_wildcards=*/true));
  });
}
