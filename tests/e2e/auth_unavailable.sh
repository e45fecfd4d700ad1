# The authentication service answers 503 to the first two token requests: the token request is
# sent again within the run, and the first heartbeat and upgrade runs succeed.
cycle_options=(--set upgrade_interval=10
  --fault '{service: auth, path: /v1/x509, status: 503, times: 2}')

drive() {
  cycle_wait 30 "the installation by dpkg" \
    "dpkg-query -W -f='\${Status}' zorvex-cloud-agent 2>/dev/null | grep -q 'install ok installed'"
  cycle_wait 25 "a heartbeat" '[[ $(cycle_heartbeats) -ge 1 ]]'
  local statuses
  statuses=$(cycle_requests auth POST /v1/x509 |
    python3 -c 'import json, sys; print(" ".join(str(json.loads(l)["status"]) for l in sys.stdin))')
  [[ $statuses == "503 503 200"* ]] || cycle_fail "token requests answered $statuses"
  if grep -E "heartbeat err|update info err|could not initialize" "$CYCLE_LOG"; then
    cycle_fail "a job run failed"
  fi
}
