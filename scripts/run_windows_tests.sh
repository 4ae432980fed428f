#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Cross-builds the Windows programs (discdump.exe, kelpress.exe, kelp.exe,
# discpack.exe, arcpack.exe) with MinGW-w64 and tests them under wine, the
# Windows build's cross-compiling emulator: each program started by CTest,
# and the process tests (from the Linux "release" build) run against them.
# Needs g++-mingw-w64-x86-64 and wine64.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
cmake --preset release >/dev/null
cmake --build --preset release -j"$(nproc)" --target process_tests
cmake --preset windows -DNATIVE_PROCESS_TESTS="$top/build/tests/process_tests" >/dev/null
cmake --build --preset windows -j"$(nproc)"
ctest --preset windows
