#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs a built tree into a temporary prefix and builds a separate project
# against it, once through find_package and once through pkg-config.
#   tests/consumer/check.sh BUILD_DIR
set -euo pipefail

if [ $# -ne 1 ]; then
  echo "usage: $0 BUILD_DIR" >&2
  exit 2
fi
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

# The launcher installs to an absolute path, so only the library and what
# building against it needs.
cmake --install "$build" --prefix "$prefix" --component library
cmake --install "$build" --prefix "$prefix" --component development

echo "== find_package"
cmake -S "$here" -B "$work/build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/build"
"$work/build/tarvik_consumer"

echo "== pkg-config"
pcdir=$(dirname "$(find "$prefix" -name TarvikMessage4.pc -print -quit)")
[ -n "$pcdir" ] || { echo "no TarvikMessage4.pc installed" >&2; exit 1; }
# This install went to another prefix than the build was configured for; the
# .pc file finds its prefix from where it lies.
pc() { PKG_CONFIG_PATH="$pcdir" PKG_CONFIG_SYSROOT_DIR= pkg-config "$@"; }
flags=$(pc --cflags --libs TarvikMessage4)
libdir=$(pc --variable=libdir TarvikMessage4)
case $(cd "$libdir" && pwd -P) in
  "$(cd "$prefix" && pwd -P)"/*) ;;
  *) echo "pkg-config's libdir $libdir lies outside the install prefix $prefix" >&2; exit 1 ;;
esac
# shellcheck disable=SC2086
c++ -std=c++17 "$here/main.cpp" -o "$work/consumer-pc" $flags
LD_LIBRARY_PATH="$libdir" "$work/consumer-pc"

echo "consumer check passed"
