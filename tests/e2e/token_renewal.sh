# The instance-agent service answers the update info once with 401: the call is sent again,
# signed anew, a second later within the same run, and the upgrade goes on.
cycle_options=(--fault '{service: instance-agent, path: /20180530/instanceagent/updateinfo/, status: 401, times: 1}')

drive() {
  cycle_wait 30 "the package download" "cycle_requests objectstorage GET /n/ns/b/agents/o/$CYCLE_PKG 200"
  local statuses
  statuses=$(cycle_requests instance-agent GET /20180530/instanceagent/updateinfo/ |
    python3 -c 'import json, sys; print(" ".join(str(json.loads(l)["status"]) for l in sys.stdin))')
  expect_eq "update info answers" "$statuses" "401 200"
  grep -q "Get update info with wmk-request-id: .* status: 200" "$CYCLE_LOG" ||
    cycle_fail "no successful update info in the log"
  if grep -q "update info err" "$CYCLE_LOG"; then cycle_fail "the 401 ended the run"; fi
  cycle_wait 30 "the installation by dpkg" \
    "dpkg-query -W -f='\${Status}' zorvex-cloud-agent 2>/dev/null | grep -q 'install ok installed'"
}
