#!/usr/bin/env bash
# Runs one end-to-end test: the real updater against kyv-sim in private namespaces, set up by
# scripts/kyv-sim-cycle. A test file sets `cycle_options` (options of kyv-sim-cycle run) and
# defines `drive`, which runs beside the updater with the helpers of kyv-sim-cycle (cycle_wait,
# cycle_requests, cycle_count, cycle_heartbeats, cycle_fail, cycle_stop_updater,
# cycle_restart_updater) and `expect_eq`. It may define `prepare`, run in the namespaces just
# before the updater starts (a fault of the machine: a full file system, a lock file).
#   run.sh TEST_FILE UPDATER KYV_SIM
# Exit status 77 (skipped) without root or namespaces. The working directory (simulator state,
# overlays with the updater's log and cache) is kept and named when the test fails.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
cycle="$here/../../scripts/kyv-sim-cycle"

if [[ "${1:-}" == --prepare ]]; then
  # shellcheck source=scripts/kyv-sim-cycle
  . "$cycle"
  # shellcheck disable=SC1090
  . "$2"
  prepare
  exit 0
fi
if [[ "${1:-}" == --drive ]]; then
  # shellcheck source=scripts/kyv-sim-cycle
  . "$cycle"
  expect_eq() { # WHAT GOT WANT
    [[ "$2" == "$3" ]] || cycle_fail "$1:"$'\n'"  got:  $2"$'\n'"  want: $3"
  }
  # shellcheck disable=SC1090
  . "$2"
  drive
  exit 0
fi

test_file=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
updater=$2
sim=$3
if [[ $(id -u) -ne 0 ]]; then
  echo "SKIP: end-to-end tests need root (private mount and network namespaces)"
  exit 77
fi
if ! unshare -n -m true 2>/dev/null; then
  echo "SKIP: no mount and network namespaces here"
  exit 77
fi
for tool in dpkg dpkg-deb python3 ip; do
  if ! command -v "$tool" >/dev/null; then
    echo "SKIP: needs $tool"
    exit 77
  fi
done
cycle_options=()
# shellcheck disable=SC1090
. "$test_file"
if declare -F prepare >/dev/null; then
  cycle_options+=(--prepare "$(printf '%q ' "$here/run.sh" --prepare "$test_file")")
fi
work=$(mktemp -d /tmp/zorvex-e2e-XXXXXX)
status=0
"$cycle" run --work "$work" --updater "$updater" --sim "$sim" "${cycle_options[@]}" \
  -- "$here/run.sh" --drive "$test_file" || status=$?
# How long each wait of the test took, against its limit.
cat "$work/sim/waits.txt" 2>/dev/null || true
if [[ $status -eq 0 ]]; then
  rm -rf "$work"
  echo "ok"
else
  echo "FAILED (status $status); state kept in $work; the updater's log:"
  tail -n 60 "$work/ovl/var-upper/log/zorvex-cloud-agent/updater.log" 2>/dev/null || true
fi
exit "$status"
