# SPDX-License-Identifier: MIT
# What the shell checks share: failures counted as they are found, and one
# summary at the end. Sourced, not run:
#   source "$(dirname "${BASH_SOURCE[0]}")/../support/checks.sh"
failures=0

# Counts one failure and says what it was; the check goes on.
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# Ends the check: status 1 and the count of failed WHAT checks when any
# failed, else the line PASSED.
#   finish WHAT PASSED
finish() {
  if [ "$failures" -ne 0 ]; then
    echo "$failures $1 checks failed" >&2
    exit 1
  fi
  echo "$2"
}
