#!/usr/bin/env bash
# Cross-builds discdump.exe and kelpress.exe with MinGW-w64 and zips them
# (with README.md) into build-win/gamedata-tools-<version>-win64.zip.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
win=${WIN_BUILD_DIR:-$top/build-win}
cmake -S "$top" -B "$win" -DCMAKE_TOOLCHAIN_FILE="$top/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build "$win" -j"$(nproc)" --target package
