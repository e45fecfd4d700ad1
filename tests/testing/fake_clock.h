#pragma once

#include <chrono>
#include <mutex>
#include <vector>

#include "base/clock.h"

namespace zorvex::testing {

// A clock that moves only when told to.
class FakeClock final : public base::Clock {
 public:
  explicit FakeClock(base::SystemTime start = base::SystemTime(std::chrono::seconds(1714571110)))
      : now_(start) {}
  base::SystemTime Now() const override;
  void Advance(std::chrono::nanoseconds d);
  void Set(base::SystemTime t);

 private:
  mutable std::mutex mu_;
  base::SystemTime now_;
};

// A sleeper that records the waits and advances an optional fake clock instead of sleeping.
class RecordingSleeper final : public base::Sleeper {
 public:
  explicit RecordingSleeper(FakeClock* clock = nullptr) : clock_(clock) {}
  void Sleep(std::chrono::nanoseconds d) override;
  std::vector<std::chrono::nanoseconds> waits() const;

 private:
  FakeClock* clock_;
  mutable std::mutex mu_;
  std::vector<std::chrono::nanoseconds> waits_;
};

}  // namespace zorvex::testing
