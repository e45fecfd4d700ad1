# The metadata service resets every connection from the start: both jobs fail and log it, the
# updater keeps running. Once the service is back, the next heartbeat arrives and the next
# upgrade run installs the package.
cycle_options=(--set upgrade_interval=10 --fault '{service: metadata, reset: true}')

drive() {
  cycle_wait 20 "the failed heartbeat" 'grep -q "heartbeat err: " "$CYCLE_LOG"'
  cycle_wait 20 "the failed update info" 'grep -q "update info err: " "$CYCLE_LOG"'
  expect_eq "heartbeats while the metadata service is down" "$(cycle_heartbeats)" 0
  kill -0 "$UPDATER_PID" || cycle_fail "the updater ended"
  cycle_clear_faults
  cycle_wait 25 "a heartbeat after the metadata service came back" '[[ $(cycle_heartbeats) -ge 1 ]]'
  cycle_wait 30 "the installation by dpkg" \
    "dpkg-query -W -f='\${Status}' zorvex-cloud-agent 2>/dev/null | grep -q 'install ok installed'"
}
