#include "testing/fake_clock.h"

namespace zorvex::testing {

base::SystemTime FakeClock::Now() const {
  std::lock_guard lock(mu_);
  return now_;
}

base::MonoTime FakeClock::Monotonic() const {
  std::lock_guard lock(mu_);
  return mono_;
}

void FakeClock::Advance(std::chrono::nanoseconds d) {
  std::unique_lock lock(mu_);
  if (d < std::chrono::nanoseconds::zero()) d = std::chrono::nanoseconds::zero();
  now_ += std::chrono::duration_cast<base::SystemTime::duration>(d);
  mono_ += std::chrono::duration_cast<base::MonoTime::duration>(d);
  WakeWaiters(lock);
}

void FakeClock::Set(base::SystemTime t) {
  std::unique_lock lock(mu_);
  if (t > now_) mono_ += std::chrono::duration_cast<base::MonoTime::duration>(t - now_);
  now_ = t;
  WakeWaiters(lock);
}

void FakeClock::StepWall(std::chrono::nanoseconds d) {
  std::lock_guard lock(mu_);
  now_ += std::chrono::duration_cast<base::SystemTime::duration>(d);
}

base::MonoTime FakeClock::ToMonoLocked(base::SystemTime t) const {
  if (t == base::SystemTime::max()) return base::MonoTime::max();
  return mono_ + std::chrono::duration_cast<base::MonoTime::duration>(t - now_);
}

base::SystemTime FakeClock::ToWallLocked(base::MonoTime t) const {
  if (t == base::MonoTime::max()) return base::SystemTime::max();
  return now_ + std::chrono::duration_cast<base::SystemTime::duration>(t - mono_);
}

// Wakes every waiter whose deadline has come. A waiter's mutex is taken before its cv is
// notified, so a waiter between registering and blocking cannot miss the wake-up; mu_ is
// released meanwhile because waiters take it while holding their own mutex.
void FakeClock::WakeWaiters(std::unique_lock<std::mutex>& lock) {
  std::vector<Waiter> due;
  for (const auto& w : waiters_) {
    if (w.deadline <= mono_) due.push_back(w);
  }
  if (due.empty()) return;
  ++waking_;
  lock.unlock();
  for (const auto& w : due) {
    std::lock_guard waiter_lock(*w.mu);
    w.cv->notify_all();
  }
  lock.lock();
  --waking_;
  changed_.notify_all();
}

void FakeClock::WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                          base::MonoTime deadline) const {
  {
    std::lock_guard g(mu_);
    if (mono_ >= deadline) return;
    waiters_.push_back(Waiter{lock.mutex(), &cv, deadline});
  }
  changed_.notify_all();
  cv.wait(lock);
  // Leave only once no wake-up still holds a pointer to this waiter's mutex and cv: the caller
  // may destroy them as soon as we return. The caller's lock is released while waiting for that,
  // since a wake-up in progress may be about to take it.
  lock.unlock();
  {
    std::unique_lock g(mu_);
    for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
      if (it->cv == &cv && it->deadline == deadline) {
        waiters_.erase(it);
        break;
      }
    }
    changed_.wait(g, [this] { return waking_ == 0; });
  }
  changed_.notify_all();
  lock.lock();
}

bool FakeClock::BlockUntilWaiters(size_t n) const {
  std::unique_lock g(mu_);
  return changed_.wait_for(g, std::chrono::seconds(30), [&] { return waiters_.size() >= n; });
}

bool FakeClock::BlockUntilDeadline(base::SystemTime deadline) const {
  std::unique_lock g(mu_);
  return changed_.wait_for(g, std::chrono::seconds(30), [&] {
    for (const auto& w : waiters_) {
      if (w.deadline == ToMonoLocked(deadline)) return true;
    }
    return false;
  });
}

bool FakeClock::BlockUntilDeadline(base::MonoTime deadline) const {
  std::unique_lock g(mu_);
  return changed_.wait_for(g, std::chrono::seconds(30), [&] {
    for (const auto& w : waiters_) {
      if (w.deadline == deadline) return true;
    }
    return false;
  });
}

std::vector<base::SystemTime> FakeClock::Deadlines() const {
  std::lock_guard g(mu_);
  std::vector<base::SystemTime> out;
  for (const auto& w : waiters_) out.push_back(ToWallLocked(w.deadline));
  return out;
}

void RecordingSleeper::Sleep(std::chrono::nanoseconds d) {
  {
    std::lock_guard lock(mu_);
    waits_.push_back(d);
  }
  if (clock_) clock_->Advance(d);
}

std::vector<std::chrono::nanoseconds> RecordingSleeper::waits() const {
  std::lock_guard lock(mu_);
  return waits_;
}

}  // namespace zorvex::testing
