#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Sets up the machine (Debian 12, as root), builds, and runs the demonstration:
# two applications exchanging messages through the service manager.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
bash scripts/install-deps.sh
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVIK_BUILD_TESTS=OFF \
  -DTARVIK_BUILD_BENCHMARKS=OFF
cmake --build "$build" -j"$(nproc)"
exec bash scripts/run-demo.sh "$build"
