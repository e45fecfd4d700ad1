#!/usr/bin/env bash
# Installs, reinstalls, removes and purges the updater's .deb with the real dpkg and the real
# maintainer scripts, in a private mount namespace: /etc, /usr and /var are overlays whose
# changes land in a temporary directory (so the package database is a private copy of this
# machine's, with its libraries installed), /run is empty apart from the systemd marker, and
# a stand-in systemctl earlier on PATH records its arguments and fails on request.
#   deb_test.sh PACKAGE_DIR      (the directory with the .deb that packaging/build-packages wrote)
# Exit status 77 (skipped) without root or the tools.
set -euo pipefail

name=zorvex-cloud-agent-updater
unit=ZorvexCloudAgentUpdater.service

if [ -z "${ZORVEX_DEB_TEST_DIR:-}" ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "SKIP: needs root for mount namespaces"
    exit 77
  fi
  for tool in unshare dpkg dpkg-query readelf; do
    if ! command -v "$tool" >/dev/null; then
      echo "SKIP: needs $tool"
      exit 77
    fi
  done
  if dpkg-query -W -f='${Status}' "$name" 2>/dev/null | grep -q installed; then
    echo "SKIP: $name is installed on this machine"
    exit 77
  fi
  debs=("$1"/*.deb)
  if [ ${#debs[@]} -ne 1 ] || [ ! -f "${debs[0]}" ]; then
    echo "FAIL: expected one .deb in $1" >&2
    exit 1
  fi
  # The overlays' upper directories must lie outside /etc, /usr and /var.
  base=${TMPDIR:-/tmp}
  case $base in /etc* | /usr* | /var*) base=/tmp ;; esac
  dir=$(mktemp -d "$base/zorvex-deb-test.XXXXXX")
  trap 'rm -rf "$dir"' EXIT
  status=0
  ZORVEX_DEB_TEST_DIR=$dir unshare -m "$0" "$(realpath "${debs[0]}")" || status=$?
  exit "$status"
fi

# From here on: inside the namespace.
T=$ZORVEX_DEB_TEST_DIR
deb=$1
mount --make-rprivate /
for d in etc usr var; do
  mkdir -p "$T/$d-upper" "$T/$d-work"
  mount -t overlay overlay -o "lowerdir=/$d,upperdir=$T/$d-upper,workdir=$T/$d-work" "/$d"
done
# A machine without the updater: what a cloud agent or an earlier test run left is hidden.
rm -rf /etc/zorvex-cloud-agent /var/log/zorvex-cloud-agent /var/lib/zorvex-cloud-agent \
  /etc/systemd/system/$unit
mount -t tmpfs tmpfs /run
mkdir -p /run/systemd/system /etc/systemd/system
mkdir -p "$T/bin"
cat >"$T/bin/systemctl" <<EOF
#!/bin/sh
echo "systemctl \$*" >>"$T/commands"
if [ -e "$T/fail-\$1" ]; then exit 5; fi
exit 0
EOF
chmod 0755 "$T/bin/systemctl"
export PATH="$T/bin:$PATH"

# shellcheck source=tests/package/checks.sh
. "$(dirname "$0")/checks.sh"
expect_contains() { # what text part
  case $2 in *"$3"*) ;; *) fail "$1: no \"$3\" in:"$'\n'"$2" ;; esac
}
expect_absent() {
  if [ -e "$1" ] || [ -L "$1" ]; then fail "$1 is still there"; fi
}
# The systemctl commands run since the last call.
take_commands() {
  if [ -f "$T/commands" ]; then
    cat "$T/commands"
    rm -f "$T/commands"
  fi
}
# Runs dpkg and checks that it succeeded; its output is in $out.
run_dpkg() {
  local st=0
  out=$(dpkg --no-triggers "$@" 2>&1) || st=$?
  expect_eq "dpkg $* exit status (output: $out)" "$st" 0
}
status_of() { dpkg-query -W -f='${Status} ${Version}' "$name" 2>/dev/null || echo "unknown"; }
modes() {
  local p
  for p in "$@"; do stat -c '%a %U:%G %n' "$p" 2>&1; done
}

conffile=/etc/zorvex-cloud-agent/updater.yml
log=/var/log/zorvex-cloud-agent/updater.log

echo "== install"
# The program carries its C++ libraries: it depends on glibc, libgcc_s (the unwinder, part of
# every system) and the packages of libcurl, OpenSSL and zlib only.
expect_eq "dependencies computed by dpkg-shlibdeps" \
  "$(dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed -e 's/(.*//' -e 's/ //g' | sort)" \
  "libc6
libcurl4
libgcc-s1
libssl3
zlib1g"
run_dpkg -i "$deb"
expect_eq "status after install" "$(status_of)" "install ok installed 1.55.4-10"
expect_eq "modes and owners" "$(modes /usr/sbin/$name $conffile /etc/zorvex-cloud-agent \
  /var/log/zorvex-cloud-agent /var/lib/zorvex-cloud-agent /var/lib/zorvex-cloud-agent/updater \
  /usr/share/doc/$name/README /usr/share/doc/$name/copyright /usr/share/man/man8/$name.8.gz)" \
  "755 root:root /usr/sbin/$name
644 root:root $conffile
755 root:root /etc/zorvex-cloud-agent
744 root:root /var/log/zorvex-cloud-agent
755 root:root /var/lib/zorvex-cloud-agent
770 root:root /var/lib/zorvex-cloud-agent/updater
644 root:root /usr/share/doc/$name/README
644 root:root /usr/share/doc/$name/copyright
644 root:root /usr/share/man/man8/$name.8.gz"
expect_eq "conffiles" "$(dpkg-query -W -f='${Conffiles}' $name | awk '{print $1}' | grep .)" \
  "$conffile"
sections=$(readelf -S -W /usr/sbin/$name)
case $sections in *" .symtab "* | *" .debug_"*) fail "the installed program is not stripped" ;; esac
expect_eq "service commands of the installation" "$(take_commands)" \
  "systemctl enable $unit
systemctl daemon-reload
systemctl start $unit"
expect_contains "the unit written by -service=install" \
  "$(cat /etc/systemd/system/$unit 2>&1)" "ExecStart=/usr/sbin/$name"
# The maintainer scripts' runs of the program read the packaged configuration: their log lines
# are in the log directory it names.
expect_contains "the updater's log" "$(cat $log 2>&1)" "current updater version 1.55.4-10"
case $out in *"did not succeed"*) fail "a service action failed on installation: $out" ;; esac

echo "== reinstall over itself: changed configuration, service not loaded"
sed -i 's/heartbeat_interval: 10800/heartbeat_interval: 21600/' $conffile
echo "# changed by the administrator" >>$conffile
changed=$(cat $conffile)
touch "$T/fail-stop"
run_dpkg -i "$deb"
rm -f "$T/fail-stop"
expect_eq "status after reinstall" "$(status_of)" "install ok installed 1.55.4-10"
expect_eq "configuration kept" "$(cat $conffile)" "$changed"
expect_eq "no copy of the packaged configuration beside it" \
  "$(ls /etc/zorvex-cloud-agent)" "updater.yml"
# prerm stops (and fails: reported, not fatal); postinst's install finds the unit and is
# quiet; the new program is started.
expect_eq "service commands of the reinstall" "$(take_commands)" \
  "systemctl stop $unit
systemctl start $unit"
expect_contains "the failed stop is reported" "$out" "service stop did not succeed (going on)"
case $out in *"service install"*) fail "install over the installed unit was reported: $out" ;; esac

echo "== remove after the service was uninstalled by hand"
/usr/sbin/$name -service=uninstall >/dev/null 2>&1 || fail "-service=uninstall by hand failed"
expect_absent /etc/systemd/system/$unit
take_commands >/dev/null
touch "$T/fail-stop" "$T/fail-disable"
run_dpkg -r $name
rm -f "$T/fail-stop" "$T/fail-disable"
expect_eq "status after remove" "$(status_of)" "deinstall ok config-files 1.55.4-10"
expect_eq "service commands of the removal" "$(take_commands)" \
  "systemctl stop $unit
systemctl disable $unit"
expect_absent /usr/sbin/$name
expect_eq "configuration kept on remove" "$(cat $conffile 2>&1)" "$changed"
expect_contains "log kept on remove" "$(cat $log 2>&1)" "current updater version 1.55.4-10"

echo "== purge"
# What the updater and its service wrote over time, and a file of the cloud agent's own in
# the shared log directory.
mkdir -p /etc/zorvex-cloud-agent/overrides /var/lib/zorvex-cloud-agent/updater/pool
echo "agent: {upgrade_interval: 7200}" >/etc/zorvex-cloud-agent/overrides/updater_override.yml
echo old >/var/log/zorvex-cloud-agent/updater-2026-12-01T10-00-00.000.log.gz
echo pkg >/var/lib/zorvex-cloud-agent/updater/pool/agent.deb
echo agent >/var/log/zorvex-cloud-agent/agent.log
ln -s /etc/init.d/ZorvexCloudAgentUpdater /etc/rc2.d/S50ZorvexCloudAgentUpdater
run_dpkg -P $name
expect_eq "status after purge" "$(status_of)" "unknown"
expect_absent $conffile
expect_absent /etc/zorvex-cloud-agent
expect_absent $log
expect_absent /var/log/zorvex-cloud-agent/updater-2026-12-01T10-00-00.000.log.gz
expect_absent /var/lib/zorvex-cloud-agent
expect_absent /etc/rc2.d/S50ZorvexCloudAgentUpdater
expect_eq "the cloud agent's file stays" "$(cat /var/log/zorvex-cloud-agent/agent.log 2>&1)" agent
expect_eq "service commands of the purge" "$(take_commands)" ""

finish
