# SIGTERM while the token request waits for the authentication service, which never answers.
# shellcheck source=tests/e2e/sigterm_request.bash
. "$(dirname "${BASH_SOURCE[0]}")/sigterm_request.bash"
sigterm_cycle_options auth /v1/x509

drive() {
  sigterm_during_request /v1/x509
}
