# SIGTERM while the package download waits for object storage (which never answers): the
# updater ends at once with status 0 and leaves no file under the package's final name.
cycle_options=(--flag -debug
  --fault '{service: objectstorage, path: /n/ns/b/agents/o/pool/, hang: true}')

drive() {
  cycle_wait 20 "the download's start" 'grep -q "Download package from" "$CYCLE_LOG"'
  local start=$SECONDS
  cycle_stop_updater
  [[ $((SECONDS - start)) -le 5 ]] || cycle_fail "the updater took $((SECONDS - start)) s to end"
  [[ ! -e "$CYCLE_CACHE/$CYCLE_PKG" ]] || cycle_fail "a file was left under the final name"
  expect_eq "files in the pool" "$(find "$CYCLE_CACHE/pool" -type f 2>/dev/null | wc -l)" 0
}
