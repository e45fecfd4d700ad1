# The first package read announces a Content-Length 100 bytes short of the object and sends the
# whole object: the updater keeps only the announced bytes, so the digest does not match; that
# is reported, the file removed, and the same offer is held back for a day. Once the recorded
# mismatch is gone (as a day later), the next run downloads the package again and installs it.
cycle_options=(--set upgrade_interval=10
  --fault '{service: objectstorage, path: /n/ns/b/agents/o/pool/, long_by: 100, times: 1}')

drive() {
  cycle_wait 20 "the mismatch report" 'grep -q "sha512 hash does not match" "$CYCLE_LOG"'
  cycle_wait 25 "the next run holding the same offer back" \
    'grep -qF "Skipping the download of $CYCLE_PKG: " "$CYCLE_LOG"'
  expect_eq "object reads while held back" \
    "$(cycle_count objectstorage GET "/n/ns/b/agents/o/$CYCLE_PKG")" 1
  rm "$CYCLE_CACHE/.download-mismatch"
  cycle_wait 45 "the installation by dpkg" cycle_installed
  expect_eq "the downloaded package's digest" "$(sha512sum "$CYCLE_CACHE/$CYCLE_PKG" | cut -d' ' -f1)" \
    "$CYCLE_PKG_SHA512"
  expect_eq "object reads" "$(cycle_count objectstorage GET "/n/ns/b/agents/o/$CYCLE_PKG")" 2
}
