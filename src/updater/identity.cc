/*
 * Describes the running system and the updater's own version for its calls: newIdentity fills the
 * OS fields, derives both user agents from them, and sets whether the package signature check is
 * skipped.
 */
#include "updater/identity.h"

#include "base/format.h"
#include "base/strings.h"

namespace zorvex::updater {
namespace {

void replaceAll(std::string& s, char from, char to) {
  for (char& c : s) {
    if (c == from) c = to;
  }
}

}  // namespace

void AgentIdentity::setUserAgent() {
  std::string text =
      base::Sprintf("os/%s&os-version/%s&tzp/%s", osName, osVersion, std::string(kUpdaterVersion));
  // Spaces inside the values become hyphens before the "&" separators become spaces, so a name
  // such as "My OS" gives "os/My-OS os-version/9-aarch64 tzp/1.55.4-10" and stays one field.
  replaceAll(text, ' ', '-');
  replaceAll(text, '&', ' ');
  heartbeatUserAgent = text + " api/heartbeat";
  updateUserAgent = text + " api/update-info";
}

AgentIdentity newIdentity(const std::string& name, const std::string& version) {
  AgentIdentity id;
  id.osName = name;
  id.osVersion = version + "-aarch64";
  id.setUserAgent();
  id.skipPkgSignatureCheck = base::HasPrefix(id.osName, "CentOS") ||
                             base::HasPrefix(id.osName, "Debian") ||
                             base::HasPrefix(id.osName, "veLinux");
  return id;
}

}  // namespace zorvex::updater
