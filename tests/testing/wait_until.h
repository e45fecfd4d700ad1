// A bounded wait for a condition that nothing signals: a file another process writes, a count
// that a library keeps to itself, a server that says only whether it runs yet. A condition the
// test can be told of waits on that instead (Counter, a promise, a fake clock's deadlines).
#pragma once

#include <algorithm>
#include <chrono>
#include <thread>

namespace zorvex::testing {

// Asks `predicate` until it holds or `limit` has passed on the monotonic clock, and returns its
// last answer. The pause between asks starts at a millisecond and grows to ten.
template <typename Predicate>
bool WaitUntil(Predicate&& predicate, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::chrono::milliseconds pause(1);
  while (!predicate()) {
    if (std::chrono::steady_clock::now() >= deadline) return predicate();
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace zorvex::testing
