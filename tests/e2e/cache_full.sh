# The cache directory lies on a small file system that is full for the first upgrade run and
# read-only for the second: the first run finds no room for the package and its margin before
# a byte is written, the second cannot create the file; each reports its failure, leaves no file
# under the package's final name nor a partial one in the pool, and the updater goes on
# (heartbeats keep arriving). Once the file system has room and is writable again, the next run
# downloads and installs.
cycle_options=(--set upgrade_interval=10)

prepare() {
  mkdir -p "$CYCLE_CACHE"
  # Room for the package and the download's 64 MiB margin once the filler is gone.
  mount -t tmpfs -o size=80m tmpfs "$CYCLE_CACHE"
  head -c 81m /dev/zero >"$CYCLE_CACHE/filler" 2>/dev/null || true
}

# pool_files: the files in the package's pool directory.
pool_files() {
  find "$CYCLE_CACHE/$(dirname "$CYCLE_PKG")" -type f 2>/dev/null | wc -l
}

drive() {
  cycle_wait 20 "the report of the full file system" \
    'grep -q "not enough free space in $CYCLE_CACHE for $CYCLE_PKG: " "$CYCLE_LOG"'
  # The next run meets a read-only file system with room.
  rm "$CYCLE_CACHE/filler"
  mount -o remount,ro "$CYCLE_CACHE"
  [[ ! -e "$CYCLE_CACHE/$CYCLE_PKG" ]] || cycle_fail "a file was left under the final name"
  expect_eq "files in the pool on the full file system" "$(pool_files)" 0
  cycle_wait 20 "the report of the read-only file system" \
    'grep -qE "package download failed: (open|mkdir) .*: read-only file system" "$CYCLE_LOG"'
  expect_eq "files in the pool on the read-only file system" "$(pool_files)" 0
  kill -0 "$UPDATER_PID" 2>/dev/null || cycle_fail "the updater ended"
  [[ $(cycle_heartbeats) -ge 2 ]] || cycle_fail "heartbeats stopped: $(cycle_heartbeats)"

  mount -o remount,rw "$CYCLE_CACHE"
  cycle_wait 20 "the installation by dpkg after the file system was cleared" \
    "dpkg-query -W -f='\${Status}' zorvex-cloud-agent 2>/dev/null | grep -q 'install ok installed'"
  expect_eq "the downloaded package's digest" \
    "$(sha512sum "$CYCLE_CACHE/$CYCLE_PKG" | cut -d' ' -f1)" "$CYCLE_PKG_SHA512"
  expect_eq "files in the pool" "$(pool_files)" 2 # the package and install.log
}
