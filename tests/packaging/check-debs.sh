#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Checks the Debian packages that `cpack -G DEB` built from a build tree:
# their names, contents and dependencies, as dpkg-deb reads them; then
# unpacks them into a fresh root with dpkg and runs the tool from there.
#   tests/packaging/check-debs.sh BUILD_DIR
set -euo pipefail

if [ $# -ne 1 ]; then
  echo "usage: $0 BUILD_DIR" >&2
  exit 2
fi
build=$(cd "$1" && pwd)
packages=$build/packages
work=$(mktemp -d /tmp/tarvik-debs-XXXXXX)
trap 'rm -rf "$work"' EXIT

source "$(dirname "${BASH_SOURCE[0]}")/../support/checks.sh"

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
launcher=$(sed -n 's/^ZOLT_LAUNCHER_PATH:STRING=//p' "$build/CMakeCache.txt")
soname=$(readelf -d "$build/libTarvikMessage4.so" | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')
soversion=${soname##*.so.}
runtime=libtarvikmessage4-$soversion
arch=$(dpkg --print-architecture)
debian_version=$version-1

deb() { echo "$packages/${1}_${debian_version}_$arch.deb"; }
contents() { dpkg-deb --contents "$(deb "$1")" | awk '{ $1=$2=$3=$4=$5=""; sub(/^ +/, ""); print }'; }
field() { dpkg-deb --field "$(deb "$1")" "$2"; }
# has PACKAGE PATH: the package holds that file (a path without the leading ./)
has() { contents "$1" | grep -qxF "./$2" || contents "$1" | grep -qF "./$2 -> " || fail "$1 lacks /$2"; }

expected="$runtime libtarvikmessage4-dev tarvik-service-manager tarvik"
# The Python module's package, where the build has the module.
python_site=usr/lib/python3/dist-packages/tarvik
python_so=$(cd "$build/python/deb/tarvik" 2>/dev/null && ls _tarvik.*.so 2>/dev/null || true)
[ -z "$python_so" ] || expected="$expected python3-tarvik"
count=$(wc -w <<<"$expected")
echo "== the $count packages, the runtime named after the SONAME ($soname)"
for name in $expected; do
  [ -f "$(deb "$name")" ] || fail "no package $(basename "$(deb "$name")")"
done
found=$(cd "$packages" && ls ./*.deb | wc -l)
[ "$found" -eq "$count" ] || fail "expected $count packages, found $found: $(ls "$packages")"
((failures == 0)) || exit 1

echo "== contents"
has "$runtime" "usr/lib/$soname"
has "$runtime" "usr/lib/libTarvikMessage4.so.$version"
has "$runtime" "${launcher#/}"
has libtarvikmessage4-dev usr/lib/libTarvikMessage4.so
has libtarvikmessage4-dev usr/include/TarvikMessage4/TarvikMessageLib.h
has libtarvikmessage4-dev usr/lib/cmake/TarvikMessage4/TarvikMessage4Config.cmake
has libtarvikmessage4-dev usr/lib/pkgconfig/TarvikMessage4.pc
has libtarvikmessage4-dev usr/share/doc/TarvikMessage4/guide.md
has libtarvikmessage4-dev usr/share/doc/TarvikMessage4/examples/echo_client.cpp
has tarvik-service-manager usr/libexec/tarvik-service-manager
has tarvik-service-manager usr/share/dbus-1/services/com.brenlo.Tarvik.ServiceManager4.service
has tarvik-service-manager usr/lib/systemd/user/tarvik-service-manager.service
has tarvik-service-manager usr/share/man/man1/tarvik-service-manager.1.gz
has tarvik usr/bin/tarvik
has tarvik usr/share/man/man1/tarvik.1.gz
has tarvik usr/share/bash-completion/completions/tarvik
if [ -n "$python_so" ]; then
  for file in __init__.py aio.py glib.py _tarvik.pyi py.typed "$python_so"; do
    has python3-tarvik "$python_site/$file"
  done
fi
for name in $expected; do
  has "$name" "usr/share/doc/$name/changelog.gz"
  has "$name" "usr/share/doc/$name/copyright"
  # Everything under /usr, but for the launcher at its fixed path.
  outside=$(contents "$name" | grep -v -e '^\./usr/' -e '^\./$' -e '^\./usr/$' |
            grep -vF "./${launcher#/}" | grep -v '/$' || true)
  [ -z "$outside" ] || fail "$name installs outside /usr: $outside"
  owners=$(dpkg-deb --contents "$(deb "$name")" | awk '$2 != "root/root"' || true)
  [ -z "$owners" ] || fail "$name has files not owned by root: $owners"
done
# One package per file: no two packages may hold the same file.
for name in $expected; do contents "$name" | grep -v '/$'; done | sort | uniq -d >"$work/shared"
[ ! -s "$work/shared" ] || fail "files in more than one package: $(cat "$work/shared")"

echo "== dependencies"
depends_of() { field "$1" Depends | tr ',' '\n' | sed 's/^ *//; s/ *$//'; }
for name in $expected; do
  [ "$name" != "$runtime" ] || continue
  depends_of "$name" | grep -qxF "$runtime (= $debian_version)" || fail "$name does not depend on $runtime (= $debian_version)"
done
# From dpkg-shlibdeps: what the ELF files need.
for needed in libc6 libstdc++6 libb64-0d libsystemd0; do
  depends_of "$runtime" | grep -q "^$needed " || fail "$runtime does not depend on $needed"
done
depends_of tarvik-service-manager | grep -q "^libglib2.0-0 " || fail "tarvik-service-manager does not depend on libglib2.0-0"
if [ -n "$python_so" ]; then
  depends_of python3-tarvik | grep -q "^python3 (>= " || fail "python3-tarvik does not depend on python3"
fi
# Every other package named is one this machine has, at a version that
# satisfies the dependency: the packages were built against these.
for name in $expected; do
  while read -r relation; do
    [ -n "$relation" ] || continue
    package=${relation%% *}
    case $package in "$runtime") continue ;; esac
    installed=$(dpkg-query -W -f='${Version}' "$package" 2>/dev/null) || {
      fail "$name depends on $package, which is no installed package"
      continue
    }
    if [[ $relation =~ \(([<>=]+)\ (.+)\) ]]; then
      op=${BASH_REMATCH[1]}
      case $op in ">=") op=ge ;; "<=") op=le ;; "=") op=eq ;; ">>") op=gt ;; "<<") op=lt ;; esac
      dpkg --compare-versions "$installed" "$op" "${BASH_REMATCH[2]}" ||
        fail "$name needs $relation; this machine has $installed"
    fi
  done < <(depends_of "$name")
done
dpkg-deb --ctrl-tarfile "$(deb "$runtime")" | tar -xO ./shlibs >"$work/shlibs" 2>/dev/null || true
grep -qx "libTarvikMessage4 $soversion $runtime (>= $debian_version)" "$work/shlibs" ||
  fail "$runtime declares no shlibs for its SONAME: $(cat "$work/shlibs")"
zcat -f <(dpkg-deb --fsys-tarfile "$(deb tarvik)" | tar -xO ./usr/share/doc/tarvik/changelog.gz) |
  head -1 | grep -q "($debian_version)" || fail "the changelog does not begin with version $debian_version"

echo "== unpacked into a fresh root with dpkg, the tool runs"
root=$work/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers"
touch "$root/var/lib/dpkg/status" "$root/var/lib/dpkg/available"
# Unpacked, not configured: configuring would run the runtime's ldconfig
# script, which belongs to a real system.
for name in $expected; do
  dpkg --root="$root" --log=/dev/null --force-not-root --force-depends --unpack "$(deb "$name")" \
    >>"$work/dpkg.log" 2>&1 || fail "dpkg could not unpack $name: $(tail -5 "$work/dpkg.log")"
done
out=$(env -u LD_LIBRARY_PATH "$root/usr/bin/tarvik" --version 2>&1) || fail "tarvik --version: $out"
[ "$out" = "tarvik $version" ] || fail "tarvik --version printed '$out'"
env -u LD_LIBRARY_PATH "$root/usr/libexec/tarvik-service-manager" --help >/dev/null 2>&1 ||
  fail "tarvik-service-manager --help does not run from the unpacked root"
grep -qx "Exec=/usr/libexec/tarvik-service-manager" \
  "$root/usr/share/dbus-1/services/com.brenlo.Tarvik.ServiceManager4.service" ||
  fail "the packaged activation file does not name /usr/libexec/tarvik-service-manager"
if [ -n "$python_so" ]; then
  runpath=$(readelf -d "$root/$python_site/$python_so" | grep -E 'RUNPATH|RPATH' || true)
  [ -z "$runpath" ] || fail "the packaged Python extension has a run path: $runpath"
  # The loader finds the unpacked library only because it is told: in a
  # real system it is in /usr/lib.
  out=$(cd "$work" && PYTHONPATH=$root/usr/lib/python3/dist-packages LD_LIBRARY_PATH=$root/usr/lib \
        /usr/bin/python3 -c 'import tarvik; print(tarvik.IsAppRunningMessage.TYPE)' 2>&1) ||
    fail "the packaged module does not import: $out"
  [ "$out" = tarvik.IsAppRunning ] || fail "the packaged module printed '$out'"
fi
for name in $expected; do
  dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${Status}\n' "$name" | grep -q unpacked ||
    fail "$name is not recorded in the fresh root's dpkg database"
done

finish package "package checks passed: $(cd "$packages" && ls ./*.deb | tr '\n' ' ')"
