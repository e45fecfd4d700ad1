# The metadata service accepts every connection and never answers: each job run ends on its
# own time limit and logs the failure, later runs still start (no job frozen), and the updater
# keeps running. Once the service answers again, the next heartbeat arrives and the next upgrade
# run installs the package.
# Both jobs share one metadata client, and a fetch holds it for its whole time limit (version 2,
# then version 1: twenty seconds here), so a job waits for the other's fetch before trying its
# own: a heartbeat run that also looks up the authentication endpoint can take a minute, and the
# second failed heartbeat can come about a hundred seconds after start.
cycle_options=(--set upgrade_interval=10 --fault '{service: metadata, hang: true}')

drive() {
  cycle_wait 150 "two failed heartbeat runs" '[[ $(grep -c "heartbeat err: " "$CYCLE_LOG") -ge 2 ]]'
  cycle_wait 60 "the failed update info" 'grep -q "update info err: " "$CYCLE_LOG"'
  expect_eq "heartbeats while the metadata service hangs" "$(cycle_heartbeats)" 0
  kill -0 "$UPDATER_PID" || cycle_fail "the updater ended"
  cycle_clear_faults
  cycle_wait 45 "a heartbeat after the metadata service answered again" \
    '[[ $(cycle_heartbeats) -ge 1 ]]'
  cycle_wait 45 "the installation by dpkg" cycle_installed
}
