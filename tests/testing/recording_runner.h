#pragma once

#include <functional>
#include <mutex>
#include <vector>

#include "base/process.h"

namespace zorvex::testing {

// A command runner that starts nothing: it records each command and answers with `respond`
// (by default a successful run with process id 4242 and no output).
class RecordingRunner final : public base::CommandRunner {
 public:
  using Respond = std::function<base::Result<base::CommandResult>(const base::CommandSpec&)>;

  explicit RecordingRunner(Respond respond = nullptr) : respond_(std::move(respond)) {}

  base::Result<base::CommandResult> Run(const base::CommandSpec& spec) override {
    {
      std::lock_guard lock(mu_);
      specs_.push_back(spec);
    }
    if (respond_) return respond_(spec);
    base::CommandResult ok;
    ok.pid = 4242;
    return ok;
  }

  std::vector<base::CommandSpec> specs() const {
    std::lock_guard lock(mu_);
    return specs_;
  }

 private:
  Respond respond_;
  mutable std::mutex mu_;
  std::vector<base::CommandSpec> specs_;
};

}  // namespace zorvex::testing
