# Object storage answers the first download with a 404 service error: the run reports it and
# leaves nothing in the pool. In the next run the first attempt's connection is reset: the
# SDK's retry sends the read again within the run, and the package is installed.
cycle_options=(--set upgrade_interval=10
  --fault '{service: objectstorage, path: /n/ns/b/agents/o/pool/, status: 404, code: ObjectNotFound, times: 1}'
  --fault '{service: objectstorage, path: /n/ns/b/agents/o/pool/, reset: true, times: 1}')

drive() {
  local pool="$CYCLE_CACHE/pool"
  cycle_wait 20 "the failed download" 'grep -q "package download failed" "$CYCLE_LOG"'
  grep -q "Response Code: 404, wmk-request-id: kyvsim-" "$CYCLE_LOG" ||
    cycle_fail "no status line for the 404 answer"
  expect_eq "files in the pool after the 404" "$(find "$pool" -type f 2>/dev/null | wc -l)" 0
  cycle_wait 40 "the installation by dpkg after the next run" \
    "dpkg-query -W -f='\${Status}' zorvex-cloud-agent 2>/dev/null | grep -q 'install ok installed'"
  expect_eq "the downloaded package's digest" "$(sha512sum "$CYCLE_CACHE/$CYCLE_PKG" | cut -d' ' -f1)" \
    "$CYCLE_PKG_SHA512"
  local statuses
  statuses=$(cycle_requests objectstorage GET "/n/ns/b/agents/o/$CYCLE_PKG" |
    python3 -c 'import json, sys; print(" ".join(str(json.loads(l)["status"]) for l in sys.stdin))')
  expect_eq "object reads (0: reset)" "$statuses" "404 0 200"
  expect_eq "failed downloads" "$(grep -c "package download failed" "$CYCLE_LOG")" 1
}
