// A service handle for tests: fixed platform and mode, a Run that calls Start and then Stop at
// once (as if a termination signal had come), and recorded control actions.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "service/service.h"

namespace zorvex::testing {

class FakeService final : public service::Service {
 public:
  explicit FakeService(service::Interface* handler = nullptr) : handler_(handler) {}

  std::string Platform() const override { return platform; }
  bool Interactive() const override { return interactive; }

  base::Status Run() override {
    if (runError) return *runError;
    base::Status started = handler_->Start(*this);
    if (!started.ok()) return started;
    if (whileRunning) whileRunning();
    return handler_->Stop(*this);
  }

  base::Status Control(const std::string& action) override {
    actions->push_back(action);
    if (controlError) return *controlError;
    return base::OkStatus();
  }

  base::Result<std::shared_ptr<control::Logger>> OpenLogger(
      std::shared_ptr<control::ErrorQueue>) override {
    if (!logger) return base::Error("no system log");
    return logger;
  }

  std::string platform = "linux-systemd";
  bool interactive = false;
  std::optional<base::Error> runError;
  std::optional<base::Error> controlError;
  std::function<void()> whileRunning;  // between Start and Stop
  // Shared, so that a test can read it after the handle is gone.
  std::shared_ptr<std::vector<std::string>> actions = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<control::Logger> logger;

 private:
  service::Interface* handler_;
};

}  // namespace zorvex::testing
