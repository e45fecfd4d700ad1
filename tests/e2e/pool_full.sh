# The cache directory lies on a small file system where the previous package, still in the pool,
# takes the room the next one needs with its 64 MiB margin: the room is measured after the pool
# clean-up, so the first run removes the previous package, downloads the new one and installs
# it, without a report of missing room.
cycle_options=(--set upgrade_interval=10)

prepare() {
  mkdir -p "$CYCLE_CACHE"
  mount -t tmpfs -o size=100m tmpfs "$CYCLE_CACHE"
  mkdir -p "$CYCLE_CACHE/$(dirname "$CYCLE_PKG")"
  # 30 MiB of other files and a 30 MiB previous package: 40 MiB free, 70 MiB once it is gone.
  head -c 30m /dev/zero >"$CYCLE_CACHE/filler"
  head -c 30m /dev/zero >"$CYCLE_CACHE/$(dirname "$CYCLE_PKG")/zorvex-cloud-agent_1.0.0-1_all.deb"
}

drive() {
  cycle_wait 20 "the installation by dpkg" cycle_installed
  [[ ! -e "$CYCLE_CACHE/$(dirname "$CYCLE_PKG")/zorvex-cloud-agent_1.0.0-1_all.deb" ]] ||
    cycle_fail "the previous package is still in the pool"
  expect_eq "the downloaded package's digest" "$(sha512sum "$CYCLE_CACHE/$CYCLE_PKG" | cut -d' ' -f1)" \
    "$CYCLE_PKG_SHA512"
  ! grep -q "not enough free space" "$CYCLE_LOG" || cycle_fail "a run found no room"
  expect_eq "object reads" "$(cycle_count objectstorage GET "/n/ns/b/agents/o/$CYCLE_PKG")" 1
}
