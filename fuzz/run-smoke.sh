#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs each libFuzzer harness of a TARVIK_BUILD_FUZZERS build for a bounded
# time, starting from a copy of its seed corpus (the repository's corpus is
# never written). Fails when any harness finds a crash, a leak, a sanitizer
# report or a broken size promise; prints one summary line per harness.
#
# usage: fuzz/run-smoke.sh BUILD_DIR SECONDS
set -euo pipefail

if [[ $# -ne 2 || ! $2 =~ ^[0-9]+$ ]]; then
  echo "usage: $0 BUILD_DIR SECONDS" >&2
  exit 2
fi
build=$1
seconds=$2
here=$(cd "$(dirname "$0")" && pwd)
# Every harness has a seed corpus, so every corpus folder names one.
harnesses=()
for folder in "$here"/corpus/*/; do harnesses+=("$(basename "$folder")"); done

work=$(mktemp -d "${TMPDIR:-/tmp}/tarvik-fuzz-smoke.XXXXXX")
trap 'rm -rf "$work"' EXIT

export ASAN_OPTIONS=${ASAN_OPTIONS:-halt_on_error=1:abort_on_error=1:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}

failed=0
for name in "${harnesses[@]}"; do
  binary=$build/fuzz/$name
  if [[ ! -x $binary ]]; then
    echo "$name: FAIL (no binary at $binary)"
    failed=1
    continue
  fi
  corpus=$work/$name/corpus
  artifacts=$work/$name/artifacts
  mkdir -p "$corpus" "$artifacts"
  cp "$here/corpus/$name"/* "$corpus"/
  log=$work/$name/log

  # A harness's own dictionary, else the XML one.
  dict=$here/$name.dict
  [[ -f $dict ]] || dict=$here/xml.dict

  # -timeout: an input that takes this long is a hang worth reporting.
  status=0
  "$binary" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 -print_final_stats=1 \
    -dict="$dict" -artifact_prefix="$artifacts/" "$corpus" >"$log" 2>&1 || status=$?

  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n1)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -n1 | cut -d' ' -f2 || true)
  units=$(find "$corpus" -type f | wc -l)
  # libFuzzer names what it found crash-, leak-, timeout- or oom-; a
  # slow-unit- file alone is no failure.
  found=$(find "$artifacts" -type f \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' \
            -o -name 'oom-*' \) | wc -l)
  if [[ $status -eq 0 && $found -eq 0 ]]; then
    echo "$name: ok (${seconds}s, ${runs:-?} runs, cov ${cov:-?}, corpus $units)"
  else
    echo "$name: FAIL (exit $status, ${runs:-?} runs)"
    failed=1
    tail -n 60 "$log" | sed "s/^/  $name| /"
    # Keep what reproduces it outside the temporary folder.
    keep=${build}/fuzz/smoke-artifacts/$name
    mkdir -p "$keep"
    cp "$artifacts"/* "$keep"/ 2>/dev/null || true
    echo "  $name| reproducers kept in $keep"
  fi
done
exit $failed
