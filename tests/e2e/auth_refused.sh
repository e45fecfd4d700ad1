# The authentication service answers the first token request with 401 and lets the second one
# hang: the 401 ends its run with the failure reported (and the other job's call within 10 s of
# it gets the same failure, no second renewal); the hung request is given up after its 60 s
# limit and sent again, so its job goes on. The updater keeps running, and once the service
# answers, heartbeats arrive and the upgrade installs the package.
cycle_options=(--set upgrade_interval=10
  --fault '{service: auth, path: /v1/x509, status: 401, code: NotAuthenticated, times: 1}'
  --fault '{service: auth, path: /v1/x509, hang: true, times: 1}')

drive() {
  cycle_wait 20 "the refused token request" 'cycle_requests auth POST /v1/x509 401'
  cycle_wait 20 "the report of the refused token" \
    'grep -q "failed to renew security token: .*401 Unauthorized" "$CYCLE_LOG"'
  # The hung request is still open at the simulator (it answers it only when the faults change);
  # the updater gave it up and got a token with a new request.
  cycle_wait 100 "a token after the hung request" '[[ $(cycle_count auth POST /v1/x509 200) -ge 1 ]]'
  cycle_wait 40 "a heartbeat" '[[ $(cycle_heartbeats) -ge 1 ]]'
  kill -0 "$UPDATER_PID" || cycle_fail "the updater ended"
  cycle_clear_faults
  cycle_wait 10 "the end of the hung request at the simulator" \
    'grep -q "\"fault\":\"hang\"" "$KYV_SIM_STATE/requests.jsonl"'
  cycle_wait 45 "the installation by dpkg" cycle_installed
}
