# On an RPM machine the installation is refused while the package manager's lock file exists:
# the run reports "yum lock file exists. Try next time" (carried by the next heartbeat) and
# starts no installer; once the lock file is gone, the next run installs the package it kept.
# The machine: Zorvex Linux Server 7.9, with stand-ins for rpm (the signature check) and yum
# (the installer, which only reports what it was asked) in the private /usr.
cycle_options=(--set upgrade_interval=10)

prepare() {
  printf '%s\n' 'NAME="Zorvex Linux Server"' 'VERSION="7.9"' 'ID="zorvex"' >/etc/os-release
  printf '%s\n' '#!/bin/sh' 'echo "$2: rsa sha1 (md5) pgp md5 OK"' \
    'echo "    Header V4 RSA/SHA256 Signature, key ID 00000000: OK"' >/usr/bin/rpm
  printf '%s\n' '#!/bin/sh' 'echo "stand-in yum: $*"' >/usr/bin/yum
  chmod 0755 /usr/bin/rpm /usr/bin/yum
  echo 4242 >/var/run/yum.pid
}

drive() {
  local refusal="yum lock file exists. Try next time"
  local install_log
  install_log=$(dirname "$CYCLE_CACHE/$CYCLE_PKG")/install.log
  cycle_wait 20 "the refusal" 'grep -qF "$refusal" "$CYCLE_LOG"'
  [[ ! -e $install_log ]] || cycle_fail "an installer was started while the lock file existed"
  expect_eq "the kept package's digest" \
    "$(sha512sum "$CYCLE_CACHE/$CYCLE_PKG" | cut -d' ' -f1)" "$CYCLE_PKG_SHA512"

  rm /var/run/yum.pid
  cycle_wait 20 "the installer of the next run" \
    'grep -qF "stand-in yum: --disablerepo=* install -y $CYCLE_CACHE/$CYCLE_PKG" "$install_log"'
  expect_eq "package reads" "$(cycle_count objectstorage GET "/n/ns/b/agents/o/$CYCLE_PKG" 200)" 1
  cycle_wait 25 "a heartbeat with the refusal" 'grep -qF "$refusal" "$KYV_SIM_STATE/heartbeats.jsonl"'
}
