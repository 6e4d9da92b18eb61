#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs a build tree into a temporary prefix, as a user would with
# `cmake --install BUILD --prefix P`, and checks what that user meets:
#  - the installed programs start with no LD_LIBRARY_PATH and no ldconfig,
#    also after the tree is moved elsewhere;
#  - the D-Bus activation file and the systemd user unit name P;
#  - the installed examples build against the installed library;
#  - the uninstall removes every file the install wrote;
#  - a user who may not write the launcher's fixed folder is stopped before
#    anything is copied, with a message that says what to do.
# The install is staged under DESTDIR, so that nothing outside the
# temporary folder is touched (the launcher's path is absolute).
#   tests/packaging/install.sh BUILD_DIR SOURCE_DIR
set -euo pipefail

if [ $# -ne 2 ]; then
  echo "usage: $0 BUILD_DIR SOURCE_DIR" >&2
  exit 2
fi
build=$(cd "$1" && pwd)
source=$(cd "$2" && pwd)
work=$(mktemp -d /tmp/tarvik-install-XXXXXX)
chmod 755 "$work"
# This install must not replace the manifest of the user's own install,
# which the uninstall target reads.
saved=$work/saved-manifest
[ -f "$build/install_manifest.txt" ] && cp -p "$build/install_manifest.txt" "$saved"
cleanup() {
  if [ -f "$saved" ]; then cp -p "$saved" "$build/install_manifest.txt"; else rm -f "$build/install_manifest.txt"; fi
  rm -rf "$work"
}
trap cleanup EXIT

source "$(dirname "${BASH_SOURCE[0]}")/../support/checks.sh"

prefix=$work/prefix
stage=$work/stage
root=$stage$prefix
DESTDIR=$stage cmake --install "$build" --prefix "$prefix" >"$work/install.log"
cp "$build/install_manifest.txt" "$work/install_manifest.txt"
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
launcher=$(sed -n 's/^ZOLT_LAUNCHER_PATH:STRING=//p' "$build/CMakeCache.txt")

echo "== the programs start without LD_LIBRARY_PATH"
check_programs() {
  local top=$1
  local out
  out=$(env -u LD_LIBRARY_PATH "$top/bin/tarvik" --version 2>&1) || fail "$top/bin/tarvik --version: $out"
  [ "$out" = "tarvik $version" ] || fail "tarvik --version printed '$out'"
  out=$(env -u LD_LIBRARY_PATH "$top/libexec/tarvik-service-manager" --help 2>&1) ||
    fail "$top/libexec/tarvik-service-manager --help: $out"
}
check_programs "$root"
# The prefix is not part of the programs: a moved tree works as well.
mv "$root" "$work/moved"
check_programs "$work/moved"
mv "$work/moved" "$root"

echo "== the files that name paths name the prefix installed to"
exec_path=$prefix/libexec/tarvik-service-manager
activation=$root/share/dbus-1/services/com.brenlo.Tarvik.ServiceManager4.service
unit=$root/share/systemd/user/tarvik-service-manager.service
grep -qx "Exec=$exec_path" "$activation" || fail "$activation does not say Exec=$exec_path"
grep -qx "ExecStart=$exec_path" "$unit" || fail "$unit does not say ExecStart=$exec_path"
grep -qx "SystemdService=tarvik-service-manager.service" "$activation" || fail "$activation names no systemd unit"
for file in "$activation" "$unit"; do
  ! grep -q "/usr/local" "$file" 2>/dev/null || fail "$file still names /usr/local"
done
[ -f "$stage$launcher" ] || fail "the launcher is not at its fixed path $launcher"
for file in "$root/share/man/man1/tarvik.1.gz" "$root/share/man/man1/tarvik-service-manager.1.gz" \
            "$root/share/bash-completion/completions/tarvik"; do
  [ -s "$file" ] || fail "$file is not installed"
done
# systemd itself checks the unit, where it is there to ask.
if command -v systemd-analyze >/dev/null && [ -f "$unit" ]; then
  mkdir -m 700 "$work/runtime"
  sed "s|^ExecStart=.*|ExecStart=$root/libexec/tarvik-service-manager|" "$unit" >"$work/tarvik-service-manager.service"
  XDG_RUNTIME_DIR=$work/runtime MANPATH=$root/share/man \
    systemd-analyze --user verify "$work/tarvik-service-manager.service" >"$work/verify.log" 2>&1 ||
    fail "systemd-analyze verify: $(cat "$work/verify.log")"
fi

echo "== the installed examples build against the installed library"
examples=$root/share/doc/TarvikMessage4/examples
if cmake -S "$examples" -B "$work/examples" -G Ninja -DCMAKE_PREFIX_PATH="$root" >"$work/examples.log" 2>&1 &&
   cmake --build "$work/examples" >>"$work/examples.log" 2>&1; then
  "$work/examples/tarvik_messages_demo" >/dev/null || fail "the installed messages demo does not run"
else
  fail "the installed examples do not build: $(tail -20 "$work/examples.log")"
fi

echo "== uninstall removes what the install wrote"
mkdir "$work/manifests"
cp "$work/install_manifest.txt" "$work/manifests/"
DESTDIR=$stage cmake -DTARVIK_BUILD_DIR="$work/manifests" -P "$source/cmake/Uninstall.cmake" >"$work/uninstall.log"
left=$(find "$stage" \( -type f -o -type l \) -print)
[ -z "$left" ] || fail "uninstall left: $left"

echo "== a user who may not write the launcher's folder is stopped at the start"
as_nobody() { setpriv --reuid=65534 --regid=65534 --clear-groups "$@"; }
if [ "$(id -u)" -eq 0 ] && command -v setpriv >/dev/null &&
   as_nobody test -r "$build/cmake_install.cmake" -a -r "$source/cmake/CheckInstallDestinations.cmake"; then
  # As nobody, into a prefix nobody may write, with the launcher's fixed
  # folder (root's) not writable.
  user_prefix=$work/user-prefix
  mkdir -m 777 "$user_prefix"
  status=0
  as_nobody cmake --install "$build" --prefix "$user_prefix" >"$work/user.log" 2>&1 || status=$?
  [ "$status" -ne 0 ] || fail "a non-root install into an unwritable launcher folder succeeded"
  grep -q "Cannot install the launcher library" "$work/user.log" || fail "no clear message: $(cat "$work/user.log")"
  grep -q "ZOLT_LAUNCHER_PATH=" "$work/user.log" || fail "the message does not say what to do"
  [ -z "$(find "$user_prefix" -mindepth 1 -print -quit)" ] ||
    fail "a stopped install copied files: $(find "$user_prefix" -mindepth 1)"
  # A build configured with a launcher path under the user's prefix passes
  # the same check.
  as_nobody cmake -DCMAKE_INSTALL_PREFIX="$user_prefix" \
    -DTARVIK_LAUNCHER_PATH="$user_prefix/lib/TarvikMessage4/ServiceManager-Launcher.so" \
    -P "$source/cmake/CheckInstallDestinations.cmake" >"$work/own.log" 2>&1 ||
    fail "a launcher path under the user's own prefix was refused: $(cat "$work/own.log")"
else
  echo "(skipped: needs root, setpriv and a build tree that others may read)"
fi

finish install "install checks passed"
