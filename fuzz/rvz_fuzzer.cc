// SPDX-License-Identifier: MIT
// Arbitrary bytes as a RVZ file (see container_fuzz.h for what is checked).
#include "fuzz/container_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return FuzzContainer("RVZ\x01", data, size);
}
