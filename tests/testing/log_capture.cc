/*
 * Redirects logger output into an in-memory sink for the capture's lifetime and puts back, in the
 * destructor, the output that was active at construction. Lines are stored as written; Messages
 * strips their prefix, and WaitFor blocks on the sink's condition variable until some line
 * contains a text.
 */
#include "testing/log_capture.h"

#include <condition_variable>

namespace zorvex::testing {

class LogCapture::Sink final : public logger::Writer {
 public:
  void Write(std::string_view line) override {
    {
      std::lock_guard lock(mu);
      lines.emplace_back(line);
    }
    // Notified after the lock is released, so a woken waiter can take the mutex at once.
    written.notify_all();
  }
  mutable std::mutex mu;
  mutable std::condition_variable written;
  std::vector<std::string> lines;
};

// The sink is shared, so the logger keeps its own reference to it.
LogCapture::LogCapture() : sink_(std::make_shared<Sink>()) { previous_ = logger::SetOutput(sink_); }

LogCapture::~LogCapture() { logger::SetOutput(previous_); }

std::vector<std::string> LogCapture::Lines() const {
  std::lock_guard lock(sink_->mu);
  return sink_->lines;
}

// Drops the trailing newline, then the first two blank-separated fields; a time with a fraction
// marks a format that also carries a "file:line: " prefix, removed up to the first ": ". Lines
// with fewer than two blanks are kept whole.
std::vector<std::string> LogCapture::Messages() const {
  std::vector<std::string> out;
  for (auto line : Lines()) {
    if (!line.empty() && line.back() == '\n') line.pop_back();
    // "2024/05/01 13:45:10.250123 file.cc:12: message" or "2024/05/01 13:45:10 message".
    size_t first_blank = line.find(' ');
    size_t second_blank =
        first_blank == std::string::npos ? first_blank : line.find(' ', first_blank + 1);
    if (second_blank == std::string::npos) {
      out.push_back(line);
      continue;
    }
    std::string rest = line.substr(second_blank + 1);
    std::string time = line.substr(first_blank + 1, second_blank - first_blank - 1);
    if (time.find('.') != std::string::npos) {
      size_t colon = rest.find(": ");
      if (colon != std::string::npos) rest = rest.substr(colon + 2);
    }
    out.push_back(rest);
  }
  return out;
}

std::string LogCapture::All() const {
  std::string all;
  for (const auto& l : Lines()) all += l;
  return all;
}

bool LogCapture::Contains(const std::string& text) const {
  return All().find(text) != std::string::npos;
}

bool LogCapture::WaitFor(const std::string& text, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(sink_->mu);
  // Lines logged before the call count too, so text already present returns true at once; false
  // after the timeout.
  return sink_->written.wait_for(lock, timeout, [&] {
    for (const auto& line : sink_->lines) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  });
}

}  // namespace zorvex::testing
