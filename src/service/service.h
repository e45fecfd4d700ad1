// The updater's layer over the operating system's service manager (systemd, upstart, System V):
// choosing the service system, the control actions, the signal-driven run, and the service
// logger.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/result.h"

namespace zorvex::service {

class Service;

// The start/stop handler: the updater agent.
class Interface {
 public:
  virtual ~Interface() = default;
  virtual base::Status Start(Service& s) = 0;
  virtual base::Status Stop(Service& s) = 0;
};

// What the service manager is told about the service.
struct Config {
  std::string Name;
  std::string DisplayName;
  std::string Description;
  std::vector<std::string> Dependencies;  // lines copied into the systemd unit as they stand
  std::string Executable;                 // empty: the running executable
  std::vector<std::string> Arguments;
};

// Severity-levelled logger offered by the service system: the system log, or standard error
// when running interactively.
class Logger {
 public:
  virtual ~Logger() = default;
  virtual base::Status Error(const std::string& message) = 0;
  virtual base::Status Warning(const std::string& message) = 0;
  virtual base::Status Info(const std::string& message) = 0;
};

class Service {
 public:
  virtual ~Service() = default;
  // "linux-systemd", "linux-upstart" or "unix-systemv".
  virtual std::string Platform() const = 0;
  virtual bool Interactive() const = 0;
  // Start, wait for SIGTERM or SIGINT, Stop; returns Stop's error (or Start's, if it failed).
  virtual base::Status Run() = 0;
  // One control action: "start", "stop", "restart", "install" or "uninstall".
  virtual base::Status Control(const std::string& action) = 0;
};

// The valid control actions, in the order the usage line lists them.
inline const std::vector<std::string>& ControlActions() {
  static const std::vector<std::string> actions = {"start", "stop", "restart", "install",
                                                   "uninstall"};
  return actions;
}

}  // namespace zorvex::service
