# The log directory lies on a small file system that is full from the start: the updater keeps
# running and both jobs keep working (heartbeats arrive, the package is installed) without a
# line of its log. Once there is room again, its lines reach the log file again.
cycle_options=(--flag -debug)

prepare() {
  mkdir -p "$(dirname "$CYCLE_LOG")"
  mount -t tmpfs -o size=1m tmpfs "$(dirname "$CYCLE_LOG")"
  head -c 2m /dev/zero >"$(dirname "$CYCLE_LOG")/filler" 2>/dev/null || true
}

drive() {
  cycle_wait 20 "the installation by dpkg" \
    "dpkg-query -W -f='\${Status}' zorvex-cloud-agent 2>/dev/null | grep -q 'install ok installed'"
  cycle_wait 25 "a second heartbeat" '[[ $(cycle_heartbeats) -ge 2 ]]'
  kill -0 "$UPDATER_PID" 2>/dev/null || cycle_fail "the updater ended"
  expect_eq "bytes in the log on the full file system" "$(stat -c %s "$CYCLE_LOG" 2>/dev/null || echo 0)" 0

  rm "$(dirname "$CYCLE_LOG")/filler"
  local beats
  beats=$(cycle_heartbeats)
  cycle_wait 25 "the next heartbeat" '[[ $(cycle_heartbeats) -gt $beats ]]'
  cycle_wait 5 "a line of the next heartbeat in the log" 'grep -q "Sent Heartbeat" "$CYCLE_LOG"'
}
