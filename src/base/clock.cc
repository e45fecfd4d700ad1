/*
 * Implements the real clock, saturating deadline arithmetic and the stop signal. StopSignal keeps
 * one flag under a mutex and wakes every waiter through a single condition variable. Its
 * clock-driven wait hands that condition variable to a WaitableClock, so a fake clock in tests
 * decides when the deadline has passed.
 */
#include "base/clock.h"

#include <thread>

namespace zorvex::base {

std::shared_ptr<WaitableClock> RealWaitableClock() {
  // One shared instance serves the whole process, and RealClock hands out the same object through
  // its base type.
  static const auto clock = std::make_shared<SystemClock>();
  return clock;
}

std::shared_ptr<Clock> RealClock() { return RealWaitableClock(); }

MonoTime MonoAfter(MonoTime t, std::chrono::nanoseconds d) {
  using Dur = MonoTime::duration;
  // A zero or negative period gives back `t` unchanged.
  if (d <= std::chrono::nanoseconds::zero()) return t;
  // `room` is the distance left to the largest time point. A period at least that long saturates:
  // MonoAfter(t, nanoseconds::max()) gives MonoTime::max() instead of wrapping.
  const auto room = MonoTime::max() - t;
  if (d >= std::chrono::duration_cast<std::chrono::nanoseconds>(room)) return MonoTime::max();
  return t + std::chrono::duration_cast<Dur>(d);
}

void SystemClock::WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                            MonoTime deadline) const {
  // max() stands for "no deadline", so a plain wait is used and no timed wait is armed.
  if (deadline == MonoTime::max()) {
    cv.wait(lock);
    return;
  }
  cv.wait_until(lock, deadline);
}

void StopSignal::Raise() {
  {
    std::lock_guard lock(mu_);
    // The flag is set under the lock so that no waiter can check it and then sleep past the
    // notification. Notifying after the lock is released spares the woken waiters from blocking on
    // it straight away.
    raised_ = true;
  }
  cv_.notify_all();
}

bool StopSignal::IsRaised() const {
  std::lock_guard lock(mu_);
  return raised_;
}

bool StopSignal::WaitFor(std::chrono::nanoseconds d) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, d, [this] { return raised_; });
}

bool StopSignal::WaitUntil(const WaitableClock& clock, MonoTime deadline) const {
  std::unique_lock lock(mu_);
  while (!raised_ && clock.Monotonic() < deadline) clock.WaitUntil(cv_, lock, deadline);
  // The flag is read under the lock after the loop. A raise that lands just as the deadline passes
  // still reports true.
  return raised_;
}

void StopSignal::Wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return raised_; });
}

void RealSleeper::Sleep(std::chrono::nanoseconds d) {
  // Zero or negative durations return at once without a system call.
  if (d > std::chrono::nanoseconds::zero()) std::this_thread::sleep_for(d);
}

}  // namespace zorvex::base
