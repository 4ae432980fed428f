// SPDX-License-Identifier: MIT
// kelpress: compresses the file "unp" in the current directory into the
// Yaz0 stream "!out". Arguments are ignored.
#include "platform/platform.h"
#include "kelpress/kelpress_run.h"

int main() {
  // Binary standard output: the lines carry their own CR LF, and a percent
  // display ends in a lone CR.
  platform::InitProcess(/*binary_stdout=*/true);
  return RunKelpress();
}
