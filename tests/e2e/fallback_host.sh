# The regular instance-agent host resets every connection: the heartbeat and the update info
# go to the fallback host (iaas.<region>.<domain>), and later heartbeats stay there.
cycle_options=(--fault '{service: instance-agent, host: instance-agent.xx-simula-1.kyv.zorvexcloud6.sim, reset: true}')

drive() {
  local fallback=iaas.xx-simula-1.zorvexcloud6.sim
  cycle_wait 40 "two heartbeats" '[[ $(cycle_heartbeats) -ge 2 ]]'
  cycle_wait 20 "the update info from the fallback host" \
    "cycle_requests instance-agent GET /20180530/instanceagent/updateinfo/ 200 | grep -q '\"host\":\"$fallback\"'"
  expect_eq "heartbeats that reached the fallback host" \
    "$(cycle_requests instance-agent POST /20180530/instanceagent/heartbeat 200 | grep -c "\"host\":\"$fallback\"")" \
    "$(cycle_heartbeats)"
  expect_eq "fallback lines in the log" "$(grep -c "Falling back to https://$fallback" "$CYCLE_LOG")" 2
  # The second heartbeat went straight to the fallback host: the regular host saw only the
  # attempts of the first heartbeat and of the update info.
  local regular
  regular=$(cycle_requests instance-agent POST /20180530/instanceagent/heartbeat | grep -vc "\"host\":\"$fallback\"" || true)
  [[ $regular -ge 1 ]] || cycle_fail "the regular host was never tried"
  local before=$regular
  cycle_wait 15 "a third heartbeat" '[[ $(cycle_heartbeats) -ge 3 ]]'
  expect_eq "attempts at the regular host after the fallback" \
    "$(cycle_requests instance-agent POST /20180530/instanceagent/heartbeat | grep -vc "\"host\":\"$fallback\"" || true)" "$before"
}
