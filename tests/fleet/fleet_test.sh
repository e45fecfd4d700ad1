#!/usr/bin/env bash
# scripts/fleet with a small fleet (5 updaters, 90 s, every kind of event): the run ends,
# the report and both pictures are written, every instance was heard from, every updater it
# started ended with status 0 after SIGTERM, and none of them is left running; every goal of the
# report has a verdict with its figure, and the per-million table is filled from the run's
# measurements. Skipped (77) without root or namespaces.
#   fleet_test.sh UPDATER KYV_SIM
set -uo pipefail
source "$(dirname "$0")/fleet_run.sh" fleet "$1" "$2"
"$root/scripts/fleet" --no-build --updater "$updater" --sim "$sim" \
  --scenario "$root/tests/fleet/small.yml" --work "$work" || fail "scripts/fleet ended with $?"

for f in fleet.md fleet.png fleet-versions.png; do
  [[ -s $work/report/$f ]] || fail "no $f in the report"
done
read -r heard ended requests < <(python3 -c '
import json, sys
s = json.load(open(sys.argv[1]))
print(s["heard"], s["ended_ok"], s["requests"])' "$work/report/summary.json")
[[ $heard -eq 5 ]] || fail "$heard of 5 instances heard from"
[[ $ended -eq 5 ]] || fail "$ended of 5 updaters ended with status 0"
[[ $(grep -c . "$work/pids.txt") -eq 5 ]] || fail "not 5 updaters started"
while read -r pid; do
  # A process still there under this id would be one of the run's updaters.
  if [[ -r /proc/$pid/cmdline ]] && tr '\0' ' ' <"/proc/$pid/cmdline" | grep -qF "$work/fleet/"; then
    fail "updater $pid is still running"
  fi
done <"$work/pids.txt"
if pgrep -f "$work/bin/kyv-sim" >/dev/null; then fail "the simulator is still running"; fi
grep -q '^| 1.56.0 | 3 s | ' "$work/report/fleet.md" || fail "no install times of 1.56.0 in the report"
grep -q 'refused by verification' "$work/report/fleet.md" || fail "no request summary"
md=$work/report/fleet.md
# The processor time per hour is a least-squares fit over the run's windows of about 15 s: in
# 90 s on a busy machine its windows may hold no token renewal or no download after the
# start-up, and then it cannot be fitted (the default 15-minute run has enough of them).
if grep -v '^Processor time of one updater' "$md" | grep -n 'not measured\|not reached\|n/a'; then
  fail "a figure the report could not give"
fi
goals=$(sed -n '/^## Goals/,/^!/p' "$md" | grep '^- ')
[[ $(grep -c . <<<"$goals") -ge 10 ]] || fail "fewer goals than the run's events give"
if grep -v ': holds (.*)$\|: \*\*misses\*\* (.*)$' <<<"$goals"; then fail "a goal without its verdict"; fi
for row in 'instance agent: heartbeat' 'instance agent: update info' 'authentication: tokens' \
  'TLS handshakes, full / resumed'; do
  grep -q "^| $row | [0-9.]* \(/ [0-9.]* \)\?| " "$md" || fail "no per-million row $row"
done
grep -q '^Processor time of one updater at the default periods: \([0-9.]*\|n/a\) s per hour' "$md" ||
  fail "no processor time per hour at the default periods"
echo "ok: $requests requests from $heard instances"
rm -rf "$work"
