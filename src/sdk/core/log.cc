/*
 * Formats SDK log lines and sends them to standard error, a file or both, through one process-wide
 * logger built from the environment on first use. NewSDKLoggerFromEnvironment opens any log file
 * and hands its descriptor to a FileLogSink, which then owns it. Each call goes through
 * SDKLogOutput to the current logger; DefaultSDKLogger filters by level, builds a timestamped,
 * redacted line and passes it to its sink under a mutex.
 */
#include "sdk/core/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/env.h"
#include "base/process_wide.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "base/write.h"
#include "sdk/core/redact.h"

namespace zorvex::sdk {

namespace {

// The SDK's log goes to standard error or a file as a last resort: a failed write is dropped.
void WriteFully(int fd, std::string_view data) { (void)base::WriteAll(fd, data, "log"); }

// Keeps only what follows the last '/', so "src/sdk/core/log.cc" prints as "log.cc"; a name with
// no slash is returned whole.
std::string_view ShortFile(const char* file) {
  std::string_view f(file);
  size_t slash = f.rfind('/');
  return slash == std::string_view::npos ? f : f.substr(slash + 1);
}

std::string_view LevelPrefix(int level) {
  switch (level) {
    case kLogVerbose:
      return "VERBOSE ";
    case kLogDebug:
      return "DEBUG ";
    default:
      return "INFO ";
  }
}

}  // namespace

FileLogSink::~FileLogSink() {
  if (file_fd_ >= 0) ::close(file_fd_);
}

void FileLogSink::Write(std::string_view line) {
  if (to_stderr_) WriteFully(STDERR_FILENO, line);
  if (file_fd_ >= 0) WriteFully(file_fd_, line);
}

DefaultSDKLogger::DefaultSDKLogger(int level, std::shared_ptr<SDKLogSink> sink,
                                   std::shared_ptr<base::Clock> clock)
    : level_(level), sink_(std::move(sink)), clock_(std::move(clock)) {}

void DefaultSDKLogger::Log(int level, const char* file, int line, std::string_view message) {
  // Drops levels above the logger's own, and none or below: a logger at debug (2) writes info (1)
  // and debug (2) and drops verbose (3).
  if (level > level_ || level <= kLogNone) return;
  Write(level, file, line, message);
}

void DefaultSDKLogger::Write(int level, const char* file, int line, std::string_view message) {
  if (!sink_) return;
  std::string text(LevelPrefix(level));
  text += base::FormatTime(clock_->Now(), "2006/01/02 15:04:05.000000", false);
  text += base::Sprintf(" %s:%d: ", ShortFile(file), line);
  text += RedactSecrets(message);
  // The text is never empty because it starts with the prefix, so back() is valid; the newline
  // keeps each sink Write a whole line.
  if (text.back() != '\n') text.push_back('\n');
  // Only the sink call is serialised; the line is built outside the lock, so concurrent lines
  // never interleave inside one write.
  std::lock_guard lock(mu_);
  sink_->Write(text);
}

int ParseSDKLogLevel(std::string_view value) {
  std::string v = base::ToLower(value);
  // Matching ignores case; any value not named here, an empty one included, gives info.
  if (v == "null") return kLogNone;
  if (v == "debug" || v == "d") return kLogDebug;
  if (v == "verbose" || v == "v" || v == "1") return kLogVerbose;
  return kLogInfo;
}

SDKLogEnvironment ProcessSDKLogEnvironment() {
  SDKLogEnvironment env;
  env.lookup = base::LookupEnv;
  return env;
}

base::Result<std::shared_ptr<DefaultSDKLogger>> NewSDKLoggerFromEnvironment(
    const SDKLogEnvironment& env) {
  auto level_text = env.lookup("KYV_LUM_SDK_DEBUG");
  // An unset KYV_LUM_SDK_DEBUG gives a logger at none with no sink, so nothing is written and no
  // file is opened.
  if (!level_text) {
    return std::make_shared<DefaultSDKLogger>(kLogNone, nullptr, env.clock);
  }
  int level = ParseSDKLogLevel(*level_text);
  bool to_stderr = true;
  bool to_file = false;
  // An unset or unknown mode keeps standard error only; file replaces it with the file, combine
  // keeps it and adds the file.
  std::string mode = base::ToLower(env.lookup("KYV_LUM_SDK_LOG_OUTPUT_MODE").value_or(""));
  if (mode == "file" || mode == "f") {
    to_stderr = false;
    to_file = true;
  } else if (mode == "combine" || mode == "c") {
    to_file = true;
  }
  int fd = -1;
  if (to_file) {
    std::string path = env.lookup("KYV_LUM_SDK_LOG_FILE").value_or("");
    if (path.empty()) {
      auto secs =
          std::chrono::duration_cast<std::chrono::seconds>(env.clock->Now().time_since_epoch())
              .count();
      path = base::Sprintf("logging_%d.log", secs);
      if (!env.working_dir.empty()) path = base::JoinPath({env.working_dir, path});
    }
    // Appends to an existing file or creates it with mode 0644; the descriptor passes to the
    // FileLogSink built below, which closes it.
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
      return base::Errorf("open %s: %s", path, std::strerror(errno)).WithKind(base::ErrorKind::kIo);
    }
  }
  auto logger = std::make_shared<DefaultSDKLogger>(
      level, std::make_shared<FileLogSink>(to_stderr, fd), env.clock);
  // Written whatever the level, so that a run shows how its SDK logging was set up.
  logger->Write(kLogInfo, __FILE__, __LINE__, base::Sprintf("logger level set to: %d", level));
  return logger;
}

namespace {

using LoggerSlot = base::Setting<std::shared_ptr<SDKLogger>>;

// The process-wide logger, built from the environment when first asked for: a log file that
// cannot be opened stops the process there, after printing why.
base::ProcessWide<LoggerSlot>& processLogger() {
  static base::ProcessWide<LoggerSlot> slot([] {
    auto logger = NewSDKLoggerFromEnvironment(ProcessSDKLogEnvironment());
    if (!logger.ok()) {
      std::fprintf(stderr, "%s\n", logger.error().message().c_str());
      std::exit(1);
    }
    auto made = std::make_shared<LoggerSlot>();
    made->Set(std::shared_ptr<SDKLogger>(*logger));
    return made;
  });
  return slot;
}

}  // namespace

std::shared_ptr<SDKLogger> GetSDKLogger() { return processLogger().Get()->Get().value_or(nullptr); }

std::shared_ptr<SDKLogger> SetSDKLogger(std::shared_ptr<SDKLogger> logger) {
  return processLogger().Get()->Set(std::move(logger)).value_or(nullptr);
}

int CurrentSDKLogLevel() {
  auto logger = GetSDKLogger();
  // With no logger the level is none, so SDKLogEnabled is false for info and above and LogAt skips
  // formatting.
  return logger ? logger->LogLevel() : kLogNone;
}

void SDKLogOutput(int level, const char* file, int line, std::string_view message) {
  if (auto logger = GetSDKLogger()) logger->Log(level, file, line, message);
}

}  // namespace zorvex::sdk
