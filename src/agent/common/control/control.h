// The service logger: a second logger, apart from the process log, that writes to the system
// log (or to standard error when the updater runs interactively). The service layer offers it;
// this package owns its interface, its two implementations and the process-wide instance, so
// that the service layer depends on agent/common and not the other way round.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/result.h"

namespace zorvex::control {

// Severity-levelled logger offered by the service system.
class Logger {
 public:
  virtual ~Logger() = default;
  virtual base::Status Error(const std::string& message) = 0;
  virtual base::Status Warning(const std::string& message) = 0;
  virtual base::Status Info(const std::string& message) = 0;
};

// A bounded queue of errors (a buffered channel): Push waits while the queue is full, Pop waits
// while it is empty. After Close, Push drops and Pop drains what is left, then returns nullopt.
class ErrorQueue {
 public:
  explicit ErrorQueue(size_t capacity) : capacity_(capacity) {}
  void Push(base::Status err);
  std::optional<base::Status> Pop();
  void Close();

 private:
  const size_t capacity_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<base::Status> items_;
  bool closed_ = false;
};

// What the service logger is asked of: the service handle implements it.
class LoggerSource {
 public:
  virtual ~LoggerSource() = default;
  // The console logger for an interactive run, else the system logger; errors of later writes
  // go to `errs`. Fails when the system log cannot be opened.
  virtual base::Result<std::shared_ptr<Logger>> OpenLogger(std::shared_ptr<ErrorQueue> errs) = 0;
};

// Console logger: "E: ", "W: " or "I: ", the local time as hh:mm:ss, a blank, the message.
// `write` receives each whole line; the default writes to standard error.
std::shared_ptr<Logger> NewConsoleLogger(
    std::shared_ptr<base::Clock> clock = base::RealClock(),
    std::function<base::Status(const std::string&)> write = nullptr);

// System logger: RFC 3164 lines on the local syslog socket with `tag`, severities err, warning
// and info. Fails when no socket can be connected; a failed write is returned and also handed
// to `errs`.
struct SyslogOptions {
  std::string tag;
  // Tried in order until one connects.
  std::vector<std::string> socket_paths = {"/dev/log", "/var/run/syslog", "/var/run/log"};
  std::shared_ptr<base::Clock> clock = base::RealClock();
};
base::Result<std::shared_ptr<Logger>> NewSyslogLogger(const SyslogOptions& options,
                                                      std::shared_ptr<ErrorQueue> errs);

// Takes errors from `errs` until it is closed and logs each on a line of its own through the
// process log; ok entries are skipped.
std::thread StartErrorLogging(std::shared_ptr<ErrorQueue> errs);

// Opens the process-wide service logger from `service` with an error queue of five and starts
// the thread that logs the queued errors for the life of the process. On failure logs "failed
// to initialize service logger" and leaves the service logger empty.
void InitServiceLogger(LoggerSource& service);

// The process-wide service logger, or null when it is not open.
std::shared_ptr<Logger> ServiceLogger();

// Replaces the process-wide service logger; returns the previous one.
std::shared_ptr<Logger> SetServiceLogger(std::shared_ptr<Logger> logger);

}  // namespace zorvex::control
