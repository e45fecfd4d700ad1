# The service offers no package but names the repository: the updater learns it, reads the
# repository's "config" and "index" documents with plain GETs, finds the package of this
# system ("Debian GNU/Linux 12-aarch64") and upgrades from there.
cycle_options=(--offer index)

drive() {
  cycle_wait 30 "the installation by dpkg" \
    "dpkg-query -W -f='\${Status} \${Version}' zorvex-cloud-agent 2>/dev/null | grep -qx 'install ok installed 1.56.0'"
  # Unsigned reads of both documents (nothing to verify), then the signed object read.
  local config index
  config=$(cycle_requests objectstorage GET /n/ns/b/agents/o/config 200)
  index=$(cycle_requests objectstorage GET /n/ns/b/agents/o/index 200)
  expect_eq "config reads" "$(grep -c . <<<"$config")" 1
  expect_eq "index reads" "$(grep -c . <<<"$index")" 1
  grep -q '"keyId":""' <<<"$config" || cycle_fail "the config document was read signed: $config"
  expect_eq "verified object reads" \
    "$(cycle_requests objectstorage GET "/n/ns/b/agents/o/$CYCLE_PKG" 200 | grep -c '"verified":true')" 1
  cycle_wait 25 "a heartbeat with the report" \
    'grep -q "Try to upgrade the agent from 1.55.4-10 to 1.56.0 using package id agent-1.56.0" "$KYV_SIM_STATE/heartbeats.jsonl"'
}
