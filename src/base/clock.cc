#include "base/clock.h"

#include <thread>

namespace zorvex::base {

std::shared_ptr<WaitableClock> RealWaitableClock() {
  static const auto clock = std::make_shared<SystemClock>();
  return clock;
}

std::shared_ptr<Clock> RealClock() { return RealWaitableClock(); }

void SystemClock::WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                            SystemTime deadline) const {
  if (deadline == SystemTime::max()) {
    cv.wait(lock);
    return;
  }
  // Wait on the monotonic clock for the remaining span, so that a change of the wall clock
  // neither shortens nor stretches the wait; the caller re-checks against Now(). Very long spans
  // are capped to keep the monotonic deadline from overflowing: one wake-up a day is free.
  constexpr auto kLongest = std::chrono::hours(24);
  auto left = deadline - Now();
  if (left <= SystemTime::duration::zero()) return;
  cv.wait_for(lock, left > kLongest ? SystemTime::duration(kLongest) : left);
}

void StopSignal::Raise() {
  {
    std::lock_guard lock(mu_);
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

bool StopSignal::WaitUntil(const WaitableClock& clock, SystemTime deadline) const {
  std::unique_lock lock(mu_);
  while (!raised_ && clock.Now() < deadline) clock.WaitUntil(cv_, lock, deadline);
  return raised_;
}

void StopSignal::Wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return raised_; });
}

void RealSleeper::Sleep(std::chrono::nanoseconds d) {
  if (d > std::chrono::nanoseconds::zero()) std::this_thread::sleep_for(d);
}

}  // namespace zorvex::base
