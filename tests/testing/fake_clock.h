#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "base/clock.h"

namespace zorvex::testing {

// A clock that moves only when told to. Waits through WaitUntil end when Advance or Set moves
// the clock to their deadline; the Block* calls let a test wait until the code under test has
// reached such a wait, so that timing tests need no real sleeps.
class FakeClock final : public base::WaitableClock {
 public:
  explicit FakeClock(base::SystemTime start = base::SystemTime(std::chrono::seconds(1714571110)))
      : now_(start) {}
  base::SystemTime Now() const override;
  void Advance(std::chrono::nanoseconds d);
  void Set(base::SystemTime t);

  void WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                 base::SystemTime deadline) const override;
  // Block (up to 30 s of real time, false on expiry) until at least `n` waits are in progress,
  // or until a wait for exactly `deadline` is.
  bool BlockUntilWaiters(size_t n) const;
  bool BlockUntilDeadline(base::SystemTime deadline) const;
  // The deadlines of the waits in progress.
  std::vector<base::SystemTime> Deadlines() const;

 private:
  struct Waiter {
    std::mutex* mu;
    std::condition_variable* cv;
    base::SystemTime deadline;
  };
  void WakeWaiters(std::unique_lock<std::mutex>& lock);

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;  // a waiter came or went, or a wake-up finished
  base::SystemTime now_;
  mutable std::vector<Waiter> waiters_;
  mutable int waking_ = 0;  // wake-ups in progress that may still touch a waiter's cv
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
