// Time seams: a Clock to read the time and a Sleeper to wait, both injected where logic
// depends on them so that tests run on a fake clock instead of real time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace zorvex::base {

using SystemTime = std::chrono::system_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual SystemTime Now() const = 0;
};

// A clock that can also wait for its own time: the seam of timed waits that tests drive with a
// fake clock instead of real time.
class WaitableClock : public Clock {
 public:
  // Blocks on `cv`, whose mutex `lock` holds, until this clock reaches `deadline` or `cv` is
  // notified; it may also return early for no reason, and may release and retake `lock` on the
  // way, so callers re-check their condition and the time. SystemTime::max() waits for a
  // notification only. A far deadline costs no wake-ups.
  virtual void WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                         SystemTime deadline) const = 0;
};

class SystemClock final : public WaitableClock {
 public:
  SystemTime Now() const override { return std::chrono::system_clock::now(); }
  void WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                 SystemTime deadline) const override;
};

// The process's real clock, for production defaults.
std::shared_ptr<Clock> RealClock();
std::shared_ptr<WaitableClock> RealWaitableClock();

// A one-shot signal, raised at most once and seen by every waiter: Go's closed channel.
class StopSignal {
 public:
  void Raise();
  bool IsRaised() const;
  // Waits until the signal is raised or `d` has passed; true when raised. A wait with a far
  // deadline costs nothing while it waits (no polling).
  bool WaitFor(std::chrono::nanoseconds d) const;
  // Waits until the signal is raised or `clock` reaches `deadline`; true when raised.
  bool WaitUntil(const WaitableClock& clock, SystemTime deadline) const;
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
