#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/common/logger/logger.h"

namespace zorvex::testing {

// Captures the process log for the life of the object and restores the previous output after.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The lines written so far, each with its prefix and newline.
  std::vector<std::string> Lines() const;
  // The lines with the prefix removed (the text after the first ": " when long flags are on,
  // else after the date and time) and without the trailing newline.
  std::vector<std::string> Messages() const;
  std::string All() const;
  bool Contains(const std::string& text) const;
  // Blocks until a line containing `text` has been written, for lines logged by other threads;
  // false when none came within `timeout` of real time.
  bool WaitFor(const std::string& text,
               std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

 private:
  class Sink;
  std::shared_ptr<Sink> sink_;
  std::shared_ptr<logger::Writer> previous_;
};

}  // namespace zorvex::testing
