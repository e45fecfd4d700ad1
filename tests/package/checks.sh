# shellcheck shell=bash
# Check helpers of the package tests (sourced): each failed check is reported and counted, and
# `finish` ends the test with the verdict.
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
expect_eq() { # what actual expected
  if [ "$2" != "$3" ]; then
    fail "$1:"$'\n'"  got:      ${2//$'\n'/$'\n'            }"$'\n'"  expected: ${3//$'\n'/$'\n'            }"
  fi
}
finish() {
  if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed" >&2
    exit 1
  fi
  echo "all checks passed"
}
