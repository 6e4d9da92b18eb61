#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Adds the licence line "SPDX-License-Identifier: MIT" to source files that
# lack it, in each file's own comment form: "//" for C and C++, "#" for
# CMake, shell and Python (after a #! line). A file that already names an
# SPDX licence in its first lines is left as it is, so running it again
# changes nothing. Other files (documentation, data, templates of installed
# files) are skipped.
#
#   scripts/add-spdx.sh [--check] [PATH...]
#
# PATHs are files or folders (their files that git tracks, or all below them
# outside git); the default is the whole tree. --check changes nothing: it
# lists the files that lack the line and exits 1 when there are any.
set -euo pipefail

check=false
if [ "${1:-}" = "--check" ]; then
  check=true
  shift
fi
cd "$(dirname "$0")/.."
[ $# -gt 0 ] || set -- .

# The comment that starts a line of the file's language; empty to skip it.
comment_of() {
  case $1 in
    *.c | *.cc | *.cpp | *.h | *.hpp) echo "//" ;;
    */CMakeLists.txt | CMakeLists.txt | *.cmake | *.sh | *.py | *.bash) echo "#" ;;
    *)
      # Scripts without an extension, known by their #! line.
      if head -c 2 "$1" 2>/dev/null | grep -q '^#!'; then echo "#"; fi
      ;;
  esac
}

list_files() {
  local path
  for path in "$@"; do
    if [ -f "$path" ]; then
      echo "$path"
    elif git ls-files --error-unmatch "$path" >/dev/null 2>&1; then
      git ls-files -- "$path"
    else
      find "$path" -type f -not -path '*/.git/*'
    fi
  done
}

missing=0
while IFS= read -r file; do
  [ -f "$file" ] || continue
  comment=$(comment_of "$file")
  [ -n "$comment" ] || continue
  head -n 5 "$file" | grep -q 'SPDX-License-Identifier:' && continue
  if $check; then
    echo "$file"
    missing=1
    continue
  fi
  line="$comment SPDX-License-Identifier: MIT"
  tmp=$(mktemp "$file.spdx-XXXXXX")
  if head -c 2 "$file" | grep -q '^#!'; then
    { head -n 1 "$file"; echo "$line"; tail -n +2 "$file"; } >"$tmp"
  else
    { echo "$line"; cat "$file"; } >"$tmp"
  fi
  # The file keeps its permissions (scripts stay executable).
  chmod --reference="$file" "$tmp"
  mv "$tmp" "$file"
  echo "added: $file"
done < <(list_files "$@" | sort -u)

if $check && [ "$missing" -ne 0 ]; then
  exit 1
fi
