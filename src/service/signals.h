// Catching the stop signals into a small queue so that a thread can wait for them.
#pragma once

#include <memory>
#include <vector>

#include "base/result.h"

namespace zorvex::service {

// While it lives, the given signals are caught (in whichever thread they arrive) and queued, at
// most `capacity` pending; more are dropped. Destruction restores the earlier dispositions.
// One queue at a time per process.
class SignalQueue {
 public:
  static base::Result<std::unique_ptr<SignalQueue>> Open(const std::vector<int>& signals,
                                                         int capacity);
  ~SignalQueue();
  SignalQueue(const SignalQueue&) = delete;
  SignalQueue& operator=(const SignalQueue&) = delete;

  // Waits for the next queued signal and returns its number.
  int Wait();

 private:
  SignalQueue() = default;
  struct Saved;
  std::vector<Saved> saved_;
  int read_fd_ = -1;
  int write_fd_ = -1;
};

}  // namespace zorvex::service
