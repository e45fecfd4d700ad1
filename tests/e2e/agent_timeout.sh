# The regular instance-agent host accepts the first heartbeat and the first update info and never
# answers them: each request is given up on its 60 s time limit and the SDK's retry sends it
# again within the same run, where it is answered. Meanwhile the scheduled heartbeat runs go
# out (the hung one is the immediate first run, which the scheduled runs do not wait for), while
# the upgrade runs that fall due are skipped (one upgrade run at a time); the updater keeps
# running and the upgrade succeeds. (The fallback host takes over only when every attempt
# fails: fallback_host.)
regular=instance-agent.xx-simula-1.kyv.zorvexcloud6.sim
cycle_options=(--set upgrade_interval=10
  --fault "{service: instance-agent, host: $regular, path: /20180530/instanceagent/heartbeat, hang: true, times: 1}"
  --fault "{service: instance-agent, host: $regular, path: /20180530/instanceagent/updateinfo/, hang: true, times: 1}")

drive() {
  cycle_wait 40 "a scheduled heartbeat while the first one hangs" '[[ $(cycle_heartbeats) -ge 1 ]]'
  cycle_wait 90 "the hung run's heartbeat, sent again after the time limit" \
    'grep -q "Sent Heartbeat with wmk-request-id: .* status: 200; took: 1m" "$CYCLE_LOG"'
  cycle_wait 30 "the hung run's update info, sent again after the time limit" \
    'grep -q "Get update info with wmk-request-id: .* status: 200; took: 1m" "$CYCLE_LOG"'
  cycle_wait 40 "the installation by dpkg" cycle_installed
  kill -0 "$UPDATER_PID" || cycle_fail "the updater ended"
}
