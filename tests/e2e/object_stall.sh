# The first two package reads (the first run and the first scheduled run, which may overlap)
# send 300 bytes of the announced length and then nothing: each read ends on the 60 s stall
# limit, the runs report the failure and leave no file under the final name (the bytes that
# came wait in the pool's partial file), and a later run continues the download and installs
# the package.
cycle_options=(--set upgrade_interval=10
  --fault '{service: objectstorage, path: /n/ns/b/agents/o/pool/, stall_after: 300, times: 2}')

drive() {
  cycle_wait 140 "two stalled downloads reported" \
    '[[ $(grep -c "package download failed: .*the body stalled: no data for 1m0s" "$CYCLE_LOG") -ge 2 ]]'
  [[ ! -e "$CYCLE_CACHE/$CYCLE_PKG" ]] || cycle_installed ||
    cycle_fail "a file stands under the final name after the stalls"
  kill -0 "$UPDATER_PID" || cycle_fail "the updater ended"
  cycle_wait 45 "the installation by dpkg" cycle_installed
  expect_eq "the downloaded package's digest" "$(sha512sum "$CYCLE_CACHE/$CYCLE_PKG" | cut -d' ' -f1)" \
    "$CYCLE_PKG_SHA512"
  expect_eq "partial files left in the pool" \
    "$(find "$CYCLE_CACHE/pool" -name '.download-*' | wc -l)" 0
}
