// The caller's context of an SDK call: cancellation and an optional deadline, passed down to
// the retry loop and the HTTP send. Contexts form a tree: a child ends when its parent ends, its
// own deadline passes or it is cancelled; ending a child never ends the parent.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "base/clock.h"
#include "base/result.h"

namespace zorvex::sdk {

class Context;
using ContextPtr = std::shared_ptr<const Context>;

class Context : public std::enable_shared_from_this<Context> {
 public:
  // A context that never ends.
  static ContextPtr Background();
  // A child that ends when Cancel() is called on it (or when the parent ends).
  static std::shared_ptr<Context> WithCancel(const ContextPtr& parent);
  // A child that also ends at `deadline` (the earlier of it and the parent's deadline), a time
  // of the clock's Monotonic(): a stepped wall clock neither stretches nor cuts a call.
  static std::shared_ptr<Context> WithDeadline(
      const ContextPtr& parent, base::MonoTime deadline,
      std::shared_ptr<base::Clock> clock = base::RealClock());
  static std::shared_ptr<Context> WithTimeout(
      const ContextPtr& parent, std::chrono::nanoseconds timeout,
      std::shared_ptr<base::Clock> clock = base::RealClock());

  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  void Cancel() const;
  std::optional<base::MonoTime> Deadline() const { return deadline_; }
  const base::Clock& clock() const { return *clock_; }
  // Time left until the deadline (never negative); nullopt without a deadline.
  std::optional<std::chrono::nanoseconds> Remaining() const;

  bool Done() const { return !Err().ok(); }
  // Why the context ended: "context canceled" (kCanceled) or "context deadline exceeded"
  // (kTimeout); OK while it is live.
  base::Status Err() const;

  // Waits until the context ends or `d` has passed (whichever is first); true when it ended.
  // Deadlines are waited for in real time.
  bool WaitFor(std::chrono::nanoseconds d) const;

  // Runs `fn` once when the context is cancelled (directly or through a parent); at once when
  // it already is. Deadlines do not fire callbacks: waiters bound their waits by Remaining().
  // Returns an id for RemoveCallback.
  uint64_t OnCancel(std::function<void()> fn) const;
  void RemoveCallback(uint64_t id) const;

 private:
  Context(ContextPtr parent, std::optional<base::MonoTime> deadline,
          std::shared_ptr<base::Clock> clock);
  void CancelFromParent() const;

  ContextPtr parent_;
  std::optional<base::MonoTime> deadline_;  // on the clock's Monotonic()
  std::shared_ptr<base::Clock> clock_;
  mutable uint64_t parent_callback_ = 0;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable bool canceled_ = false;
  mutable uint64_t next_id_ = 1;
  mutable std::map<uint64_t, std::function<void()>> callbacks_;
};

// Waits for a duration unless a context ends first. Every wait inside an SDK call (the back-off
// between attempts, the wait between refreshable-credential attempts) goes through one, so that
// a cancelled or expired call returns to its caller at once.
class ContextSleeper {
 public:
  virtual ~ContextSleeper() = default;
  // OK after the whole wait; the context's error when it ended first (or had already ended).
  virtual base::Status Sleep(const Context& ctx, std::chrono::nanoseconds d) = 0;
};

// Waits on the context itself: a cancellation wakes it, a deadline bounds it.
class RealContextSleeper final : public ContextSleeper {
 public:
  base::Status Sleep(const Context& ctx, std::chrono::nanoseconds d) override;
};

base::Error ContextCanceledError();
base::Error DeadlineExceededError();

}  // namespace zorvex::sdk
