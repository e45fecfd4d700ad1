# The instance-agent service answers twice with an HTML page instead of a service error (502
# on the heartbeat, 503 on the update info, as a proxy in front of it would): both runs report
# the status, nothing crashes, and the next runs succeed.
page='<html><head><title>502 Bad Gateway</title></head><body>bad gateway</body></html>'
cycle_options=(--set upgrade_interval=10
  --fault "{service: instance-agent, path: /20180530/instanceagent/heartbeat, status: 502, body: '$page', times: 2}"
  --fault "{service: instance-agent, path: /20180530/instanceagent/updateinfo/, status: 503, body: '$page', times: 1}")

drive() {
  cycle_wait 30 "the failed heartbeat" \
    'grep -q "Failed to send heartbeat: .*Http Status Code: 502.*With response body <html>" "$CYCLE_LOG"'
  cycle_wait 30 "the failed update info" \
    'grep -q "update info err: .*Http Status Code: 503.*With response body <html>" "$CYCLE_LOG"'
  cycle_wait 30 "a heartbeat" '[[ $(cycle_heartbeats) -ge 1 ]]'
  cycle_wait 45 "the installation by dpkg" cycle_installed
  kill -0 "$UPDATER_PID" || cycle_fail "the updater ended"
}
