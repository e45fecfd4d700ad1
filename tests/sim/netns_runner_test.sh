#!/usr/bin/env bash
# The namespace runner starts kyv-sim, and a command inside reaches the metadata service on its
# link-local address and an HTTPS name of the simulator that it resolves through the private
# /etc/hosts and trusts through the simulator's CA only; the command's exit status comes back.
# Skipped (77) where namespaces cannot be made.
#   netns_runner_test.sh KYV_SIM RUNNER
set -uo pipefail
sim=$1
runner=$2
if ! unshare -n -m true 2>/dev/null; then
  echo "no network namespaces here: skipped"
  exit 77
fi
state=$(mktemp -d /tmp/kyv-sim-netns-test-XXXXXX)
trap 'rm -rf "$state"' EXIT

out=$("$runner" --sim "$sim" --state-dir "$state" -- bash -c '
  curl -sS -f -H "Authorization: Bearer Zorvex" http://169.254.169.254/wmk/v2/instance/region
  echo
  host=$(awk "/ auth\\./ {print \$2}" "$KYV_SIM_STATE/hosts")
  curl -sS -o /dev/null -w "%{http_code}\n" --capath /nonexistent --cacert "$KYV_SIM_CA" \
    -X POST -H "Content-Type: application/json" -d "{}" "https://$host/v1/x509"
  # The system bundle trusts the simulator too (the repository index is read with it).
  curl -sS -o /dev/null -w "%{http_code}\n" -X POST -d "{}" "https://$host/v1/x509"
  exit 7')
rc=$?
echo "$out"
fail() { echo "FAIL: $*"; exit 1; }
[[ $rc -eq 7 ]] || fail "the command's exit status 7 did not come back (got $rc)"
[[ "$(sed -n 1p <<<"$out")" == "sim" ]] || fail "no region from the metadata service"
[[ "$(sed -n 2p <<<"$out")" == "401" ]] || fail "no verified TLS answer from the auth host"
[[ "$(sed -n 3p <<<"$out")" == "401" ]] || fail "the system bundle does not trust the simulator"
grep -q '"path":"/v1/x509"' "$state/requests.jsonl" || fail "the request was not logged"
if ip addr show lo 2>/dev/null | grep -q 169.254.169.254; then
  fail "the link-local address leaked out of the namespace"
fi
echo "ok"
