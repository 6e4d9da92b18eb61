#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The tool's man page, bash completion and reference against the tool
# itself: every command and option that `tarvik --help` lists is documented
# and completed, the man pages format without warnings, and the completion
# offers what it should.
#   tests/tool/check-docs.sh TOOL SOURCE_DIR
set -euo pipefail

if [ $# -ne 2 ]; then
  echo "usage: $0 TOOL SOURCE_DIR" >&2
  exit 2
fi
tool=$1
source=$(cd "$2" && pwd)
man=$source/tools/man/tarvik.1
completion=$source/tools/completion/tarvik.bash
reference=$source/docs/tool.md
work=$(mktemp -d /tmp/tarvik-docs-XXXXXX)
trap 'rm -rf "$work"' EXIT

source "$(dirname "${BASH_SOURCE[0]}")/../support/checks.sh"

# The long options of a help text's "Options:" part.
options_of() { sed -n '/^Options:/,/^$/p' | grep -o '^ *\(-h,\)\?--[a-z-]*' | sed 's/.*--/--/'; }

commands=$("$tool" --help | sed -n '/^Subcommands:/,/^$/p' | awk 'NR > 1 && NF { print $1 }')
[ -n "$commands" ] || fail "tarvik --help lists no commands"
globals=$("$tool" --help | options_of)

# The option as roff writes it: every hyphen as \-.
in_man() { grep -qF -- "$(printf '%s' "$1" | sed 's/-/\\-/g')" "$man"; }

for option in $globals; do
  in_man "$option" || fail "the man page does not describe $option"
  grep -q -- "globals=.*$option" "$completion" || fail "the completion does not offer $option"
  grep -qF -- "\`$option" "$reference" || fail "docs/tool.md does not describe $option"
done
for command in $commands; do
  in_man "$command" || fail "the man page does not describe $command"
  grep -q "commands=.*\\b$command\\b" "$completion" || fail "the completion does not offer $command"
  grep -qF "| \`$command" "$reference" || fail "docs/tool.md does not list $command"
  for option in $("$tool" "$command" --help | options_of); do
    in_man "$option" || fail "the man page does not describe $command $option"
    grep -qF -- "\`$option" "$reference" || fail "docs/tool.md does not describe $command $option"
  done
done

# The pages name the version they describe.
version=$("$tool" --version | sed 's/^tarvik //')
for page in "$source"/tools/man/*.1; do
  grep -q "^\.TH .*\"TarvikMessage4 $version\"" "$page" || fail "$page does not name version $version in its .TH line"
done

if command -v groff >/dev/null; then
  for page in "$source"/tools/man/*.1; do
    warnings=$(groff -man -Tutf8 -ww -z "$page" 2>&1)
    [ -z "$warnings" ] || fail "$page: $warnings"
  done
fi

# What the completion offers, as bash would ask for it. The tool it asks is
# a stand-in with fixed answers, so that no bus is needed.
cat >"$work/tarvik" <<'EOF'
#!/bin/sh
for arg; do last=$arg; done
case "$*" in
  *specifiers*) printf 'kawbex-3\nvarqen-24\nvarqen-25\n' ;;
  *endpoints*) printf '5f0c-1\tVRQA\n5f0c-4\ttarvik-cli\n' ;;
esac
EOF
chmod +x "$work/tarvik"
complete_line() {
  # shellcheck disable=SC1090
  bash -c '
    source "$1"; shift
    COMP_WORDS=("$@"); COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    _tarvik
    ((${#COMPREPLY[@]} == 0)) || printf "%s\n" "${COMPREPLY[@]}" | sort | tr "\n" " "
  ' _ "$completion" "$work/tarvik" "$@"
}
expect() {
  local want=$1
  shift
  local got
  got=$(complete_line "$@")
  [ "$got" = "$want" ] || fail "completing 'tarvik $*': '$got', not '$want'"
}
# shellcheck disable=SC2086
expect "$(printf '%s\n' $commands $globals | sort | tr '\n' ' ')" ""
expect "is-installed is-running " is-
expect "--cmd-line --focus --help --json --timeout " launch varqen-24 --
expect "--cmd-line " launch --c
expect "varqen-24 varqen-25 " is-running var
expect "" is-running varqen-24 ""
expect "varqen-24 varqen-25 " --timeout 5 launch var
expect "5f0c-1 5f0c-4 " send tarvik.SuiteMessage.x --to ""
expect "--prefix " listen --pr
expect "" --app-id ""

finish documentation "documentation checks passed"
