// Time seams: a Clock to read the time and a Sleeper to wait, both injected where logic
// depends on them so that tests run on a fake clock instead of real time.
//
// A Clock gives two readings. Now() is the wall clock: a time of day, for what is shown or stored
// (log lines, backup names, request dates, token expiry). Monotonic() never jumps: a compute
// instance's wall clock is often stepped after boot by time synchronisation, and a wait or an age
// measured on it would stretch by the size of a backward step or end at once on a forward one.
// Every duration, deadline and age is therefore measured on Monotonic().
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace zorvex::base {

using SystemTime = std::chrono::system_clock::time_point;
using MonoTime = std::chrono::steady_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  // The wall clock: a time of day.
  virtual SystemTime Now() const = 0;
  // The monotonic clock: for elapsed time only; its origin means nothing.
  virtual MonoTime Monotonic() const = 0;
};

// `d` after `t`, saturating at the far end so that a very long period cannot overflow.
MonoTime MonoAfter(MonoTime t, std::chrono::nanoseconds d);

// A clock that can also wait for its own time: the seam of timed waits that tests drive with a
// fake clock instead of real time.
class WaitableClock : public Clock {
 public:
  // Blocks on `cv`, whose mutex `lock` holds, until this clock's Monotonic() reaches `deadline`
  // or `cv` is notified; it may also return early for no reason, and may release and retake
  // `lock` on the way, so callers re-check their condition and the time. MonoTime::max() waits
  // for a notification only. A far deadline costs no wake-ups; a step of the wall clock does not
  // move it.
  virtual void WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                         MonoTime deadline) const = 0;
};

class SystemClock final : public WaitableClock {
 public:
  SystemTime Now() const override { return std::chrono::system_clock::now(); }
  MonoTime Monotonic() const override { return std::chrono::steady_clock::now(); }
  void WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                 MonoTime deadline) const override;
};

// The process's real clock, for production defaults.
std::shared_ptr<Clock> RealClock();
std::shared_ptr<WaitableClock> RealWaitableClock();

// A one-shot signal, raised at most once and seen by every waiter: the process's or a job's
// "stop now", which every wait watches.
class StopSignal {
 public:
  void Raise();
  bool IsRaised() const;
  // Waits until the signal is raised or `d` has passed; true when raised. A wait with a far
  // deadline costs nothing while it waits (no polling).
  bool WaitFor(std::chrono::nanoseconds d) const;
  // Waits until the signal is raised or `clock`'s monotonic time reaches `deadline`; true when
  // raised.
  bool WaitUntil(const WaitableClock& clock, MonoTime deadline) const;
  void Wait() const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool raised_ = false;
};

// Waits for a duration; interruptible implementations return early when asked to stop.
class Sleeper {
 public:
  virtual ~Sleeper() = default;
  virtual void Sleep(std::chrono::nanoseconds d) = 0;
};

class RealSleeper final : public Sleeper {
 public:
  void Sleep(std::chrono::nanoseconds d) override;
};

}  // namespace zorvex::base
