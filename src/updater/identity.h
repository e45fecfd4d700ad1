// Who this updater is: the system it runs on, its own version and the user agents of its calls.
// Made once by newAgent and read-only afterwards; each job keeps the copy it needs.
#pragma once

#include <string>

namespace zorvex::updater {

// The updater's own version: logged at start, reported by the heartbeat, put into user agents.
inline constexpr char kUpdaterVersion[] = "1.55.4-10";

struct AgentIdentity {
  std::string osName;
  std::string osVersion;  // with "-aarch64" appended
  // Set on CentOS, Debian and veLinux: the package signature check is skipped there.
  bool skipPkgSignatureCheck = false;
  std::string heartbeatUserAgent;
  std::string updateUserAgent;

  // Computes the two user agents from the OS name and version and the updater's version.
  void setUserAgent();
};

// The identity of a system that reports `name` and `version`.
AgentIdentity newIdentity(const std::string& name, const std::string& version);

}  // namespace zorvex::updater
