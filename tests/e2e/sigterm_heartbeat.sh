# SIGTERM while a heartbeat waits for the instance-agent service, which never answers. The
# package read hangs too, so that the upgrade run, which needs no heartbeat, is still under way
# at the signal instead of having finished its download.
# shellcheck source=tests/e2e/sigterm_request.bash
. "$(dirname "${BASH_SOURCE[0]}")/sigterm_request.bash"
sigterm_cycle_options instance-agent /20180530/instanceagent/heartbeat \
  '{service: objectstorage, path: /n/ns/b/agents/o/pool/, hang: true}'

drive() {
  sigterm_during_request /20180530/instanceagent/heartbeat
}
