# Between runs the updater holds no connection: each run closes its pooled connections when it
# ends, while the TLS sessions stay cached, so the runs after the first resume their sessions
# instead of a full handshake (counted by the simulator per HTTPS connection).
cycle_options=(--offer none)

# The updater's TCP sockets: its socket descriptors that its network namespace lists as TCP.
updater_tcp_sockets() {
  python3 - "$UPDATER_PID" <<'PY'
import os, sys
pid = sys.argv[1]
tcp = set()
for table in ("tcp", "tcp6"):
    try:
        for line in open(f"/proc/{pid}/net/{table}").read().splitlines()[1:]:
            tcp.add(line.split()[9])
    except FileNotFoundError:
        pass
count = 0
for fd in os.listdir(f"/proc/{pid}/fd"):
    try:
        link = os.readlink(f"/proc/{pid}/fd/{fd}")
    except OSError:
        continue
    if link.startswith("socket:[") and link[8:-1] in tcp:
        count += 1
print(count)
PY
}

handshakes() { # full|resumed
  curl -sS -f "http://$CYCLE_METADATA/kyv-sim/tls" |
    python3 -c 'import json, sys; print(json.load(sys.stdin)[sys.argv[1]])' "$1"
}

drive() {
  cycle_wait 20 "the first heartbeat and the update info" \
    '[[ $(cycle_heartbeats) -ge 1 ]] && cycle_requests instance-agent GET /20180530/instanceagent/updateinfo/ 200'
  cycle_wait 8 "no TCP socket open after the first runs" '[[ $(updater_tcp_sockets) == 0 ]]'
  # The counts are read after the heartbeats so far: a heartbeat that was under way meanwhile
  # (a slow machine) may fall before or after them, and the two after it surely fall after.
  local full resumed seen
  seen=$(cycle_heartbeats)
  full=$(handshakes full)
  resumed=$(handshakes resumed)
  [[ $full -ge 1 ]] || cycle_fail "no full handshake counted for the first runs"

  cycle_wait 45 "three more heartbeats" "[[ \$(cycle_heartbeats) -ge $((seen + 3)) ]]"
  cycle_wait 8 "no TCP socket open after those heartbeats" '[[ $(updater_tcp_sockets) == 0 ]]'
  expect_eq "full handshakes after the first runs" "$(handshakes full)" "$full"
  local more=$(($(handshakes resumed) - resumed))
  [[ $more -ge 2 ]] || cycle_fail "the later heartbeat runs resumed $more sessions, want at least 2"
}
