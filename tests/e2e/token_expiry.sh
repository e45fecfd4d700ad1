# Tokens live 30 s and the updater renews a token once less than half its lifetime is left (a
# token shorter than twice the usual five-minute margin would otherwise be renewed at every
# use), so a token obtained for the first heartbeat is still used by the second and stale by
# the third (heartbeats every 10 s): the third heartbeat is signed with a new token, and no
# request is refused.
cycle_options=(--token-lifetime 30)

drive() {
  cycle_wait 40 "three heartbeats" '[[ $(cycle_heartbeats) -ge 3 ]]'
  local keys
  mapfile -t keys < <(cycle_requests instance-agent POST /20180530/instanceagent/heartbeat 200 |
    python3 -c 'import json, sys; [print(json.loads(l)["keyId"]) for l in sys.stdin]')
  [[ ${#keys[@]} -ge 3 ]] || cycle_fail "only ${#keys[@]} heartbeats were accepted"
  [[ ${keys[0]} != "${keys[2]}" ]] || cycle_fail "the third heartbeat was signed with the first token"
  [[ $(cycle_count auth POST /v1/x509 200) -ge 2 ]] || cycle_fail "the token was never renewed"
  expect_eq "refused requests" "$(grep -c '"status":401' "$KYV_SIM_STATE/requests.jsonl" || true)" 0
}
