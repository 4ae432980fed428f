#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds everything and runs every test with CTest.
#   scripts/run_tests.sh [PRESET]   release (default), debug or asan
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:-release}
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j"$(nproc)"
ctest --preset "$preset" -j"$(nproc)"
