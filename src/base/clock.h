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

class SystemClock final : public Clock {
 public:
  SystemTime Now() const override { return std::chrono::system_clock::now(); }
};

// The process's real clock, for production defaults.
std::shared_ptr<Clock> RealClock();

// A one-shot signal, raised at most once and seen by every waiter: Go's closed channel.
class StopSignal {
 public:
  void Raise();
  bool IsRaised() const;
  // Waits until the signal is raised or `d` has passed; true when raised. A wait with a far
  // deadline costs nothing while it waits (no polling).
  bool WaitFor(std::chrono::nanoseconds d) const;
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
