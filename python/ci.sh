#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The Python module's checks, after the normal build: the pytest suite (on
# private buses it starts), the stubs against the module, and a pip build
# against an installed library. With --thread-sanitizer, the tests of
# threads and exchanges instead, in a build configured with
# TARVIK_SANITIZE=thread, with ThreadSanitizer's runtime preloaded into the
# interpreter.
#
# Usage: python/ci.sh BUILD_DIR
#        python/ci.sh --thread-sanitizer TSAN_BUILD_DIR
set -euo pipefail
tsan=false
if [ "${1:-}" = --thread-sanitizer ]; then
  tsan=true
  shift
fi
build=$(cd "${1:-build}" && pwd)
cd "$(dirname "$0")/.."
source=$(pwd)
# Debian's interpreter, the one the module is built for, whatever comes
# first on PATH.
python=/usr/bin/python3
export PYTHONDONTWRITEBYTECODE=1

if $tsan; then
  echo "== Python: ThreadSanitizer"
  cmake --build "$build" -j"$(nproc)" --target tarvik_python_bus tarvik_service_manager \
    tarvik_example_ping tarvik_example_pong
  TARVIK_BUILD_DIR=$build LD_PRELOAD=$(c++ -print-file-name=libtsan.so.2) \
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    "$python" -m pytest -p no:cacheprovider --timeout=300 -q python/tests/test_threads.py \
    python/tests/test_exchange.py
  exit 0
fi
work=$(mktemp -d /tmp/tarvik-python-ci-XXXXXX)
trap 'rm -rf "$work"' EXIT

echo "== Python: tests"
TARVIK_BUILD_DIR=$build "$python" -m pytest -p no:cacheprovider --timeout=300 -q python/tests

echo "== Python: stubs"
# stubtest writes its cache into the current folder.
(cd "$work" && PYTHONPATH=$build/python/bus MYPYPATH=$build/python/bus \
  "$python" -m mypy.stubtest --allowlist "$source/python/stubtest-allowlist.txt" tarvik)
MYPYPATH=$build/python/bus "$python" -m mypy --cache-dir "$work/mypy" --strict --warn-unused-ignores \
  python/tests/typing/usage.py

echo "== Python: pip build against an installed library"
DESTDIR=$work/root cmake --install "$build" >/dev/null
pc=$(dirname "$(find "$work/root" -name TarvikMessage4.pc -print -quit)")
mkdir "$work/src"
cp -r python/pyproject.toml python/setup.py python/src python/tarvik "$work/src/"
PKG_CONFIG_PATH=$pc "$python" -m pip install --quiet --no-build-isolation --no-index --no-deps \
  --root-user-action=ignore --target "$work/site" "$work/src"
(cd "$work" && PYTHONPATH=$work/site "$python" -c '
import os, tarvik
assert tarvik.__file__.startswith(os.getcwd()), tarvik.__file__
with open("/proc/self/maps") as maps:
    assert os.getcwd() + "/root/" in maps.read(), "not the installed library"
sent = tarvik.HostMessage("tarvik.HostMessage.check", bytes(range(256)))
assert tarvik.create_message(sent.to_xml()).payload == bytes(range(256))
print("pip build: imports and round-trips a message")
')
