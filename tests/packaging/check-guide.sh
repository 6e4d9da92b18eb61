#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The developer guide shows the two-process example in full: each code block
# that follows a line "`examples/NAME`:" must be that file as it is, so that
# the guide and the installed example never disagree.
#   tests/packaging/check-guide.sh SOURCE_DIR
set -euo pipefail
source=$(cd "${1:?usage: $0 SOURCE_DIR}" && pwd)
guide=$source/docs/guide.md
work=$(mktemp -d /tmp/tarvik-guide-XXXXXX)
trap 'rm -rf "$work"' EXIT

# Writes each shown file's block to $work/NAME.
awk -v out="$work" '
  /^`examples\/[^`]+`:$/ { name = substr($0, 11, length($0) - 12); next }
  name != "" && /^```/ && !inside { inside = 1; next }
  inside && /^```$/ { inside = 0; name = ""; next }
  inside { print > (out "/" name) }
' "$guide"

shown=$(cd "$work" && ls)
[ -n "$shown" ] || { echo "FAIL: the guide shows no example file" >&2; exit 1; }
status=0
for name in $shown; do
  if ! diff -u "$source/examples/$name" "$work/$name" >"$work/$name.diff"; then
    echo "FAIL: the guide's copy of examples/$name differs from the file:" >&2
    cat "$work/$name.diff" >&2
    status=1
  fi
done
for name in echo_server.cpp echo_client.cpp; do
  [ -f "$work/$name" ] || { echo "FAIL: the guide does not show examples/$name" >&2; status=1; }
done
[ "$status" -eq 0 ] && echo "the guide shows $(echo $shown) as they are"
exit "$status"
