#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "base/clock.h"

namespace zorvex::testing {

// A clock that moves only when told to, with a wall clock and a monotonic clock. Advance and a
// forward Set let time pass: both clocks move. StepWall moves the wall clock alone, the way time
// synchronisation steps a real one. Waits through WaitUntil end when the monotonic clock reaches
// their deadline; the Block* calls let a test wait until the code under test has reached such a
// wait, so that timing tests need no real sleeps.
class FakeClock final : public base::WaitableClock {
 public:
  explicit FakeClock(base::SystemTime start = base::SystemTime(std::chrono::seconds(1714571110)))
      : now_(start), mono_(base::MonoTime(std::chrono::hours(1000))) {}
  base::SystemTime Now() const override;
  base::MonoTime Monotonic() const override;
  // Time passes by `d` (not negative): both clocks move.
  void Advance(std::chrono::nanoseconds d);
  // Time passes until the wall clock shows `t`; a `t` before Now() steps the wall clock back
  // alone, since elapsed time never goes back.
  void Set(base::SystemTime t);
  // The wall clock alone jumps by `d` (either sign); no time passes.
  void StepWall(std::chrono::nanoseconds d);

  void WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                 base::MonoTime deadline) const override;
  // Block (up to 30 s of real time, false on expiry) until at least `n` waits are in progress,
  // or until a wait for exactly `deadline` is. A wall-clock deadline names the monotonic one it
  // maps to with the present distance between the clocks (SystemTime::max(): a wait with no
  // deadline), so tests that step no wall clock can speak in times of day.
  bool BlockUntilWaiters(size_t n) const;
  bool BlockUntilDeadline(base::SystemTime deadline) const;
  bool BlockUntilDeadline(base::MonoTime deadline) const;
  // The deadlines of the waits in progress, mapped to the wall clock as above.
  std::vector<base::SystemTime> Deadlines() const;

 private:
  struct Waiter {
    std::mutex* mu;
    std::condition_variable* cv;
    base::MonoTime deadline;
  };
  void WakeWaiters(std::unique_lock<std::mutex>& lock);
  base::MonoTime ToMonoLocked(base::SystemTime t) const;
  base::SystemTime ToWallLocked(base::MonoTime t) const;

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;  // a waiter came or went, or a wake-up finished
  base::SystemTime now_;
  base::MonoTime mono_;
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
