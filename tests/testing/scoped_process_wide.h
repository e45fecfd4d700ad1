// Puts another value in place of a process-wide one for the life of the object and puts the
// previous one back after, so a test can inject a registry or setting without a setter in the
// production headers.
#pragma once

#include <memory>
#include <utility>

#include "base/process_wide.h"

namespace zorvex::testing {

template <typename T>
class ScopedProcessWide {
 public:
  ScopedProcessWide(base::ProcessWide<T>& slot, std::shared_ptr<T> value)
      : slot_(slot), previous_(slot.Exchange(std::move(value))) {}
  ~ScopedProcessWide() { slot_.Exchange(std::move(previous_)); }
  ScopedProcessWide(const ScopedProcessWide&) = delete;
  ScopedProcessWide& operator=(const ScopedProcessWide&) = delete;

 private:
  base::ProcessWide<T>& slot_;
  std::shared_ptr<T> previous_;
};

}  // namespace zorvex::testing
