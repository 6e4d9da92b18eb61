#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs what building, testing and running the project needs on Debian 12.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config
  librapidxml-dev libb64-dev libsystemd-dev libglib2.0-dev
  libgtest-dev libgmock-dev libbenchmark-dev libcli11-dev nlohmann-json3-dev
  dbus dbus-daemon dbus-broker
  clang-14 libclang-rt-14-dev python3
  dpkg-dev file groff-base
  python3-dev pybind11-dev python3-pybind11 python3-pytest python3-pytest-timeout python3-mypy
  python3-gi python3-setuptools python3-wheel python3-pip
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  if [ "$(id -u)" -ne 0 ]; then
    echo "install-deps: run as root to install: ${missing[*]}" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
