/*
 * Installs and controls the agent as a Linux service and runs it in the foreground. New detects
 * the init system once, trying systemd, then upstart, then SysV scripts, and whether the process
 * runs interactively; those two choices decide which definition file LinuxService writes, which
 * commands it runs and where it logs. Control maps an action word to install, uninstall, start,
 * stop or restart and prefixes any failure with the service's name. Run keeps SIGTERM and SIGINT
 * caught from before the handler's Start until after its Stop.
 */
#include "service/service.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fstream>
#include <optional>
#include <sstream>
#include <utility>

#include "base/format.h"
#include "base/oserror.h"
#include "base/strings.h"
#include "base/write.h"
#include "service/signals.h"
#include "service/templates.h"

namespace zorvex::service {
namespace {

enum class System { kSystemd, kUpstart, kSysv };

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool IsDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Whole content, or nullopt when the file cannot be read.
std::optional<std::string> ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return out.str();
}

std::string Trim(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// Output of `initctl --version`, or nullopt when it cannot be run.
std::optional<std::string> InitctlVersion(const Environment& env) {
  auto result = env.runner->Run(base::CommandSpec{{env.initctl, "--version"}});
  if (!result.ok()) return std::nullopt;
  return result->output;
}

System ChooseSystem(const Environment& env) {
  // systemd counts as running when its run directory exists or when process 1 is named systemd;
  // Trim drops the newline that ends the comm file.
  if (IsDir(env.systemd_run_dir)) return System::kSystemd;
  if (auto comm = ReadAll(env.proc_1_comm); comm && Trim(*comm) == "systemd") {
    return System::kSystemd;
  }
  // Upstart is recognized by its udev bridge, or else by initctl whose version text names upstart;
  // initctl existing alone is not enough.
  if (Exists(env.upstart_udev_bridge)) return System::kUpstart;
  if (Exists(env.initctl)) {
    auto version = InitctlVersion(env);
    if (version && version->find("initctl (upstart") != std::string::npos) {
      return System::kUpstart;
    }
  }
  // Anything else falls back to SysV init scripts.
  return System::kSysv;
}

// The name between the first "(" and the following ")" of /proc/<pid>/stat; empty when the
// file cannot be read.
std::string ProcessName(const Environment& env, int pid) {
  // For a stat line "1234 (systemd) S ..." this yields "systemd".
  auto stat = ReadAll(base::Sprintf(env.proc_stat_format, pid));
  if (!stat) return {};
  size_t open = stat->find('(');
  if (open == std::string::npos) return {};
  size_t close = stat->find(')', open + 1);
  if (close == std::string::npos) return {};
  return stat->substr(open + 1, close - open - 1);
}

bool DetectInteractive(const Environment& env) {
  auto cgroup = ReadAll(env.proc_1_cgroup);
  if (!cgroup) return false;
  auto lines = base::Split(*cgroup, "\n");
  // Only the first six lines of process 1's cgroup file are searched; a docker or lxc mention
  // there counts as interactive.
  for (size_t i = 0; i < lines.size() && i < 6; ++i) {
    if (lines[i].find("docker") != std::string::npos || lines[i].find("lxc") != std::string::npos) {
      return true;
    }
  }
  // A nonzero parent_pid in the environment replaces the real parent.
  const int ppid = env.parent_pid != 0 ? env.parent_pid : static_cast<int>(::getppid());
  // A parent of 1 means a service; any other parent not named systemd, including one whose stat
  // file cannot be read, means interactive.
  if (ppid == 1) return false;
  return ProcessName(env, ppid) != "systemd";
}

class LinuxService final : public Service {
 public:
  LinuxService(Interface* handler, Config config, Environment env, System system, bool interactive)
      : handler_(handler),
        config_(std::move(config)),
        env_(std::move(env)),
        system_(system),
        interactive_(interactive) {}

  std::string Platform() const override {
    switch (system_) {
      case System::kSystemd:
        return "linux-systemd";
      case System::kUpstart:
        return "linux-upstart";
      case System::kSysv:
        break;
    }
    return "unix-systemv";
  }

  bool Interactive() const override { return interactive_; }

  base::Status Run() override {
    // Caught before Start so that a stop request arriving while the agent starts is not lost
    // (or, with the default disposition, fatal); kept until Stop returns so a second request
    // during Stop does not kill the process half-way.
    auto signals = SignalQueue::Open({SIGTERM, SIGINT}, 3);
    // When the signal queue cannot be opened the handler is never started.
    if (!signals.ok()) return signals.error();
    if (auto st = handler_->Start(*this); !st.ok()) return st;
    (*signals)->Wait();
    // Stop runs once one of the signals arrives, and its status is what Run returns.
    return handler_->Stop(*this);
  }

  base::Status Control(const std::string& action) override {
    base::Status st;
    if (action == "start") {
      st = Start();
    } else if (action == "stop") {
      st = Stop();
    } else if (action == "restart") {
      st = Restart();
    } else if (action == "install") {
      st = Install();
    } else if (action == "uninstall") {
      st = Uninstall();
    } else {
      st = base::Errorf("Unknown action %s", action).WithKind(base::ErrorKind::kInvalidArgument);
    }
    // Success returns as is; a failure reads "Failed to <action> <name>: <cause>", using the
    // display name or, when that is empty, the plain name.
    if (st.ok()) return st;
    const std::string& name = config_.DisplayName.empty() ? config_.Name : config_.DisplayName;
    return base::Errorf("Failed to %s %v: %w", action, name, st.error());
  }

  base::Result<std::shared_ptr<Logger>> OpenLogger(
      std::shared_ptr<control::ErrorQueue> errs) override {
    // Interactive runs log to the console; service runs log to syslog tagged with the service
    // name, passing logger errors to errs.
    if (interactive_) return control::NewConsoleLogger();
    control::SyslogOptions options;
    options.tag = config_.Name;
    options.socket_paths = env_.syslog_sockets;
    return control::NewSyslogLogger(options, std::move(errs));
  }

 private:
  std::string UnitPath() const { return env_.systemd_unit_dir + "/" + config_.Name + ".service"; }
  std::string JobPath() const { return env_.upstart_job_dir + "/" + config_.Name + ".conf"; }
  std::string ScriptPath() const { return env_.init_script_dir + "/" + config_.Name; }
  std::string Unit() const { return config_.Name + ".service"; }

  base::Status RunCommand(const std::vector<std::string>& argv) {
    auto result = env_.runner->Run(base::CommandSpec{argv});
    if (!result.ok()) return base::Errorf("%q failed: %w", argv[0], result.error());
    // A command that ran but exited unsuccessfully becomes an I/O error with its status text; one
    // that could not run keeps its cause.
    if (!result->Success()) {
      return base::Errorf("%q failed: %s", argv[0], result->StatusText())
          .WithKind(base::ErrorKind::kIo);
    }
    return base::OkStatus();
  }

  base::Result<std::string> Executable() const {
    // A configured executable wins; otherwise base::Executable supplies the path.
    if (!config_.Executable.empty()) return config_.Executable;
    return base::Executable();
  }

  // Creates `path` with `content`; never follows or replaces what is already there. A file that
  // could not be written whole is removed: left behind, it would be a broken definition that
  // also makes every later install fail with "Init already exists".
  static base::Status WriteNew(const std::string& path, const std::string& content, int mode) {
    // With O_CREAT and O_EXCL the open fails if anything, a symlink included, is already at path,
    // so nothing is overwritten or followed.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) return base::PathError("open", path, errno);
    base::Status written = base::WriteAll(fd, content, path);
    // Synced before close so the definition is on disk before the install commands run.
    if (written.ok() && ::fsync(fd) != 0) written = base::PathError("sync", path, errno);
    // A close error is reported only when nothing failed earlier, so the first error is the one
    // returned.
    if (::close(fd) != 0 && written.ok()) written = base::PathError("close", path, errno);
    if (!written.ok()) ::unlink(path.c_str());
    return written;
  }

  static base::Status Remove(const std::string& path) {
    if (::unlink(path.c_str()) != 0) return base::PathError("remove", path, errno);
    return base::OkStatus();
  }

  base::Status Install() {
    const std::string path = system_ == System::kSystemd   ? UnitPath()
                             : system_ == System::kUpstart ? JobPath()
                                                           : ScriptPath();
    // An existing definition stops the install before anything is written or run.
    if (Exists(path)) return base::Errorf("Init already exists: %s", path);
    auto exe = Executable();
    if (!exe.ok()) return exe.error();
    switch (system_) {
      case System::kSystemd: {
        // The unit is written, then enabled, then systemd reloads; a failing step returns at once
        // and leaves the earlier steps in place.
        if (auto st = WriteNew(path, SystemdUnit(config_, *exe), 0644); !st.ok()) return st;
        if (auto st = RunCommand({"systemctl", "enable", Unit()}); !st.ok()) return st;
        return RunCommand({"systemctl", "daemon-reload"});
      }
      case System::kUpstart: {
        auto version = InitctlVersion(env_);
        // When initctl's version cannot be read, kill_int is set, the same as for a version that
        // UpstartKillsWithInt accepts.
        bool kill_int = !version || UpstartKillsWithInt(*version);
        // Started by root at boot: never writable by others, whatever the file-creation mask.
        return WriteNew(path, UpstartJob(config_, *exe, kill_int), 0644);
      }
      case System::kSysv: {
        if (auto st = WriteNew(path, SysvScript(config_, *exe), 0644); !st.ok()) return st;
        // WriteNew creates the file 0644 and the file-creation mask may narrow that further, so
        // the script is made executable here; on failure it is removed so a later install is not
        // blocked.
        if (::chmod(path.c_str(), 0755) != 0) {
          base::Status failed = base::PathError("chmod", path, errno);
          ::unlink(path.c_str());
          return failed;
        }
        // A missing rc directory only means that level is not managed here.
        for (int level : {2, 3, 4, 5}) {
          std::string link = base::Sprintf(env_.rc_dir_format, level) + "/S50" + config_.Name;
          (void)::symlink(path.c_str(), link.c_str());
        }
        for (int level : {0, 1, 6}) {
          std::string link = base::Sprintf(env_.rc_dir_format, level) + "/K02" + config_.Name;
          (void)::symlink(path.c_str(), link.c_str());
        }
        return base::OkStatus();
      }
    }
    return base::OkStatus();
  }

  base::Status Uninstall() {
    switch (system_) {
      case System::kSystemd:
        // Disabled before the unit file is removed; if disabling fails, the file stays.
        if (auto st = RunCommand({"systemctl", "disable", Unit()}); !st.ok()) return st;
        return Remove(UnitPath());
      case System::kUpstart:
        return Remove(JobPath());
      case System::kSysv:
        return Remove(ScriptPath());
    }
    return base::OkStatus();
  }

  base::Status Start() { return Command("start"); }
  base::Status Stop() { return Command("stop"); }

  base::Status Restart() {
    // SysV scripts restart as stop, a 50 ms pause, then start; a failed stop skips the start.
    if (system_ != System::kSysv) return Command("restart");
    if (auto st = Command("stop"); !st.ok()) return st;
    env_.sleeper->Sleep(std::chrono::milliseconds(50));
    return Command("start");
  }

  // systemctl and initctl take the verb before the name, while the service command takes the name
  // first.
  base::Status Command(const std::string& verb) {
    switch (system_) {
      case System::kSystemd:
        return RunCommand({"systemctl", verb, Unit()});
      case System::kUpstart:
        return RunCommand({"initctl", verb, config_.Name});
      case System::kSysv:
        return RunCommand({"service", config_.Name, verb});
    }
    return base::OkStatus();
  }

  Interface* handler_;
  Config config_;
  Environment env_;
  System system_;
  bool interactive_;
};

}  // namespace

base::Result<std::unique_ptr<Service>> New(Interface* handler, const Config& config,
                                           Environment env) {
  // Only the handler is required; a missing runner or sleeper gets the process default.
  if (handler == nullptr)
    return base::Error("service: no handler", base::ErrorKind::kInvalidArgument);
  if (!env.runner) env.runner = base::DefaultCommandRunner();
  if (!env.sleeper) env.sleeper = std::make_shared<base::RealSleeper>();
  // Both detections run once here, and the service keeps their results for its lifetime.
  const System system = ChooseSystem(env);
  const bool interactive = DetectInteractive(env);
  return std::unique_ptr<Service>(
      std::make_unique<LinuxService>(handler, config, std::move(env), system, interactive));
}

}  // namespace zorvex::service
