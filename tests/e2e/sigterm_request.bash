# Shared by the tests of SIGTERM while a request waits for an answer that never comes (sourced by
# each of them). The updater runs with both debug switches, so its output names the request
# being sent.

# sigterm_cycle_options SERVICE PATH [FAULT...]: the options of such a cycle, the fault hanging
# every request of SERVICE under PATH, and the other faults given.
sigterm_cycle_options() {
  cycle_options=(--flag -debug --env KYV_LUM_SDK_DEBUG=debug
    --fault "{service: $1, path: $2, hang: true}")
  local fault
  for fault in "${@:3}"; do cycle_options+=(--fault "$fault"); done
}

# sigterm_during_request PATH: once a request to PATH is under way, SIGTERM: the updater ends at
# once with status 0 (checked by the runner) and leaves no file under the package's final name
# nor in the pool. Then the fault clears and the updater starts again, as the service manager
# restarts it: the next heartbeat arrives and the package is installed.
sigterm_during_request() {
  local request_path=$1
  cycle_wait 20 "a request to $request_path" \
    'grep -q "Dump Request POST $request_path " "$CYCLE_WORK/updater.out"'
  local start=$SECONDS
  cycle_stop_updater
  [[ $((SECONDS - start)) -le 5 ]] || cycle_fail "the updater took $((SECONDS - start)) s to end"
  [[ ! -e "$CYCLE_CACHE/$CYCLE_PKG" ]] || cycle_fail "a file was left under the final name"
  expect_eq "files in the pool" "$(find "$CYCLE_CACHE/pool" -type f 2>/dev/null | wc -l)" 0

  cycle_clear_faults
  local beats
  beats=$(cycle_heartbeats)
  cycle_restart_updater
  cycle_wait 25 "a heartbeat after the restart" '[[ $(cycle_heartbeats) -gt $beats ]]'
  cycle_wait 20 "the installation by dpkg after the restart" \
    "dpkg-query -W -f='\${Status}' zorvex-cloud-agent 2>/dev/null | grep -q 'install ok installed'"
  cycle_stop_restarted
}
