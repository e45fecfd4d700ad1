# A whole cycle with debug logging on, the updater's and the SDK's (to standard error): no
# security token, private key or Authorization value reaches the updater's log, its standard
# output and error, install.log or the simulator's request log.
cycle_options=(--flag -debug --env KYV_LUM_SDK_DEBUG=debug)

drive() {
  cycle_wait 30 "the installation by dpkg" \
    "dpkg-query -W -f='\${Status}' zorvex-cloud-agent 2>/dev/null | grep -q 'install ok installed'"
  cycle_wait 25 "a heartbeat with the report" 'grep -q "Try to upgrade" "$KYV_SIM_STATE/heartbeats.jsonl"'
  # The instance's private key as the metadata service hands it out.
  local key
  key=$(curl -sS -H 'Authorization: Bearer Zorvex' "http://$CYCLE_METADATA/wmk/v2/identity/key.pem" |
    grep -v -- '-----' | tr -d '\n' | cut -c1-48)
  [[ ${#key} -eq 48 ]] || cycle_fail "could not read the instance key for the comparison"
  local f
  for f in "$CYCLE_LOG" "$PWD/updater.out" "$CYCLE_CACHE/pool/install.log" "$KYV_SIM_STATE/requests.jsonl"; do
    [[ -f $f ]] || cycle_fail "$f is missing"
    # A token is a JWT (base64url of '{"alg":...' begins with eyJ), keys are PEM blocks.
    if grep -nE 'eyJ[A-Za-z0-9_-]{10,}\.|PRIVATE KEY|signature="|Authorization: Signature' "$f" | head -3 | grep .; then
      cycle_fail "a secret in $f"
    fi
    if grep -qF -- "$key" "$f"; then cycle_fail "the instance's private key in $f"; fi
  done
  grep -q "Download package from" "$CYCLE_LOG" || cycle_fail "debug lines are not on"
}
