// The environment of one test case for code that takes a base::EnvLookup: the test sets and
// unsets variables while the code under test reads them, and the process's own environment is
// never written.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/env.h"

namespace zorvex::testing {

class FakeEnv {
 public:
  FakeEnv() = default;
  FakeEnv(std::initializer_list<std::pair<const std::string, std::string>> vars) {
    vars_->values = vars;
  }

  // Sets `name` to `value`; nullopt unsets it.
  void Set(const std::string& name, std::optional<std::string> value) {
    std::lock_guard lock(vars_->mu);
    if (value) {
      vars_->values[name] = std::move(*value);
    } else {
      vars_->values.erase(name);
    }
  }

  // Reads the variables as they are at each call; usable after the FakeEnv is gone.
  base::EnvLookup Lookup() const {
    return [vars = vars_](std::string_view name) -> std::optional<std::string> {
      std::lock_guard lock(vars->mu);
      auto it = vars->values.find(std::string(name));
      if (it == vars->values.end()) return std::nullopt;
      return it->second;
    };
  }

 private:
  struct Vars {
    std::mutex mu;
    std::map<std::string, std::string> values;  // guarded by mu
  };
  std::shared_ptr<Vars> vars_ = std::make_shared<Vars>();
};

}  // namespace zorvex::testing
