// The process-wide logger. Every part of the updater writes its lines here: one call, one line,
// never interleaved with another thread's line. Until SetupLogger runs, lines go to standard
// error with the date and the time to the second; afterwards to the rotating updater.log with
// microseconds and the short source-file name and line of the call.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/format.h"

namespace zorvex::logger {

// A format text (or a whole message) together with the source location of the logging call.
// Taking it by value as the first parameter captures the caller's file and line.
struct LocText {
  LocText(const char* t, const char* file = __builtin_FILE(),  // NOLINT
          int line = __builtin_LINE())
      : text(t), file(file), line(line) {}
  LocText(std::string_view t, const char* file = __builtin_FILE(),  // NOLINT
          int line = __builtin_LINE())
      : text(t), file(file), line(line) {}
  LocText(const std::string& t, const char* file = __builtin_FILE(),  // NOLINT
          int line = __builtin_LINE())
      : text(t), file(file), line(line) {}
  std::string_view text;
  const char* file;
  int line;
};

// Where lines go. Write receives one whole line (ending in a newline) per call.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual void Write(std::string_view line) = 0;
  // Closes the current file, if any; a later write opens it again.
  virtual void Close() {}
};

// No line is longer than this: a message that would make one is cut (base::CutText), so that
// no value quoted into it, whatever arrived from outside, floods the log or rotates it away.
inline constexpr size_t kMaxLineBytes = 64 << 10;

// Writes a message as one line: the prefix of the current line flags, the message (cut to keep
// the line within kMaxLineBytes), and a newline unless the message already ends with one.
void Output(const char* file, int line, std::string_view message);

// Formats the line prefix for a time and call location with the current line flags.
std::string LinePrefix(const char* file, int line);
// The same with the given flags: the job scheduler's entries always carry the long prefix.
std::string LinePrefix(const char* file, int line, bool long_flags);

// One line formatted by base::Sprintf, with the caller's location in its prefix.
template <typename... Args>
void Printf(LocText format, const Args&... args) {
  Output(format.file, format.line, base::Sprintf(format.text, args...));
}

// One line holding a message that is already one text (no formatting: a '%' in it stays).
inline void Print(LocText message) { Output(message.file, message.line, message.text); }

// Debug lines: written only when the debug switch is on; nothing is formatted otherwise.
bool DebugEnabled();
void SetDebug(bool on);
template <typename... Args>
void Debugf(LocText format, const Args&... args) {
  if (!DebugEnabled()) return;
  Output(format.file, format.line, base::Sprintf(format.text, args...));
}

// Points the process log at the rotating log file at `path` (environment references expanded)
// and switches to the long line flags. An empty path only switches the flags.
void SetupLogger(const std::string& path);

// Closes the rotating writer's current file; the next line opens it again.
void CloseLogger();

// The rotating writer made by SetupLogger, or null. The job scheduler's logger shares it.
std::shared_ptr<Writer> RotatingWriterInstance();

// Replaces the output (standard error by default). Returns the previous output. The seam where
// a test captures the log: the updater itself never replaces the output.
std::shared_ptr<Writer> SetOutput(std::shared_ptr<Writer> writer);

// Switches between the short line flags (date, time to the second) and the long ones
// (microseconds, file and line). SetupLogger selects the long ones.
void SetLongFlags(bool on);

}  // namespace zorvex::logger
