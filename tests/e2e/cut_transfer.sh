# The first download is cut after 300 bytes (the full Content-Length announced): nothing is
# left under the package's final name and the run reports the failure; the next run downloads
# the whole package again and installs it.
cycle_options=(--set upgrade_interval=10
  --fault '{service: objectstorage, path: /n/ns/b/agents/o/pool/, cut_after: 300, times: 1}')

drive() {
  cycle_wait 20 "the failed download's report" 'grep -q "package download failed" "$CYCLE_LOG"'
  local file="$CYCLE_CACHE/$CYCLE_PKG"
  [[ ! -e $file ]] || cycle_fail "a file was left under the final name after the cut transfer"
  # Neither a partial file under another name.
  expect_eq "files in the pool after the cut" "$(find "$(dirname "$file")" -type f 2>/dev/null | wc -l)" 0
  cycle_wait 30 "the installation by dpkg after the next run" \
    "dpkg-query -W -f='\${Status}' zorvex-cloud-agent 2>/dev/null | grep -q 'install ok installed'"
  expect_eq "the downloaded package's digest" "$(sha512sum "$file" | cut -d' ' -f1)" "$CYCLE_PKG_SHA512"
  expect_eq "object reads" \
    "$(cycle_requests objectstorage GET "/n/ns/b/agents/o/$CYCLE_PKG" | grep -c .)" 2
  cycle_wait 25 "a heartbeat with the download failure" \
    'grep -q "package download failed: .*Cant upgrade" "$KYV_SIM_STATE/heartbeats.jsonl"'
}
