# The first package read answers with a chunked body without a Content-Length that sends the
# object and then never ends: the updater writes no more than the offered size, ends the read
# with a report, keeps nothing in the pool, and the next run downloads the package and installs.
cycle_options=(--set upgrade_interval=10
  --fault '{service: objectstorage, path: /n/ns/b/agents/o/pool/, endless: true, times: 1}')

# pool_files: the files in the package's pool directory.
pool_files() {
  find "$CYCLE_CACHE/$(dirname "$CYCLE_PKG")" -type f 2>/dev/null | wc -l
}

drive() {
  local size
  size=$(stat -c %s "$CYCLE_WORK/objects/ns/agents/$CYCLE_PKG")
  cycle_wait 20 "the report of the body past the offered size" \
    'grep -qF "package download failed: the body ran past the offered size ($size bytes)" "$CYCLE_LOG"'
  [[ ! -e "$CYCLE_CACHE/$CYCLE_PKG" ]] || cycle_fail "a file was left under the final name"
  expect_eq "files in the pool after the endless body" "$(pool_files)" 0
  cycle_wait 45 "the installation by dpkg" cycle_installed
  expect_eq "the downloaded package's digest" "$(sha512sum "$CYCLE_CACHE/$CYCLE_PKG" | cut -d' ' -f1)" \
    "$CYCLE_PKG_SHA512"
  expect_eq "object reads" "$(cycle_count objectstorage GET "/n/ns/b/agents/o/$CYCLE_PKG")" 2
}
