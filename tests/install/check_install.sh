#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the build in BUILD into a fresh prefix and builds a small program
# against it twice: through the CMake package and through pkg-config; both
# must build and print "ok". Exits 77 (skipped) without pkg-config.
#   check_install.sh BUILD CONSUMER_SOURCE
set -euo pipefail
build=$1
source=$2
command -v pkg-config >/dev/null || { echo "pkg-config not installed"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/prefix" >/dev/null
# Only the public headers are installed, and each stands on the installed
# ones alone.
test -f "$work/prefix/include/gamedata/codec/stream.h"
test ! -e "$work/prefix/include/gamedata/codec/match_finder.h"
for header in "$work"/prefix/include/gamedata/*/*.h; do
  echo "#include \"${header#"$work"/prefix/include/gamedata/}\"" |
    c++ -std=c++17 -fsyntax-only -x c++ -I"$work/prefix/include/gamedata" -
done
cmake -S "$source" -B "$work/cmake" -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/cmake" >/dev/null
test "$("$work/cmake/consumer")" = ok
pc=$(dirname "$(find "$work/prefix" -name gamedata.pc)")
# shellcheck disable=SC2046
c++ -std=c++17 "$source/main.cc" -o "$work/pkg" $(PKG_CONFIG_PATH=$pc pkg-config --cflags --libs gamedata)
test "$("$work/pkg")" = ok
echo "installed libraries used through the CMake package and pkg-config"
