#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Cross-builds the Windows programs with MinGW-w64 (the "windows" preset) and
# zips them, stripped, with README.txt for Windows users into
# build-win/gamedata-tools-<version>-win64.zip.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset windows >/dev/null
cmake --build --preset windows -j"$(nproc)"
(cd build-win && cpack -G ZIP)
# The README in the zip has CR LF line ends, every one of them.
zip=$(ls build-win/gamedata-tools-*-win64.zip)
lines=$(unzip -p "$zip" README.txt | wc -l)
crlf=$(unzip -p "$zip" README.txt | grep -c $'\r$' || true)
if [ "$lines" -eq 0 ] || [ "$lines" -ne "$crlf" ]; then
  echo "README.txt in $zip: $crlf of $lines lines end in CR LF" >&2
  exit 1
fi
