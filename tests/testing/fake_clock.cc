#include "testing/fake_clock.h"

namespace zorvex::testing {

base::SystemTime FakeClock::Now() const {
  std::lock_guard lock(mu_);
  return now_;
}

void FakeClock::Advance(std::chrono::nanoseconds d) {
  std::lock_guard lock(mu_);
  now_ += std::chrono::duration_cast<base::SystemTime::duration>(d);
}

void FakeClock::Set(base::SystemTime t) {
  std::lock_guard lock(mu_);
  now_ = t;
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
