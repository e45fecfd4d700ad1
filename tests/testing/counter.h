#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace zorvex::testing {

// Counts events of other threads (job runs, say) and lets a test wait for a count.
class Counter {
 public:
  // Notifies under the lock: the waiter may destroy the counter as soon as it can take it.
  void Add() {
    std::lock_guard lock(mu_);
    ++n_;
    cv_.notify_all();
  }
  // False when the count was not reached within `timeout` of real time.
  bool WaitFor(int n, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return n_ >= n; });
  }
  int value() const {
    std::lock_guard lock(mu_);
    return n_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
};

}  // namespace zorvex::testing
