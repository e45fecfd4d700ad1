#!/usr/bin/env bash
# The updater's .rpm as rpm shows it: name, version and release, the file list with modes and
# configuration flags, requirements computed by rpmbuild, and the install and erase scriptlets,
# which are also run against a stand-in program for each value of their argument.
#   rpm_test.sh PACKAGE_DIR      (the directory with the .rpm that packaging/build-packages wrote)
# Exit status 77 (skipped) without rpm.
set -euo pipefail

name=zorvex-cloud-agent-updater
if ! command -v rpm >/dev/null; then
  echo "SKIP: needs rpm"
  exit 77
fi
rpms=("$1"/*.rpm)
if [ ${#rpms[@]} -ne 1 ] || [ ! -f "${rpms[0]}" ]; then
  echo "FAIL: expected one .rpm in $1" >&2
  exit 1
fi
pkg=${rpms[0]}
T=$(mktemp -d "${TMPDIR:-/tmp}/zorvex-rpm-test.XXXXXX")
trap 'rm -rf "$T"' EXIT
# Debian's rpm keeps its database below HOME: keep it out of the real one.
export HOME=$T

# shellcheck source=tests/package/checks.sh
. "$(dirname "$0")/checks.sh"
q() { rpm -qp "$@" "$pkg"; }

expect_eq "name, version, release, architecture" \
  "$(q --qf '%{NAME} %{VERSION} %{RELEASE} %{ARCH}')" "$name 1.55.4 10 $(rpm --eval '%{_arch}')"

expect_eq "rpm -qlp" "$(q -l)" "/etc/zorvex-cloud-agent
/etc/zorvex-cloud-agent/updater.yml
/usr/sbin/$name
/usr/share/doc/$name
/usr/share/doc/$name/README
/usr/share/licenses/$name
/usr/share/licenses/$name/LICENSE
/usr/share/man/man8/$name.8.gz
/var/lib/zorvex-cloud-agent
/var/lib/zorvex-cloud-agent/updater
/var/log/zorvex-cloud-agent"

# Modes, owners and flags (c: configuration, n: noreplace, d: documentation, l: licence).
expect_eq "modes, owners and flags" \
  "$(q --qf '[%{FILEMODES:perms} %{FILEUSERNAME}:%{FILEGROUPNAME} %{FILEFLAGS:fflags} %{FILENAMES}\n]')" \
  "drwxr-xr-x root:root  /etc/zorvex-cloud-agent
-rw-r--r-- root:root cn /etc/zorvex-cloud-agent/updater.yml
-rwxr-xr-x root:root  /usr/sbin/$name
drwxr-xr-x root:root  /usr/share/doc/$name
-rw-r--r-- root:root d /usr/share/doc/$name/README
drwxr-xr-x root:root  /usr/share/licenses/$name
-rw-r--r-- root:root l /usr/share/licenses/$name/LICENSE
-rw-r--r-- root:root d /usr/share/man/man8/$name.8.gz
drwxr-xr-x root:root  /var/lib/zorvex-cloud-agent
drwxrwx--- root:root  /var/lib/zorvex-cloud-agent/updater
drwxr--r-- root:root  /var/log/zorvex-cloud-agent"

# Requirements are computed by rpmbuild from the program and the scriptlets: shared libraries
# by soname, the scriptlets' shell, rpm's own features. Nothing is listed by hand.
# The program carries its C++ libraries: the libraries required are glibc's, libgcc_s (which
# every glibc system has) and those of libcurl, OpenSSL (libssl only if the program calls it
# itself) and zlib.
requires=$(q --requires)
expect_eq "required libraries other than glibc's" \
  "$(grep -o -E '^lib[^ (]*\.so[^ (]*' <<<"$requires" |
    grep -v -E '^(libc|libm|libpthread|libdl|librt|libgcc_s|libssl)\.so\.' | sort -u)" \
  "libcrypto.so.3
libcurl.so.4
libz.so.1"
unexpected=$(grep -v -E '^(lib[^ ]*\.so[^ ]*|ld-linux[^ ]*\.so[^ ]*|rpmlib\(.*|rtld\(.*|/bin/sh|config\(.*)$' <<<"$requires" || true)
expect_eq "requirements other than libraries, the shell and rpm features" "$unexpected" ""

# The scriptlets: exactly these two, both with /bin/sh.
expect_eq "scriptlets" "$(q --scripts | grep -E '^[a-z]+ scriptlet')" \
  "postinstall scriptlet (using /bin/sh):
preuninstall scriptlet (using /bin/sh):"

# Each scriptlet is run with a stand-in for the program at the path it names. The stand-in
# records its arguments, answers install like the program does when the unit already exists,
# and fails the actions named by fail-* files.
cat >"$T/updater" <<EOF
#!/bin/sh
echo "\$*" >>"$T/actions"
action=\${1#-service=}
if [ "\$action" = install ] && [ -e "$T/installed" ]; then
  echo "Failed to install Zorvex Cloud agent Updater: Init already exists: /etc/systemd/system/ZorvexCloudAgentUpdater.service" >&2
  exit 2
fi
if [ -e "$T/fail-\$action" ]; then
  echo "startup log line" >&2
  echo "Failed to \$action Zorvex Cloud agent Updater: \"systemctl\" failed: exit status 5" >&2
  exit 2
fi
[ "\$action" = install ] && touch "$T/installed"
exit 0
EOF
chmod 0755 "$T/updater"
for tag in POSTIN PREUN; do
  q --qf "%{$tag}" >"$T/$tag.orig"
  grep -qx "zorvex_updater=/usr/sbin/$name" "$T/$tag.orig" || fail "$tag does not run /usr/sbin/$name"
  sed "s|^zorvex_updater=.*|zorvex_updater=$T/updater|" "$T/$tag.orig" >"$T/$tag"
done

# run_scriptlet TAG ARG: runs it as rpm would (/bin/sh, the argument as $1) and checks that it
# succeeded; the actions it ran are in $actions, its standard error in $err.
run_scriptlet() {
  local st=0
  rm -f "$T/actions"
  err=$(sh "$T/$1" "$2" 2>&1 >/dev/null) || st=$?
  expect_eq "$1 $2 exit status" "$st" 0
  actions=$(cat "$T/actions" 2>/dev/null || true)
}

# A first installation, an upgrade (the new package's %post with 2, then the old package's
# %preun with 1) and an erase whose stop fails because the service is already gone.
run_scriptlet POSTIN 1
expect_eq "%post 1 (install)" "$actions" $'-service=install\n-service=start'
expect_eq "%post 1 standard error" "$err" ""
run_scriptlet POSTIN 2
expect_eq "%post 2 (upgrade)" "$actions" $'-service=install\n-service=restart'
expect_eq "%post 2 standard error (install over the installed service is quiet)" "$err" ""
run_scriptlet PREUN 1
expect_eq "%preun 1 (the old package of an upgrade)" "$actions" ""
touch "$T/fail-stop"
run_scriptlet PREUN 0
expect_eq "%preun 0 (erase)" "$actions" $'-service=stop\n-service=uninstall'
expect_eq "%preun 0 reports the failed stop" "$err" \
  'zorvex-cloud-agent-updater: service stop did not succeed (going on): Failed to stop Zorvex Cloud agent Updater: "systemctl" failed: exit status 5'

finish
