// A plugin process for the contract tests. Its behaviour is chosen by its arguments:
//   ok [MESSAGE...]   Start and Stop succeed; Status reports the messages given
//   refuse            Start and Stop answer false without an error
//   fail              every call fails with an error
//   hang MARKER       every call appends a line to MARKER and then never answers
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/pluginrpc/serve.h"
#include "agent/shared/interface.h"

namespace {

using zorvex::base::Error;
using zorvex::base::Result;
using zorvex::shared::PluginStatus;

class TestPlugin final : public zorvex::shared::ZorvexCloudAgentPlugin {
 public:
  TestPlugin(std::string mode, std::vector<std::string> args)
      : mode_(std::move(mode)), args_(std::move(args)) {}

  Result<bool> Start() override {
    if (mode_ == "fail") return Error("start refused: no configuration");
    Hang("Start");
    return mode_ != "refuse";
  }

  Result<PluginStatus> Status() override {
    if (mode_ == "fail") return Error("status unknown");
    Hang("Status");
    return PluginStatus{"test-plugin", "1.2.3", "RUNNING", args_};
  }

  Result<bool> Stop() override {
    if (mode_ == "fail") return Error("cannot stop: busy");
    Hang("Stop");
    return mode_ != "refuse";
  }

 private:
  void Hang(const char* call) {
    if (mode_ != "hang") return;
    std::ofstream(args_.at(0), std::ios::app) << call << "\n" << std::flush;
    std::unique_lock<std::mutex> lock(mu_);
    never_.wait(lock, [] { return false; });
  }

  const std::string mode_;
  const std::vector<std::string> args_;
  std::mutex mu_;
  std::condition_variable never_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  auto impl =
      std::make_shared<TestPlugin>(argv[1], std::vector<std::string>(argv + 2, argv + argc));
  zorvex::pluginrpc::ServeConfig config;
  config.Handshake = zorvex::shared::Handshake();
  config.Plugins = {{zorvex::shared::kAgentPluginName,
                     std::make_shared<zorvex::shared::ZorvexCloudAgentGRPCPlugin>(impl)}};
  return zorvex::pluginrpc::Serve(config);
}
