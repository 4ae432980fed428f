#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the tools and runs them on the bundled sample data: discdump and
# discpack on an image packed from sample/tree, kelpress on sample/unp, and
# kelp taking kelpress's stream back to sample/unp.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$top/build
(cd "$top" && cmake --preset release >/dev/null &&
 cmake --build --preset release -j"$(nproc)" --target discdump kelpress kelp discpack make_image >/dev/null)

work=$build/sample
rm -rf "$work"
mkdir -p "$work"
"$build/tests/make_image" "$top/sample/tree" "$work/sample.iso"
echo "== discdump sample.iso"
(cd "$work" && "$build/discdump" sample.iso)
echo "== discpack info and list -l"
(cd "$work" && "$build/discpack" info sample.iso && "$build/discpack" list -l sample.iso)
echo "== extracted tree (build/sample/sample.iso_dir)"
(cd "$work/sample.iso_dir" && find . | sort)
diff -r "$top/sample/tree" "$work/sample.iso_dir" && echo "identical to sample/tree"

echo "== kelpress on sample/unp"
cp "$top/sample/unp" "$work/unp"
(cd "$work" && "$build/kelpress" | tr '\r' '\n' | tail -n 3)
echo "!out: $(wc -c < "$work/!out") bytes (build/sample/!out)"

echo "== kelp: the same stream, and back"
cp "$top/sample/unp" "$work/unp.bin"
(cd "$work" && "$build/kelp" -f -v unp.bin && cmp unp.bin.yaz0 '!out' &&
 echo "unp.bin.yaz0 is byte for byte kelpress's !out" &&
 "$build/kelp" -l unp.bin.yaz0 && "$build/kelp" -dc unp.bin.yaz0 | cmp - "$top/sample/unp" &&
 echo "kelp -d gives sample/unp back")
