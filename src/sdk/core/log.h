// The SDK's own logger, kept apart from the updater's process log: every SDK package writes
// here. Its level comes from KYV_LUM_SDK_DEBUG (0 none, 1 info, 2 debug, 3 verbose) and its
// output from KYV_LUM_SDK_LOG_OUTPUT_MODE and KYV_LUM_SDK_LOG_FILE, read once on first use. An
// application may replace it with SetSDKLogger.
//
// Every line passes through RedactSecrets before it is written, so a request dump or a
// formatted body can never put a signature, a security token or a private key into a log.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/format.h"
#include "base/result.h"

namespace zorvex::sdk {

enum SDKLogLevel : int {
  kLogNone = 0,
  kLogInfo = 1,
  kLogDebug = 2,
  kLogVerbose = 3,
};

// A format text with the source location of the logging call, captured by taking it by value
// as the first parameter.
struct SDKLocText {
  SDKLocText(const char* t, const char* file = __builtin_FILE(),  // NOLINT
             int line = __builtin_LINE())
      : text(t), file(file), line(line) {}
  SDKLocText(std::string_view t, const char* file = __builtin_FILE(),  // NOLINT
             int line = __builtin_LINE())
      : text(t), file(file), line(line) {}
  SDKLocText(const std::string& t, const char* file = __builtin_FILE(),  // NOLINT
             int line = __builtin_LINE())
      : text(t), file(file), line(line) {}
  std::string_view text;
  const char* file;
  int line;
};

class SDKLogger {
 public:
  virtual ~SDKLogger() = default;
  virtual int LogLevel() const = 0;
  // Writes one message at `level` (dropped when the logger's level is lower).
  virtual void Log(int level, const char* file, int line, std::string_view message) = 0;
};

// Receives whole lines, each ending in a newline.
class SDKLogSink {
 public:
  virtual ~SDKLogSink() = default;
  virtual void Write(std::string_view line) = 0;
};

// Writes to standard error, a file (opened for appending), or both.
class FileLogSink final : public SDKLogSink {
 public:
  // fd < 0 means "not used". The sink owns `file_fd` and closes it.
  FileLogSink(bool to_stderr, int file_fd) : to_stderr_(to_stderr), file_fd_(file_fd) {}
  ~FileLogSink() override;
  void Write(std::string_view line) override;

 private:
  bool to_stderr_;
  int file_fd_;
};

// Lines: "<PREFIX> 2006/01/02 15:04:05.000000 file.cc:12: message", PREFIX being VERBOSE, DEBUG
// or INFO by the level of the call.
class DefaultSDKLogger final : public SDKLogger {
 public:
  DefaultSDKLogger(int level, std::shared_ptr<SDKLogSink> sink,
                   std::shared_ptr<base::Clock> clock = base::RealClock());
  int LogLevel() const override { return level_; }
  void Log(int level, const char* file, int line, std::string_view message) override;
  // Writes whatever the logger's level (with the prefix of `level`).
  void Write(int level, const char* file, int line, std::string_view message);

 private:
  int level_;
  std::shared_ptr<SDKLogSink> sink_;
  std::shared_ptr<base::Clock> clock_;
  std::mutex mu_;
};

// Where the environment says the SDK log goes. `lookup` returns nullopt for an unset variable.
struct SDKLogEnvironment {
  std::function<std::optional<std::string>(std::string_view)> lookup;
  std::shared_ptr<base::Clock> clock = base::RealClock();
  // Directory for the default "logging_<unix seconds>.log" file; empty means the working one.
  std::string working_dir;
};
SDKLogEnvironment ProcessSDKLogEnvironment();

// The level named by a KYV_LUM_SDK_DEBUG value.
int ParseSDKLogLevel(std::string_view value);

// Builds the logger the environment asks for. A log file that cannot be opened is an error.
base::Result<std::shared_ptr<DefaultSDKLogger>> NewSDKLoggerFromEnvironment(
    const SDKLogEnvironment& env);

// The process-wide logger: built from the environment on first use (a log file that cannot be
// opened stops the process there, after printing why), replaceable at any time.
std::shared_ptr<SDKLogger> GetSDKLogger();
// Replaces the process-wide logger; returns the previous one. Part of the SDK's public surface
// for applications: the updater does not call it.
std::shared_ptr<SDKLogger> SetSDKLogger(std::shared_ptr<SDKLogger> logger);

int CurrentSDKLogLevel();
inline bool SDKLogEnabled(int level) { return CurrentSDKLogLevel() >= level; }

void SDKLogOutput(int level, const char* file, int line, std::string_view message);

template <typename... Args>
void LogAt(int level, SDKLocText format, const Args&... args) {
  if (!SDKLogEnabled(level)) return;
  SDKLogOutput(level, format.file, format.line, base::Sprintf(format.text, args...));
}

// Info level.
template <typename... Args>
void Logf(SDKLocText format, const Args&... args) {
  LogAt(kLogInfo, format, args...);
}

// Debug level.
template <typename... Args>
void Debugf(SDKLocText format, const Args&... args) {
  LogAt(kLogDebug, format, args...);
}

// Debug level, a message that is already one text.
inline void Debugln(SDKLocText message) {
  if (!SDKLogEnabled(kLogDebug)) return;
  SDKLogOutput(kLogDebug, message.file, message.line, message.text);
}

// Runs `action` only when the level is at least info / debug (for costly log texts).
inline void IfInfo(const std::function<void()>& action) {
  if (SDKLogEnabled(kLogInfo)) action();
}
inline void IfDebug(const std::function<void()>& action) {
  if (SDKLogEnabled(kLogDebug)) action();
}

}  // namespace zorvex::sdk
