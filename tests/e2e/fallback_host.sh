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
  # One fallback for the update info and one for the first heartbeat run; one more when that
  # run was still going as the first scheduled one began (a loaded machine). The heartbeats after
  # them went straight to the fallback host.
  local lines regular
  lines=$(grep -c "Falling back to https://$fallback" "$CYCLE_LOG")
  [[ $lines -eq 2 || $lines -eq 3 ]] || cycle_fail "fallback lines in the log: $lines, want 2 (3 with overlapping first runs)"
  regular=$(cycle_requests instance-agent POST /20180530/instanceagent/heartbeat | grep -vc "\"host\":\"$fallback\"" || true)
  [[ $regular -ge 1 ]] || cycle_fail "the regular host was never tried"
  local before=$regular
  cycle_wait 25 "a third heartbeat" '[[ $(cycle_heartbeats) -ge 3 ]]'
  expect_eq "attempts at the regular host after the fallback" \
    "$(cycle_requests instance-agent POST /20180530/instanceagent/heartbeat | grep -vc "\"host\":\"$fallback\"" || true)" "$before"
}
