#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Sets up the machine (Debian 12, as root), builds, and runs the test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
bash scripts/install-deps.sh
# Tests and benchmarks named explicitly: the demo turns them off in the same
# build folder, and a cached OFF would leave nothing to run.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVIK_BUILD_TESTS=ON \
  -DTARVIK_BUILD_BENCHMARKS=ON
cmake --build "$build" -j"$(nproc)"
ctest --test-dir "$build" --output-on-failure --no-tests=error -j"$(nproc)"
