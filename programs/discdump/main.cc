// SPDX-License-Identifier: MIT
// discdump IMAGE: writes the file system of a GameCube disc image out as a
// directory tree in IMAGE_dir.
#include "platform/platform.h"
#include "discdump/discdump_run.h"

int main(int argc, char** argv) {
  // Standard output stays in text mode: on Windows each listing line then
  // ends in CR LF like every other console program's.
  platform::InitProcess(/*binary_stdout=*/false);
  return platform::RunReportingMemoryFailure("discdump", [&] {
    return RunDiscdump(platform::CommandLineArguments(argc, argv));
  });
}
