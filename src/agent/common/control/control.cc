/*
 * Provides a bounded queue of error statuses, a console logger, a syslog logger over a Unix
 * socket, and one process-wide service logger. A syslog send that fails even after one reconnect
 * pushes its status onto the ErrorQueue it was given. StartErrorLogging drains that queue on its
 * own thread and prints each error through logger::Print until the queue is closed and empty.
 * InitServiceLogger wires the two together: it opens the service's logger with a queue of five,
 * installs it, and detaches the draining thread. The installed logger sits in shared state whose
 * mutex is held only to read or swap the pointer.
 */
#include "agent/common/control/control.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "agent/common/logger/logger.h"
#include "base/format.h"
#include "base/oserror.h"
#include "base/process_wide.h"
#include "base/timefmt.h"
#include "base/write.h"

namespace zorvex::control {

// Blocks the caller while the queue is full. Once closed, the status is dropped without error,
// even if there would be room.
void ErrorQueue::Push(base::Status err) {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return closed_ || items_.size() < capacity_; });
  if (closed_) return;
  items_.push_back(std::move(err));
  // One condition variable serves both waits, for room and for items, so every waiter is woken.
  changed_.notify_all();
}

std::optional<base::Status> ErrorQueue::Pop() {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return closed_ || !items_.empty(); });
  // After Close, items already queued are still handed out; only an empty, closed queue returns
  // nullopt.
  if (items_.empty()) return std::nullopt;
  base::Status err = std::move(items_.front());
  items_.pop_front();
  changed_.notify_all();
  return err;
}

void ErrorQueue::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  changed_.notify_all();
}

namespace {

base::Status WriteStderr(const std::string& line) {
  return base::WriteAll(STDERR_FILENO, line, "/dev/stderr");
}

class ConsoleLogger final : public Logger {
 public:
  ConsoleLogger(std::shared_ptr<base::Clock> clock,
                std::function<base::Status(const std::string&)> write)
      : clock_(std::move(clock)), write_(std::move(write)) {}

  base::Status Error(const std::string& message) override { return Line("E: ", message); }
  base::Status Warning(const std::string& message) override { return Line("W: ", message); }
  base::Status Info(const std::string& message) override { return Line("I: ", message); }

 private:
  base::Status Line(const char* prefix, const std::string& message) {
    // The prefix always makes the line non-empty, so checking back() below is sound; for example
    // "W: " plus "09:30:12 " plus "disk full" gives "W: 09:30:12 disk full" and a newline.
    std::string line = prefix + base::FormatTime(clock_->Now(), "15:04:05 ", false) + message;
    if (line.back() != '\n') line.push_back('\n');
    return write_(line);
  }

  std::shared_ptr<base::Clock> clock_;
  std::function<base::Status(const std::string&)> write_;
};

// Syslog severities; the facility is "daemon".
constexpr int kFacilityDaemon = 3 << 3;
constexpr int kSeverityErr = 3;
constexpr int kSeverityWarning = 4;
constexpr int kSeverityInfo = 6;

class SyslogLogger final : public Logger {
 public:
  SyslogLogger(SyslogOptions options, std::shared_ptr<ErrorQueue> errs)
      : options_(std::move(options)), errs_(std::move(errs)) {}
  ~SyslogLogger() override {
    if (fd_ >= 0) ::close(fd_);
  }

  base::Status Connect() {
    std::lock_guard lock(mu_);
    return ConnectLocked();
  }

  base::Status Error(const std::string& message) override { return Send(kSeverityErr, message); }
  base::Status Warning(const std::string& message) override {
    return Send(kSeverityWarning, message);
  }
  base::Status Info(const std::string& message) override { return Send(kSeverityInfo, message); }

 private:
  // Closes any old socket first, so a failed reconnect leaves fd_ at -1. Tries each path in order,
  // datagram before stream, and keeps the first that connects. A path must leave room for its
  // terminating NUL in sun_path, so one of equal length is skipped.
  base::Status ConnectLocked() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    for (const auto& path : options_.socket_paths) {
      sockaddr_un addr{};
      if (path.size() >= sizeof(addr.sun_path)) continue;
      addr.sun_family = AF_UNIX;
      std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
      for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
        int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
        if (fd < 0) continue;
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0) {
          fd_ = fd;
          path_ = path;
          return base::OkStatus();
        }
        ::close(fd);
      }
    }
    return base::Error("Unix syslog delivery error", base::ErrorKind::kIo);
  }

  base::Status WriteLocked(const std::string& packet) {
    if (fd_ < 0) return base::Error("syslog: not connected", base::ErrorKind::kIo);
    ssize_t n;
    do {
      // MSG_NOSIGNAL turns a peer that has closed a stream socket into an error rather than
      // SIGPIPE.
      n = ::send(fd_, packet.data(), packet.size(), MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    // A partial send is reported as a failure, since a syslog packet is not resumed.
    if (n < 0 || static_cast<size_t>(n) != packet.size()) {
      if (n < 0) return base::PathError("write", path_, errno);
      return base::Errorf("write %s: short write", path_).WithKind(base::ErrorKind::kIo);
    }
    return base::OkStatus();
  }

  base::Status Send(int severity, const std::string& message) {
    // Trailing newlines are stripped so that the packet ends in exactly the one newline added
    // below.
    std::string text = message;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    // The priority is facility ORed with severity: an error is 24 | 3, giving a packet that begins
    // "<27>".
    std::string packet =
        base::Sprintf("<%d>%s %s[%d]: %s\n", kFacilityDaemon | severity,
                      base::FormatTime(options_.clock->Now(), "Jan _2 15:04:05", false),
                      options_.tag, static_cast<int>(::getpid()), text);
    base::Status status;
    {
      std::lock_guard lock(mu_);
      status = WriteLocked(packet);
      if (!status.ok()) {
        // The syslog daemon may have restarted: connect once more and retry.
        if (ConnectLocked().ok()) status = WriteLocked(packet);
      }
    }
    // Reported after mu_ is released, so a full queue blocks only this caller, not other senders
    // taking the lock.
    if (!status.ok() && errs_) errs_->Push(status);
    return status;
  }

  SyslogOptions options_;
  std::shared_ptr<ErrorQueue> errs_;
  // Guards fd_ and path_, which a reconnect replaces.
  std::mutex mu_;
  int fd_ = -1;
  std::string path_;
};

struct ServiceLoggerState {
  std::mutex mu;
  std::shared_ptr<Logger> logger;
};

ServiceLoggerState& State() {
  // Never destroyed: read until process exit.
  static auto* state = new base::ProcessWide<ServiceLoggerState>(
      [] { return std::make_shared<ServiceLoggerState>(); });
  return *state->Get();
}

}  // namespace

std::shared_ptr<Logger> NewConsoleLogger(std::shared_ptr<base::Clock> clock,
                                         std::function<base::Status(const std::string&)> write) {
  if (!write) write = WriteStderr;
  return std::make_shared<ConsoleLogger>(std::move(clock), std::move(write));
}

base::Result<std::shared_ptr<Logger>> NewSyslogLogger(const SyslogOptions& options,
                                                      std::shared_ptr<ErrorQueue> errs) {
  auto logger = std::make_shared<SyslogLogger>(options, std::move(errs));
  if (auto st = logger->Connect(); !st.ok()) return st.error();
  return std::shared_ptr<Logger>(std::move(logger));
}

std::thread StartErrorLogging(std::shared_ptr<ErrorQueue> errs) {
  return std::thread([errs = std::move(errs)] {
    // Ok statuses are skipped; the loop ends only once the queue is closed and drained.
    while (auto err = errs->Pop()) {
      if (!err->ok()) logger::Print(err->error().message());
    }
  });
}

void InitServiceLogger(LoggerSource& service) {
  auto errs = std::make_shared<ErrorQueue>(5);
  auto opened = service.OpenLogger(errs);
  if (opened.ok()) {
    SetServiceLogger(*opened);
  } else {
    logger::Print("failed to initialize service logger");
  }
  // The drain thread is started even when opening failed, and is detached, so it lives until the
  // queue closes or the process exits.
  StartErrorLogging(std::move(errs)).detach();
}

std::shared_ptr<Logger> ServiceLogger() {
  auto& s = State();
  std::lock_guard lock(s.mu);
  return s.logger;
}

std::shared_ptr<Logger> SetServiceLogger(std::shared_ptr<Logger> logger) {
  auto& s = State();
  std::lock_guard lock(s.mu);
  // Returns the previously installed logger, which may be null, to the caller.
  std::swap(s.logger, logger);
  return logger;
}

}  // namespace zorvex::control
