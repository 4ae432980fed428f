// SPDX-License-Identifier: MIT
// Arbitrary bytes as a GCZ file (see container_fuzz.h for what is checked).
#include "fuzz/container_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return FuzzContainer("\x01\xc0\x0b\xb1", data, size);
}
