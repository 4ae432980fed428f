#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Cross-builds discdump.exe, kelpress.exe, kelp.exe, discpack.exe and arcpack.exe with MinGW-w64 and runs the
# process tests against them under wine. Needs g++-mingw-w64-x86-64, wine64
# and the Linux test build (scripts/run_tests.sh builds it).
# (The Windows build is the "windows" preset, the process tests come from
# the "release" one.)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
build=$top/build
win=$top/build-win
cmake --preset windows >/dev/null
cmake --build --preset windows -j"$(nproc)"
cmake --preset release >/dev/null
cmake --build --preset release -j"$(nproc)" --target process_tests

# wine64 itself, not the wrapper that asks for the 32-bit wine; a prefix of
# our own, set up before the first test so its start-up chatter stays out.
launcher=$(command -v wine64 || echo /usr/lib/wine/wine64)
export WINEDEBUG=-all
# File names are UTF-8 on this side: wine maps them to Windows' UTF-16.
export LANG=C.UTF-8
export WINEPREFIX=${WINEPREFIX:-$win/wineprefix}
"$launcher" wineboot -i >/dev/null 2>&1 || true
wineserver -p 60 >/dev/null 2>&1 || true

export TOOL_LAUNCHER=$launcher
export DISCDUMP_EXE=$win/discdump.exe
export KELPRESS_EXE=$win/kelpress.exe
export KELP_EXE=$win/kelp.exe
export DISCPACK_EXE=$win/discpack.exe
export ARCPACK_EXE=$win/arcpack.exe
# A run under wine can fail spuriously while wine settles in a new prefix;
# the failed tests get one more run, and a second failure is final.
if ! "$build/tests/process_tests" --gtest_brief=1 >"$win/process_tests.log" 2>&1; then
  cat "$win/process_tests.log"
  failed=$(sed -n 's/^\[  FAILED  \] \([A-Za-z0-9_]*\.[A-Za-z0-9_]*\).*/\1/p' "$win/process_tests.log" |
           sort -u | paste -sd: -)
  echo "== once more under wine: $failed"
  "$build/tests/process_tests" --gtest_filter="$failed"
else
  tail -n 3 "$win/process_tests.log"
fi
