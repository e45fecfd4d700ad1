/*
 * Builds and starts the two snap commands the package host runs: a refresh of the agent snap onto
 * a channel derived from a version, and a hold on further refreshes of it. Both look up bash, sudo
 * and snap through the host's configured paths, create the command's own log file, then hand a
 * backgrounded shell command to startInBackground. The first step that fails returns its error,
 * and nothing after it runs.
 */
#include <algorithm>
#include <cctype>

#include "agent/common/logger/logger.h"
#include "base/format.h"
#include "base/strings.h"
#include "updater/package_host.h"

namespace zorvex::updater {

namespace {

// Empty is refused, so "2..5" or ".5" cannot yield an empty channel part; the lambda takes
// unsigned char, which keeps isdigit defined for bytes above 127.
bool allDigits(const std::string& s) {
  return !s.empty() &&
         std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

// The snap channel of a version: its major and minor number followed by ".x". The version comes
// from the service and ends up in a shell command, so only digits are taken.
base::Result<std::string> snapChannel(const std::string& version) {
  // Example: "2.14.7" splits into 2, 14 and 7 and gives "2.14.x"; parts after the second are
  // ignored, so "2.14.rc1" also gives "2.14.x", while "2" or "2.beta" is refused with
  // kInvalidArgument.
  std::vector<std::string> parts = base::Split(version, ".");
  if (parts.size() < 2 || !allDigits(parts[0]) || !allDigits(parts[1])) {
    return base::Errorf("version %q has no major and minor number to form a snap channel", version)
        .WithKind(base::ErrorKind::kInvalidArgument);
  }
  return base::Sprintf("%s.%s.x", parts[0], parts[1]);
}

struct SnapTools {
  std::string bash;
  std::string sudo;
  std::string snap;
};

// Tools are looked up in the order bash, sudo, snap, and the first one not found ends the look-up;
// a sudo or snap failure is also logged, a bash failure is only returned.
base::Result<SnapTools> lookUpSnapTools(const HostPaths& paths) {
  auto bash = base::LookPath(paths.bash);
  if (!bash.ok()) return bash.error();
  auto sudo = base::LookPath(paths.sudo);
  if (!sudo.ok()) {
    logger::Printf("%v\n", sudo.error());
    return sudo.error();
  }
  auto snap = base::LookPath(paths.snap);
  if (!snap.ok()) {
    logger::Printf("%s", snap.error());
    return snap.error();
  }
  return SnapTools{*bash, *sudo, *snap};
}

}  // namespace

// The version is checked before any look-up or log file, so a bad version leaves no log behind.
base::Status PackageHost::snapRefresh(const std::string& version) const {
  auto channel = snapChannel(version);
  if (!channel.ok()) return channel.error();
  auto tools = lookUpSnapTools(paths_);
  if (!tools.ok()) return tools.error();
  base::Status created = createCommandLog(paths_.snapRefreshLog);
  if (!created.ok()) return created;
  // With channel "2.14.x" the option reads --channel=2.14.x/stable; the trailing & runs the
  // subshell in the background, so bash does not wait for the refresh.
  std::string commandText =
      base::Sprintf("(%s %s refresh zorvex-cloud-agent --channel=%s/stable --classic --amend) &",
                    tools->sudo, tools->snap, *channel);
  return startInBackground(tools->bash, commandText, paths_.snapRefreshLog, /*debugLine=*/false);
}

// Takes no version, so nothing from the service reaches this command text; it uses its own log
// file, separate from the refresh.
base::Status PackageHost::snapHold() const {
  auto tools = lookUpSnapTools(paths_);
  if (!tools.ok()) return tools.error();
  base::Status created = createCommandLog(paths_.snapHoldLog);
  if (!created.ok()) return created;
  std::string commandText =
      base::Sprintf("(%s %s refresh --hold zorvex-cloud-agent) &", tools->sudo, tools->snap);
  return startInBackground(tools->bash, commandText, paths_.snapHoldLog, /*debugLine=*/false);
}

}  // namespace zorvex::updater
