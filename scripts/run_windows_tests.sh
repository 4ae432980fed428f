#!/usr/bin/env bash
# Cross-builds discdump.exe, kelpress.exe, kelp.exe and discpack.exe with MinGW-w64 and runs the
# process tests against them under wine. Needs g++-mingw-w64-x86-64, wine64
# and the Linux test build (scripts/run_tests.sh builds it).
#   BUILD_DIR      the Linux build holding the process tests (default: build)
#   WIN_BUILD_DIR  the Windows build (default: build-win)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$top/build}
win=${WIN_BUILD_DIR:-$top/build-win}
cmake -S "$top" -B "$win" -DCMAKE_TOOLCHAIN_FILE="$top/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build "$win" -j"$(nproc)"
if [ ! -x "$build/tests/process_tests" ]; then
  cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build" -j"$(nproc)" --target process_tests
fi

# wine64 itself, not the wrapper that asks for the 32-bit wine; a prefix of
# our own, set up before the first test so its start-up chatter stays out.
launcher=$(command -v wine64 || echo /usr/lib/wine/wine64)
export WINEDEBUG=-all
export WINEPREFIX=${WINEPREFIX:-$win/wineprefix}
"$launcher" wineboot -i >/dev/null 2>&1 || true
wineserver -p 60 >/dev/null 2>&1 || true

export TOOL_LAUNCHER=$launcher
export DISCDUMP_EXE=$win/discdump.exe
export KELPRESS_EXE=$win/kelpress.exe
export KELP_EXE=$win/kelp.exe
export DISCPACK_EXE=$win/discpack.exe
"$build/tests/process_tests"
