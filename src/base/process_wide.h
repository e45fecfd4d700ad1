// A value the whole process shares (a registry, a setting, a random source), read by logic
// through one accessor. It is made on first use; only the scoped replacement of the tests
// (testing::ScopedProcessWide, under tests/testing) can put another in its place.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace zorvex::testing {
template <typename T>
class ScopedProcessWide;
}  // namespace zorvex::testing

namespace zorvex::base {

template <typename T>
class ProcessWide {
 public:
  using Factory = std::shared_ptr<T> (*)();
  explicit ProcessWide(Factory make) : make_(make) {}
  ProcessWide(const ProcessWide&) = delete;
  ProcessWide& operator=(const ProcessWide&) = delete;

  // The current value, made by the factory on first use.
  std::shared_ptr<T> Get() {
    std::lock_guard<std::mutex> lock(mu_);
    if (!value_) value_ = make_();
    return value_;
  }

 private:
  friend class testing::ScopedProcessWide<T>;

  std::shared_ptr<T> Exchange(std::shared_ptr<T> value) {
    std::lock_guard<std::mutex> lock(mu_);
    std::swap(value_, value);
    return value;
  }

  std::mutex mu_;
  std::shared_ptr<T> value_;  // guarded by mu_
  Factory make_;
};

// A setting the application or the process's start-up may give at run time (a path from the
// command line, an override of an SDK default): empty until set, then the value last set. Kept
// in a ProcessWide slot, so that a test can give each case a fresh one.
template <typename T>
class Setting {
 public:
  std::optional<T> Get() const {
    std::lock_guard<std::mutex> lock(mu_);
    return value_;
  }
  // Sets the value (nullopt withdraws it) and returns the one it replaces.
  std::optional<T> Set(std::optional<T> value) {
    std::lock_guard<std::mutex> lock(mu_);
    std::swap(value_, value);
    return value;
  }

 private:
  mutable std::mutex mu_;
  std::optional<T> value_;  // guarded by mu_
};

// The factory of an empty Setting, for its ProcessWide slot.
template <typename T>
std::shared_ptr<Setting<T>> NewSetting() {
  return std::make_shared<Setting<T>>();
}

}  // namespace zorvex::base
