# The set-up shared by the tests that run a whole fleet (sourced): the updater and kyv-sim from
# the arguments, the repository root, a skip (77) without root or namespaces, a work directory
# with the name given, and `fail`, which keeps the run for a look.
#   source fleet_run.sh NAME UPDATER KYV_SIM
updater=$2
sim=$3
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
if [[ $(id -u) -ne 0 ]] || ! unshare -n -m true 2>/dev/null; then
  echo "no root or no namespaces here: skipped"
  exit 77
fi
work=$(mktemp -d "/tmp/zorvex-$1-test-XXXXXX")
fail() {
  echo "FAIL: $* (the run is kept in $work)"
  exit 1
}
