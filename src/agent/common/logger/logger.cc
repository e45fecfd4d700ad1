/*
 * Holds the process-wide log state and turns each message into one prefixed, length-capped line,
 * handed to the current Writer under a single mutex. State starts with standard error as output
 * and the short flags. SetupLogger installs a RotatingWriter both as output and as the separately
 * kept rotating instance, which CloseLogger and RotatingWriterInstance reach. Because the write
 * happens under the mutex, lines from different threads stay whole.
 */
#include "agent/common/logger/logger.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

#include "agent/common/logger/rotating_writer.h"
#include "base/clock.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "base/write.h"

namespace zorvex::logger {
namespace {

class StderrWriter final : public Writer {
 public:
  // Standard error is the last resort of log lines: a failure to write there is dropped.
  void Write(std::string_view line) override {
    (void)base::WriteAll(STDERR_FILENO, line, "/dev/stderr");
  }
};

// output is never null: SetOutput puts a fresh StderrWriter back when handed null, and Output
// calls it unchecked.
struct State {
  std::mutex mu;  // guards output and serialises whole lines
  std::shared_ptr<Writer> output = std::make_shared<StderrWriter>();
  std::shared_ptr<Writer> rotating;
  std::atomic<bool> long_flags{false};
  std::atomic<bool> debug{false};
};

State& S() {
  static State* state = new State();  // never destroyed: threads may log during exit
  return *state;
}

std::string_view ShortFile(const char* file) {
  std::string_view f(file ? file : "???");
  size_t slash = f.rfind('/');
  return slash == std::string_view::npos ? f : f.substr(slash + 1);
}

}  // namespace

std::string LinePrefix(const char* file, int line) {
  return LinePrefix(file, line, S().long_flags.load());
}

std::string LinePrefix(const char* file, int line, bool long_flags) {
  auto now = base::RealClock()->Now();
  if (!long_flags) return base::FormatTime(now, "2006/01/02 15:04:05 ", false);
  std::string prefix = base::FormatTime(now, "2006/01/02 15:04:05.000000 ", false);
  prefix.append(ShortFile(file));
  prefix += ':';
  prefix += std::to_string(line);
  prefix += ": ";
  return prefix;
}

void Output(const char* file, int line, std::string_view message) {
  std::string text = LinePrefix(file, line);
  // The prefix is short (a time, a file name and a line number); room is kept for the newline.
  const size_t room = kMaxLineBytes - std::min(text.size(), kMaxLineBytes / 2) - 1;
  if (message.size() > room) {
    text.append(base::CutText(message, room));
  } else {
    text.append(message);
  }
  if (text.back() != '\n') text.push_back('\n');
  auto& s = S();
  std::lock_guard lock(s.mu);
  s.output->Write(text);
}

bool DebugEnabled() { return S().debug.load(std::memory_order_relaxed); }
void SetDebug(bool on) { S().debug.store(on); }
void SetLongFlags(bool on) { S().long_flags.store(on); }

std::shared_ptr<Writer> SetOutput(std::shared_ptr<Writer> writer) {
  auto& s = S();
  std::lock_guard lock(s.mu);
  auto old = std::move(s.output);
  s.output = writer ? std::move(writer) : std::make_shared<StderrWriter>();
  return old;
}

std::shared_ptr<Writer> RotatingWriterInstance() {
  auto& s = S();
  std::lock_guard lock(s.mu);
  return s.rotating;
}

// The pointer is copied under the state mutex and closed after the mutex is released, so the
// writer's own lock is never taken inside the state mutex.
void CloseLogger() {
  auto w = RotatingWriterInstance();
  if (w) w->Close();
}

void SetupLogger(const std::string& path) {
  SetLongFlags(true);
  if (path.empty()) return;
  std::string expanded = base::ExpandEnv(path);
  // This line still goes to the previous output; the identical line after the swap is the first
  // one in the log file.
  Printf("logFilepath: %s, expanded: %s", path, expanded);
  auto writer = std::make_shared<RotatingWriter>(RotatingOptions{.filename = expanded});
  {
    auto& s = S();
    std::lock_guard lock(s.mu);
    s.rotating = writer;
    s.output = writer;
  }
  Printf("logFilepath: %s, expanded: %s", path, expanded);
}

}  // namespace zorvex::logger
