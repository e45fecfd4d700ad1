#!/usr/bin/env bash
# A short chaos campaign (3 updaters, 3 minutes, a fixed seed): every invariant it checks
# holds, every updater it started has ended, and the simulator with them. Skipped (77) without
# root or namespaces.
#   chaos_short.sh UPDATER KYV_SIM
set -uo pipefail
source "$(dirname "$0")/fleet_run.sh" chaos "$1" "$2"
"$root/scripts/chaos" --no-build --updater "$updater" --sim "$sim" --seed 7 --instances 3 \
  --minutes 3 --work "$work" || fail "scripts/chaos ended with $? (see $work/chaos-report.txt)"
# Every invariant has a verdict, and it is "holds".
python3 - "$work/chaos-summary.json" <<'PY' || fail "verdicts missing"
import json, sys
s = json.load(open(sys.argv[1]))
assert [s[str(k)] for k in range(1, 7)] == ["holds"] * 6, s
PY
if pgrep -f "$work/bin/" >/dev/null; then fail "a process of the run is still running"; fi
echo "ok: $(head -1 "$work/chaos-report.txt")"
rm -rf "$work"
