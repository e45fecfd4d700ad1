# The updater's own service-manager integration, shared by the maintainer scripts of both
# packages: packaging/build-packages puts this text where a script says #SERVICE_ACTIONS#.
#
# zorvex_service ACTION runs "zorvex-cloud-agent-updater -service=ACTION". A failing action is
# reported and never fails the package operation: the service may already be installed (an
# upgrade or a reinstall), already stopped or uninstalled by hand, and a machine whose service
# manager is not running (an image build, a container) must still be able to install the
# package. Install over an installed service is the normal case of an upgrade and is quiet.
zorvex_updater=/usr/sbin/zorvex-cloud-agent-updater
zorvex_service() {
	[ -x "$zorvex_updater" ] || return 0
	if zorvex_out=$("$zorvex_updater" -service="$1" 2>&1); then
		return 0
	fi
	case $1:$zorvex_out in
	install:*"Init already exists"*) return 0 ;;
	esac
	# The last line is the error; the lines before it are the program's start-up log lines.
	zorvex_out=$(echo "$zorvex_out" | tail -n 1)
	echo "zorvex-cloud-agent-updater: service $1 did not succeed (going on): $zorvex_out" >&2
	return 0
}
