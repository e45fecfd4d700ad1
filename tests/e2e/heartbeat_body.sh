# The first heartbeat carries exactly the instance's identity from the metadata service, the
# system, the updater's own version and status, and the empty message and package id; never an
# instance state.
cycle_options=(--offer none)

drive() {
  cycle_wait 20 "the first heartbeat" '[[ $(cycle_heartbeats) -ge 1 ]]'
  local want='{"agentPackageId": "", "agentStatus": "Running", "agentVersion": "1.55.4-10", "availabilityDomain": "Sim:XX-SIMULA-1-AD-1", "compartmentId": "kyvid1.compartment.vyr6..aaaaaaaa", "faultDomain": "FAULT-DOMAIN-1", "instanceId": "kyvid1.instance.vyr6.sim.aaaaaaaa", "message": "", "osName": "Debian GNU/Linux", "osVersion": "12-aarch64"}'
  local bodies
  bodies=$(python3 -c '
import json, sys
for line in open(sys.argv[1]):
    print(json.dumps(json.loads(line)["body"], sort_keys=True))' "$KYV_SIM_STATE/heartbeats.jsonl")
  expect_eq "first heartbeat body" "$(sed -n 1p <<<"$bodies")" "$want"
  # Signed under the security token, and verified by the simulator.
  expect_eq "unverified heartbeats" \
    "$(cycle_requests instance-agent POST /20180530/instanceagent/heartbeat | grep -vc '"verified":true' || true)" 0
  grep -q 'Sent Heartbeat with wmk-request-id: kyvsim-.*; status: 200; took: .* $' "$CYCLE_LOG" ||
    cycle_fail "no success line (with its trailing space) in the log"
}
