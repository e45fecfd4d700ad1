#!/usr/bin/env bash
# lintian on the updater's .deb and rpmlint on its .rpm, with the overrides kept beside the
# packaging (packaging/debian/lintian-overrides, shipped in the .deb, and
# packaging/rpm/rpmlint.toml): no error and no warning may remain.
#   lint_test.sh PACKAGE_DIR SOURCE_DIR
# Exit status 77 (skipped) when neither tool is installed; scripts/install-deps installs both.
set -euo pipefail

dir=$1
src=$2
ran=0
status=0

if command -v lintian >/dev/null; then
  ran=1
  echo "== lintian"
  lintian --fail-on error,warning "$dir"/*.deb || status=1
fi
if command -v rpmlint >/dev/null; then
  ran=1
  echo "== rpmlint"
  # -s: warnings count as errors too. rpmlint complains about running as root on stderr.
  rpmlint -s -c "$src/packaging/rpm/rpmlint.toml" "$dir"/*.rpm || status=1
fi
if [ $ran -eq 0 ]; then
  echo "SKIP: neither lintian nor rpmlint is installed"
  exit 77
fi
exit $status
