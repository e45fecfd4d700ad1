// A plugin whose contract does nothing: enough to exercise launch, handshake and shutdown.
#include <memory>

#include "agent/pluginrpc/serve.h"
#include "agent/shared/interface.h"
#include "test_handshake.h"

namespace {

class Idle final : public zorvex::shared::ZorvexCloudAgentPlugin {
 public:
  zorvex::base::Result<bool> Start() override { return true; }
  zorvex::base::Result<zorvex::shared::PluginStatus> Status() override {
    return zorvex::shared::PluginStatus{};
  }
  zorvex::base::Result<bool> Stop() override { return true; }
};

}  // namespace

int main() {
  zorvex::pluginrpc::ServeConfig config;
  config.Handshake = zorvex::pluginrpc::TestHandshake();
  config.Plugins = {{"idle", std::make_shared<zorvex::shared::ZorvexCloudAgentGRPCPlugin>(
                                 std::make_shared<Idle>())}};
  return zorvex::pluginrpc::Serve(config);
}
