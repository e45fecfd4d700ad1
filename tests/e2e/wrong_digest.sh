# The service announces a digest the package does not have: the run reports the mismatch (the
# next heartbeat carries it) and removes the file; the next runs hold the same offer back for a
# day instead of fetching it again every period, each reporting the mismatch again with the
# hold's notice beside it. Nothing is installed.
wrong=$(printf '0%.0s' {1..128})
cycle_options=(--set upgrade_interval=10 --sha512 "$wrong")

drive() {
  local report="sha512 hash does not match. wants $wrong, got $CYCLE_PKG_SHA512"
  cycle_wait 20 "the mismatch report" 'grep -qF "$report" "$CYCLE_LOG"'
  cycle_wait 5 "the removal of the mismatching file" '[[ ! -e "$CYCLE_CACHE/$CYCLE_PKG" ]]'
  # The last report of the run, ending the message as JSON writes it.
  cycle_wait 20 "a heartbeat with the mismatch report" \
    'grep -qF "\\n$report\\n\"" "$KYV_SIM_STATE/heartbeats.jsonl"'
  cycle_wait 25 "the next run holding the same offer back" \
    'grep -qF "Skipping the download of $CYCLE_PKG: " "$CYCLE_LOG"'
  # The held run's reports reach the service too: the mismatch, then the hold's notice.
  cycle_wait 25 "a heartbeat with the held run's reports" \
    'grep -qF "\\n$report\\nSkipping the download of $CYCLE_PKG: " "$KYV_SIM_STATE/heartbeats.jsonl"'
  expect_eq "object reads" "$(cycle_count objectstorage GET "/n/ns/b/agents/o/$CYCLE_PKG" 200)" 1
  [[ -e "$CYCLE_CACHE/.download-mismatch" ]] || cycle_fail "the mismatch was not recorded"
  if dpkg-query -W zorvex-cloud-agent >/dev/null 2>&1; then
    cycle_fail "a package whose digest did not match was installed"
  fi
  [[ ! -e "$CYCLE_CACHE/pool/install.log" ]] || cycle_fail "an installer was started"
}
