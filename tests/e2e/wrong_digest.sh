# The service announces a digest the package does not have: the run reports the mismatch (the
# next heartbeat carries it), removes the file, and the next run downloads it again instead of
# failing on the kept file for good. Nothing is installed.
wrong=$(printf '0%.0s' {1..128})
cycle_options=(--set upgrade_interval=10 --sha512 "$wrong")

drive() {
  local report="sha512 hash does not match. wants $wrong, got $CYCLE_PKG_SHA512"
  cycle_wait 20 "the mismatch report" 'grep -qF "$report" "$CYCLE_LOG"'
  cycle_wait 5 "the removal of the mismatching file" '[[ ! -e "$CYCLE_CACHE/$CYCLE_PKG" ]]'
  # The last report of the run, ending the message as JSON writes it.
  cycle_wait 20 "a heartbeat with the mismatch report" \
    'grep -qF "\\n$report\\n\"" "$KYV_SIM_STATE/heartbeats.jsonl"'
  cycle_wait 25 "the download of the next run" \
    '[[ $(cycle_count objectstorage GET "/n/ns/b/agents/o/$CYCLE_PKG" 200) -ge 2 ]]'
  if dpkg-query -W zorvex-cloud-agent >/dev/null 2>&1; then
    cycle_fail "a package whose digest did not match was installed"
  fi
  [[ ! -e "$CYCLE_CACHE/pool/install.log" ]] || cycle_fail "an installer was started"
}
