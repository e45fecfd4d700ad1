// The agent's plugin contract: what a plugin implements, and the entry under which the contract
// is offered to the plugin framework.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "agent/pluginrpc/plugin.h"
#include "base/result.h"

namespace zorvex::shared {

// What a plugin's Status reports.
struct PluginStatus {
  std::string Name;
  std::string Version;
  std::string Status;
  std::vector<std::string> Messages;
};

// What a plugin implements, and what the host sees of it. The host's calls wait for as long as
// the plugin takes to answer.
class ZorvexCloudAgentPlugin {
 public:
  virtual ~ZorvexCloudAgentPlugin() = default;
  // True when the plugin started.
  virtual base::Result<bool> Start() = 0;
  virtual base::Result<PluginStatus> Status() = 0;
  // True when the plugin stopped.
  virtual base::Result<bool> Stop() = 0;
};

// The contract's entry for the plugin framework.
class ZorvexCloudAgentGRPCPlugin final : public pluginrpc::GRPCPlugin {
 public:
  ZorvexCloudAgentGRPCPlugin() = default;
  explicit ZorvexCloudAgentGRPCPlugin(std::shared_ptr<ZorvexCloudAgentPlugin> impl)
      : Impl(std::move(impl)) {}

  // Registers the service "proto.plugin" around Impl. An entry without Impl (the host's) has
  // nothing to serve and says so.
  base::Status GRPCServer(pluginrpc::GRPCBroker& broker,
                          pluginrpc::RPCServer& server) const override;
  // A std::shared_ptr<ZorvexCloudAgentPlugin> calling the plugin over `conn`.
  base::Result<std::any> GRPCClient(const base::StopSignal& done, pluginrpc::GRPCBroker& broker,
                                    std::shared_ptr<grpc::Channel> conn) const override;

  // The plugin's implementation; set on the plugin side only.
  std::shared_ptr<ZorvexCloudAgentPlugin> Impl;
};

// The name under which the contract is dispensed.
inline constexpr char kAgentPluginName[] = "AgentPlugin";

// The process-wide plugin map: one entry, "AgentPlugin", with no implementation. A host passes
// it to the framework; a plugin serves its own map with Impl set.
const pluginrpc::PluginSet& PluginMap();

// The handshake values agent hosts and plugins share.
pluginrpc::HandshakeConfig Handshake();

}  // namespace zorvex::shared
