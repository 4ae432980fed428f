#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds in Release and runs the benchmark: kelpress against the exhaustive
# reference and gzip -9 on generated inputs (and on any FILE given), kelp's
# decoder against gzip -d and kelp --best against the greedy stream, then
# discpack build against cp on an image of BENCH_IMAGE_MIB MiB (default
# 1024), and discdump against tar -xf on a generated tree of BENCH_TREE_MIB
# MiB (default 1100); then, for the FILEs given, kelp beside zstd -3, lz4 -9,
# gzip -6/-9 and cat in alternating rounds, and discdump and discpack on a
# real tree (BENCH_TREE, default /usr/include) beside tar -xf and cp -r;
# and the disc containers on a tree of BENCH_CONTAINER_TREE (default
# /usr/lib/gcc) with generator padding: RVZ against zstd; and archives as
# folders on a disc of BENCH_DEEP_ARCHIVES (default 64) compressed archives:
# extract --deep against extract and a shell loop of arcpack extract, and
# the rebuild after one change inside one archive.
# Prints figures; asserts nothing. Needs gzip, tar, zstd and lz4.
# With BENCH_BEFORE=REV (a git revision), kelp is also built as it was at
# REV, and the one-core and all-core speeds are compared with its one core.
#   bench/run_bench.sh [FILE...]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$top/build
work=${BENCH_WORK:-$build/bench-work}
(cd "$top" && cmake --preset release >/dev/null &&
 cmake --build --preset release -j"$(nproc)" --target bench kelpress kelp discdump discpack arcpack make_image >/dev/null)
files=()
for f in "$@"; do files+=("$(cd "$(dirname "$f")" && pwd)/$(basename "$f")"); done
"$build/bench" kelpress "$build/kelpress" "$work" "${files[@]}"
"$build/bench" kelp "$build/kelp" "$work" "${files[@]}"
if [ -n "${BENCH_BEFORE:-}" ]; then
  before=$work/before
  rm -rf "$before" && mkdir -p "$work"
  git -C "$top" worktree add -f --detach "$before" "$BENCH_BEFORE" >/dev/null 2>&1
  (cmake -S "$before" -B "$before/build" -DCMAKE_BUILD_TYPE=Release >/dev/null &&
   cmake --build "$before/build" -j"$(nproc)" --target kelp >/dev/null)
  export BENCH_BEFORE_KELP=$before/build/kelp
fi
"$build/bench" cores "$build/kelp" "$work" "${files[@]}"
if [ -n "${BENCH_BEFORE:-}" ]; then
  unset BENCH_BEFORE_KELP
  git -C "$top" worktree remove --force "$before"
fi
"$build/bench" discpack "$build/discpack" "$build/tests/make_image" "$work" "${BENCH_IMAGE_MIB:-1024}"
"$build/bench" discdump "$build/discdump" "$build/tests/make_image" "$work" "${BENCH_TREE_MIB:-1100}"
# What users compare with, in alternating rounds: the files given (zstd,
# lz4, gzip and cat on the same bytes), and a real tree (tar -xf, cp -r).
if [ ${#files[@]} -gt 0 ]; then "$build/bench" compare "$build/kelp" "$work" "${files[@]}"; fi
"$build/bench" trees "$build/discdump" "$build/discpack" "$build/tests/make_image" "$work" \
  "${BENCH_TREE:-/usr/include}"
"$build/bench" containers "$build/discpack" "$build/tests/make_image" "$work" \
  "${BENCH_CONTAINER_TREE:-/usr/lib/gcc}"
"$build/bench" deep "$build/discpack" "$build/arcpack" "$build/tests/make_image" "$work" \
  "${BENCH_DEEP_ARCHIVES:-64}"
rm -rf "$work"
