# The instance-agent service fails every update info with 500: after three failed runs the
# breaker "updateInfo" is open, and the next run fails at once with the breaker's error and
# sends nothing. Heartbeats (their own breaker) go on meanwhile.
cycle_options=(--offer none --set upgrade_interval=10
  --fault '{service: instance-agent, path: /20180530/instanceagent/updateinfo/, status: 500}')

drive() {
  cycle_wait 70 "four upgrade runs" '[[ $(grep -c "update info err" "$CYCLE_LOG") -ge 4 ]]'
  expect_eq "update info requests" \
    "$(cycle_count instance-agent GET /20180530/instanceagent/updateinfo/)" 3
  local errors
  errors=$(grep "update info err" "$CYCLE_LOG")
  expect_eq "runs failed by the service" "$(grep -c "Failed to get update info: took: .*Http Status Code: 500" "$CYCLE_LOG")" 3
  grep "update info err" "$CYCLE_LOG" | sed -n 4p | grep -q 'circuitbreaker:\[updateInfo\] is open' ||
    cycle_fail "the fourth run did not fail with the open breaker: $(sed -n 4p <<<"$errors")"
  grep -q 'circuitbreaker:\[updateInfo\] is ready to trip' "$CYCLE_LOG" ||
    cycle_fail "the breaker did not trip"
  [[ $(cycle_count instance-agent POST /20180530/instanceagent/heartbeat 200) -ge 3 ]] ||
    cycle_fail "heartbeats stopped while the update-info breaker was open"
}
