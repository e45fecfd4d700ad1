# The service offers zorvex-cloud-agent 1.56.0: the updater downloads it from object storage
# (signed), checks it and starts dpkg in the background, which installs it into the private
# package database; the next heartbeat carries the report, and only that one.
drive() {
  cycle_wait 30 "the installation by dpkg" \
    "dpkg-query -W -f='\${Status} \${Version}' zorvex-cloud-agent 2>/dev/null | grep -qx 'install ok installed 1.56.0'"
  expect_eq "the installed agent" "$(/opt/zorvex-cloud-agent/bin/zorvex-cloud-agent)" \
    "zorvex-cloud-agent 1.56.0 (stand-in)"
  local dir="$CYCLE_CACHE/pool"
  expect_eq "the cached package's digest" "$(sha512sum "$CYCLE_CACHE/$CYCLE_PKG" | cut -d' ' -f1)" \
    "$CYCLE_PKG_SHA512"
  cycle_wait 10 "dpkg's output in install.log" "grep -q 'Setting up zorvex-cloud-agent (1.56.0)' $dir/install.log"
  expect_eq "the pool directory" "$(ls "$dir" | tr '\n' ' ')" "install.log zorvex-cloud-agent_1.56.0_all.deb "
  expect_eq "verified object reads" \
    "$(cycle_requests objectstorage GET "/n/ns/b/agents/o/$CYCLE_PKG" 200 | grep -c '"verified":true')" 1

  local report="Try to upgrade the agent from 1.55.4-10 to 1.56.0 using package id agent-1.56.0"$'\n'
  cycle_wait 25 "a heartbeat with the report" 'grep -q "Try to upgrade" "$KYV_SIM_STATE/heartbeats.jsonl"'
  cycle_wait 25 "the heartbeat after it" \
    '[[ $(cycle_heartbeats) -gt $(grep -n "Try to upgrade" "$KYV_SIM_STATE/heartbeats.jsonl" | cut -d: -f1) ]]'
  local messages
  messages=$(python3 -c '
import json, sys
print(json.dumps([json.loads(l)["body"]["message"] for l in open(sys.argv[1])]))' "$KYV_SIM_STATE/heartbeats.jsonl")
  # Only the heartbeat after the run carries the report; the ones after it are empty again.
  python3 - "$messages" "$report" <<'PY' || cycle_fail "heartbeat messages: $messages"
import json, sys
messages, report = json.loads(sys.argv[1]), sys.argv[2]
i = messages.index(report)
assert all(m == "" for k, m in enumerate(messages) if k != i), messages
PY
}
