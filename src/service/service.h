// The updater's layer over the operating system's service manager (systemd, upstart, System V):
// choosing the service system, the control actions, the signal-driven run, and the service
// logger.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "agent/common/control/control.h"
#include "base/clock.h"
#include "base/process.h"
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
// when running interactively. Its interface lives in agent/common/control, which also keeps the
// process-wide instance.
using Logger = control::Logger;

class Service : public control::LoggerSource {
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

// Where the service layer looks and how it starts commands. The defaults are the real system's;
// tests point the paths into a temporary directory and record the commands.
struct Environment {
  // Service-system tests.
  std::string systemd_run_dir = "/run/systemd/system";
  std::string proc_1_comm = "/proc/1/comm";
  std::string upstart_udev_bridge = "/sbin/upstart-udev-bridge";
  std::string initctl = "/sbin/initctl";
  // Interactive test.
  std::string proc_1_cgroup = "/proc/1/cgroup";
  std::string proc_stat_format = "/proc/%d/stat";
  int parent_pid = 0;  // 0: the real parent process
  // Where install writes.
  std::string systemd_unit_dir = "/etc/systemd/system";
  std::string upstart_job_dir = "/etc/init";
  std::string init_script_dir = "/etc/init.d";
  std::string rc_dir_format = "/etc/rc%d.d";
  // systemctl, initctl and service are looked up on PATH by the runner.
  std::shared_ptr<base::CommandRunner> runner = base::DefaultCommandRunner();
  std::shared_ptr<base::Sleeper> sleeper = std::make_shared<base::RealSleeper>();
  std::vector<std::string> syslog_sockets = control::SyslogOptions().socket_paths;
};

// Chooses the service system (systemd, upstart, else System V) and makes the service handle.
// `handler` must outlive the service.
base::Result<std::unique_ptr<Service>> New(Interface* handler, const Config& config,
                                           Environment env = Environment());

}  // namespace zorvex::service
