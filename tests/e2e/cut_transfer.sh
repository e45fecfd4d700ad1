# The first download is cut after 300 bytes (the full Content-Length announced): nothing is
# left under the package's final name, the 300 bytes wait in the pool's partial file with the
# object's ETag, and the run reports the failure; the next run asks only for the rest (a ranged
# read bound to the ETag, answered 206), and installs the package.
cycle_options=(--set upgrade_interval=10
  --fault '{service: objectstorage, path: /n/ns/b/agents/o/pool/, cut_after: 300, times: 1}')

drive() {
  cycle_wait 20 "the failed download's report" 'grep -q "package download failed" "$CYCLE_LOG"'
  local file="$CYCLE_CACHE/$CYCLE_PKG" pool
  pool=$(dirname "$file")
  [[ ! -e $file ]] || cycle_fail "a file was left under the final name after the cut transfer"
  expect_eq "partial files of 300 bytes in the pool after the cut" \
    "$(find "$pool" -name '.download-*.partial' -size 300c 2>/dev/null | wc -l)" 1
  expect_eq "files in the pool after the cut" "$(find "$pool" -type f 2>/dev/null | wc -l)" 2
  cycle_wait 30 "the installation by dpkg after the next run" \
    "dpkg-query -W -f='\${Status}' zorvex-cloud-agent 2>/dev/null | grep -q 'install ok installed'"
  expect_eq "the downloaded package's digest" "$(sha512sum "$file" | cut -d' ' -f1)" "$CYCLE_PKG_SHA512"
  expect_eq "object reads" \
    "$(cycle_requests objectstorage GET "/n/ns/b/agents/o/$CYCLE_PKG" | grep -c .)" 2
  local size
  size=$(stat -c %s "$file")
  expect_eq "bytes of the ranged read (206)" \
    "$(cycle_requests objectstorage GET "/n/ns/b/agents/o/$CYCLE_PKG" 206 |
      python3 -c 'import json,sys; print(sum(json.loads(l)["bytes"] for l in sys.stdin))')" \
    "$((size - 300))"
  expect_eq "partial files left in the pool" "$(find "$pool" -name '.download-*' | wc -l)" 0
  cycle_wait 25 "a heartbeat with the download failure" \
    'grep -q "package download failed: .*Cant upgrade" "$KYV_SIM_STATE/heartbeats.jsonl"'
}
