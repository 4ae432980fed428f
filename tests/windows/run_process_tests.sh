#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs the process tests (PROCESS_TESTS, a Linux program) against the
# Windows programs the environment names; a run under wine can fail
# spuriously while wine settles in, so the failed tests get one more run,
# and a second failure is final.
#   run_process_tests.sh PROCESS_TESTS LOG
set -uo pipefail
tests=$1
log=$2
if "$tests" --gtest_brief=1 >"$log" 2>&1; then
  tail -n 3 "$log"
  exit 0
fi
cat "$log"
failed=$(sed -n 's/^\[  FAILED  \] \([A-Za-z0-9_]*\.[A-Za-z0-9_]*\).*/\1/p' "$log" | sort -u | paste -sd: -)
echo "== once more under wine: $failed"
exec "$tests" --gtest_filter="$failed"
