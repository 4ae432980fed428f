#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Renders every manual page and fails on any warning: groff -ww when it is
# there, else mandoc -T lint; skipped (77) when neither is.
set -u
status=0
if command -v groff >/dev/null; then
  check() { groff -ww -man -z "$1" 2>&1; }
elif command -v mandoc >/dev/null; then
  check() { mandoc -T lint -W warning "$1" 2>&1; }
else
  echo "no groff or mandoc: skipped"
  exit 77
fi
for page in "$@"; do
  warnings=$(check "$page")
  if [ -n "$warnings" ]; then
    echo "$page:"
    echo "$warnings"
    status=1
  fi
done
exit $status
