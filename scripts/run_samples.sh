#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the tools and runs them on the bundled sample data: discdump and
# discpack on an image packed from sample/tree, kelpress on sample/unp, and
# kelp taking kelpress's stream back to sample/unp, and arcpack packing
# sample/tree into a compressed archive and rebuilding it from its extraction.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$top/build
(cd "$top" && cmake --preset release >/dev/null &&
 cmake --build --preset release -j"$(nproc)" --target discdump kelpress kelp discpack arcpack make_image >/dev/null)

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

echo "== arcpack: sample/tree as a Yaz0-compressed RARC, and back"
(cd "$work" && "$build/arcpack" build "$top/sample/tree" sample.szs --root=sample &&
 "$build/arcpack" info sample.szs && "$build/arcpack" list -l sample.szs &&
 "$build/arcpack" extract sample.szs && diff -r "$top/sample/tree" sample.szs_dir &&
 echo "sample.szs_dir is identical to sample/tree" &&
 "$build/arcpack" build sample.szs_dir rebuilt.szs --from sample.szs &&
 "$build/kelp" -dc rebuilt.szs | cmp - <("$build/kelp" -dc sample.szs) &&
 echo "rebuilt.szs holds the very archive sample.szs holds")

echo "== discpack: the disc in RVZ and back, with its checksums"
(cd "$work" && "$build/discpack" convert sample.iso sample.rvz &&
 "$build/discpack" info sample.rvz | tail -n 2 && "$build/discpack" verify sample.rvz &&
 "$build/discpack" convert sample.rvz back.iso -q && cmp back.iso sample.iso &&
 echo "sample.rvz gives sample.iso back byte for byte")
