#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs every fuzz target for SECONDS each (default 60), all at once, from
# copies of the seed corpora. Fails when any target reports a finding; the
# input that caused it is left in the target's work folder.
# The fuzzers are the "fuzz" preset (clang), built in build-fuzz.
set -euo pipefail
seconds=${1:-60}
top=$(cd "$(dirname "$0")/.." && pwd)
build=$top/build-fuzz
(cd "$top" && cmake --preset fuzz >/dev/null && cmake --build --preset fuzz -j"$(nproc)" >/dev/null)
work=$build/fuzz-work
status=0
pids=()
targets=(disc_image_fuzzer extract_fuzzer yaz0_fuzzer yaz0_decoder_fuzzer disc_info_fuzzer
         yay0_decoder_fuzzer archive_fuzzer ciso_fuzzer gcz_fuzzer wia_fuzzer rvz_fuzzer)
for target in "${targets[@]}"; do
  mkdir -p "$work/$target/corpus"
  cp -n "$top/fuzz/corpus/$target/"* "$work/$target/corpus/" 2>/dev/null || true
  (cd "$work/$target" &&
   "$build/fuzz/$target" -max_total_time="$seconds" -timeout=20 \
     -rss_limit_mb=2560 -print_final_stats=1 corpus >log 2>&1) &
  pids+=($!)
done
for i in "${!targets[@]}"; do
  if wait "${pids[$i]}"; then
    echo "${targets[$i]}: $(grep -E '^(#[0-9]+.*DONE|stat::number_of_executed_units)' "$work/${targets[$i]}/log" | tr '\n' ' ')"
  else
    echo "${targets[$i]}: FINDING (see $work/${targets[$i]}/log)"
    tail -n 30 "$work/${targets[$i]}/log"
    status=1
  fi
done
exit $status
