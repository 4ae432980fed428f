#!/usr/bin/env bash
# Builds everything and runs every test with CTest.
#   BUILD_DIR   where to build (default: build)
#   CMAKE_ARGS  extra configuration, e.g. -DENABLE_SANITIZERS=ON
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$top/build}
# shellcheck disable=SC2086
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=${BUILD_TYPE:-Release} ${CMAKE_ARGS:-} >/dev/null
cmake --build "$build" -j"$(nproc)"
cd "$build"
ctest --output-on-failure -j"$(nproc)"
