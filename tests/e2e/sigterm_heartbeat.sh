# SIGTERM while a heartbeat waits for the instance-agent service, which never answers.
# shellcheck source=tests/e2e/sigterm_request.bash
. "$(dirname "${BASH_SOURCE[0]}")/sigterm_request.bash"
sigterm_cycle_options instance-agent /20180530/instanceagent/heartbeat

drive() {
  sigterm_during_request /20180530/instanceagent/heartbeat
}
