#!/usr/bin/env bash
# Cross-builds the Windows programs with MinGW-w64 (the "windows" preset) and
# zips them, stripped, with README.txt for Windows users into
# build-win/gamedata-tools-<version>-win64.zip.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset windows >/dev/null
cmake --build --preset windows -j"$(nproc)"
(cd build-win && cpack -G ZIP)
