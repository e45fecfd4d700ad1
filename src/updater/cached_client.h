// A service client slot: the client made on first use and then shared by both jobs.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

#include "base/result.h"

namespace zorvex::updater {

// A service client made on first use and then shared. The heartbeat and upgrade jobs can ask at
// the same moment: the first makes it under the slot's lock, the other waits and gets the same.
template <typename T>
class CachedClient {
 public:
  std::shared_ptr<T> Get() const {
    std::lock_guard lock(mu_);
    return value_;
  }
  void Set(std::shared_ptr<T> value) {
    std::lock_guard lock(mu_);
    value_ = std::move(value);
  }
  // The cached client, or a new one from `make` (returning Result<std::shared_ptr<T>>), kept
  // when it could be made.
  template <typename Make>
  base::Result<std::shared_ptr<T>> GetOrCreate(Make&& make) {
    return GetOrReplace(std::forward<Make>(make), [] { return false; });
  }
  // The cached client unless `expired()` says it is to be replaced; otherwise a new one from
  // `make`, which takes the old one's place when it could be made. Both run under the slot's
  // lock, so concurrent callers all get a fully built client and the slot keeps exactly one.
  template <typename Make, typename Expired>
  base::Result<std::shared_ptr<T>> GetOrReplace(Make&& make, Expired&& expired) {
    std::lock_guard lock(mu_);
    if (value_ && !expired()) return value_;
    base::Result<std::shared_ptr<T>> made = make();
    if (made.ok()) value_ = *made;
    return made;
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<T> value_;
};

}  // namespace zorvex::updater
