/*
 * Cancellation spreads down a tree of contexts. Each child registers a callback with its parent
 * through OnCancel, and that callback cancels the child; the child's destructor unregisters it
 * again. Cancel sets the flag under the mutex, takes the pending callbacks out, wakes any WaitFor
 * sleepers and then runs the callbacks with the lock released. Err checks the flag first and then
 * compares the deadline with the clock's monotonic time. Deadlines are never pushed down the tree,
 * so a child copies or narrows its parent's deadline when it is created.
 */
#include "sdk/core/context.h"

#include <vector>

namespace zorvex::sdk {

base::Error ContextCanceledError() {
  return base::Error("context canceled", base::ErrorKind::kCanceled);
}

base::Error DeadlineExceededError() {
  return base::Error("context deadline exceeded", base::ErrorKind::kTimeout);
}

Context::Context(ContextPtr parent, std::optional<base::MonoTime> deadline,
                 std::shared_ptr<base::Clock> clock)
    : parent_(std::move(parent)), deadline_(deadline), clock_(std::move(clock)) {
  // A null clock falls back to the real clock, so every method may call clock_ without a null
  // check.
  if (!clock_) clock_ = base::RealClock();
}

Context::~Context() {
  // Id 0 means the parent was already cancelled when this child registered, so there is nothing to
  // remove. Otherwise the entry is erased so the parent does not keep a dead callback.
  if (parent_ && parent_callback_ != 0) parent_->RemoveCallback(parent_callback_);
}

ContextPtr Context::Background() {
  // One shared instance, created on first use, with no parent, no deadline and the real clock.
  static const ContextPtr background(new Context(nullptr, std::nullopt, base::RealClock()));
  return background;
}

std::shared_ptr<Context> Context::WithCancel(const ContextPtr& parent) {
  ContextPtr p = parent ? parent : Background();
  // The child takes the parent's deadline and clock, because Err reads only the child's own
  // deadline_.
  std::shared_ptr<Context> child(new Context(p, p->deadline_, p->clock_));
  // A weak pointer, so the callback the parent holds does not keep the child alive. If the parent
  // is already cancelled, OnCancel runs the lambda at once, the child is cancelled before it is
  // returned, and parent_callback_ becomes 0.
  std::weak_ptr<const Context> weak = child;
  child->parent_callback_ = p->OnCancel([weak] {
    if (auto c = weak.lock()) c->CancelFromParent();
  });
  return child;
}

std::shared_ptr<Context> Context::WithDeadline(const ContextPtr& parent, base::MonoTime deadline,
                                               std::shared_ptr<base::Clock> clock) {
  ContextPtr p = parent ? parent : Background();
  // Keeps the earlier of the two deadlines. For example, a parent deadline of 5 s and a requested
  // 8 s give the child 5 s.
  if (p->deadline_ && *p->deadline_ < deadline) deadline = *p->deadline_;
  std::shared_ptr<Context> child(new Context(p, deadline, std::move(clock)));
  std::weak_ptr<const Context> weak = child;
  child->parent_callback_ = p->OnCancel([weak] {
    if (auto c = weak.lock()) c->CancelFromParent();
  });
  return child;
}

std::shared_ptr<Context> Context::WithTimeout(const ContextPtr& parent,
                                              std::chrono::nanoseconds timeout,
                                              std::shared_ptr<base::Clock> clock) {
  // The null-clock fallback must happen here, before Monotonic() is read to work out the deadline.
  if (!clock) clock = base::RealClock();
  auto deadline = base::MonoAfter(clock->Monotonic(), timeout);
  return WithDeadline(parent, deadline, std::move(clock));
}

void Context::Cancel() const {
  // The callbacks are taken out under the lock and run after it is released. A callback that
  // cancels a child, or that calls OnCancel or RemoveCallback on this context, would otherwise
  // lock the same non-recursive mutex twice. Swapping them out also means each callback runs only
  // once.
  std::map<uint64_t, std::function<void()>> callbacks;
  {
    std::lock_guard lock(mu_);
    if (canceled_) return;
    canceled_ = true;
    callbacks.swap(callbacks_);
  }
  cv_.notify_all();
  for (auto& [id, fn] : callbacks) fn();
}

void Context::CancelFromParent() const { Cancel(); }

std::optional<std::chrono::nanoseconds> Context::Remaining() const {
  if (!deadline_) return std::nullopt;
  auto left = *deadline_ - clock_->Monotonic();
  // A deadline 3 s in the past yields zero, not -3 s.
  if (left < base::MonoTime::duration::zero()) return std::chrono::nanoseconds::zero();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(left);
}

base::Status Context::Err() const {
  {
    std::lock_guard lock(mu_);
    // A cancellation is reported even after the deadline has passed. deadline_ is read without the
    // lock because it never changes after construction.
    if (canceled_) return ContextCanceledError();
  }
  if (deadline_ && clock_->Monotonic() >= *deadline_) return DeadlineExceededError();
  return base::OkStatus();
}

bool Context::WaitFor(std::chrono::nanoseconds d) const {
  // For example, d = 10 s with 2 s remaining waits only 2 s, after which Done() is true. The
  // predicate guards against spurious wake-ups.
  if (auto left = Remaining(); left && *left < d) d = *left;
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, d, [this] { return canceled_; });
  // The lock is released first because Done() calls Err(), which locks mu_ again.
  lock.unlock();
  return Done();
}

base::Status RealContextSleeper::Sleep(const Context& ctx, std::chrono::nanoseconds d) {
  // A true result from WaitFor means the context ended, so its error is returned; otherwise the
  // full wait elapsed.
  if (ctx.WaitFor(d)) return ctx.Err();
  return base::OkStatus();
}

uint64_t Context::OnCancel(std::function<void()> fn) const {
  {
    std::lock_guard lock(mu_);
    // Ids start at 1, so 0 is free to mean "ran at once, not registered". When already cancelled,
    // fn runs after the lock is released.
    if (!canceled_) {
      uint64_t id = next_id_++;
      callbacks_.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

void Context::RemoveCallback(uint64_t id) const {
  std::lock_guard lock(mu_);
  // Erasing an unknown id, or an id that Cancel already took out, does nothing.
  callbacks_.erase(id);
}

}  // namespace zorvex::sdk
