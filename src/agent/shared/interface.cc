/*
 * Connects the agent's plugin contract to the plugin framework. The plugin side registers a gRPC
 * service around its implementation. The host side wraps a channel in a client that offers the
 * same interface. Both sides share one plugin map and one handshake configuration.
 */
#include "agent/shared/interface.h"

#include "agent/proto/zorvex_cloud_agent_plugin.grpc.pb.h"
#include "agent/shared/grpc.h"

namespace zorvex::shared {

base::Status ZorvexCloudAgentGRPCPlugin::GRPCServer(pluginrpc::GRPCBroker&,
                                                    pluginrpc::RPCServer& server) const {
  // Only a plugin-side entry carries Impl, and the shared PluginMap entry does not. Serving that
  // entry therefore fails here rather than registering a service with nothing behind it.
  if (Impl == nullptr) {
    return base::Error("the agent plugin has no implementation to serve",
                       base::ErrorKind::kInvalidArgument);
  }
  server.RegisterService(std::make_shared<shared::GRPCServer>(Impl));
  return base::OkStatus();
}

base::Result<std::any> ZorvexCloudAgentGRPCPlugin::GRPCClient(
    const base::StopSignal&, pluginrpc::GRPCBroker&, std::shared_ptr<grpc::Channel> conn) const {
  // The client is stored as a shared_ptr to the interface type, not to GRPCClient, so a caller
  // must any_cast to exactly std::shared_ptr<ZorvexCloudAgentPlugin>.
  std::shared_ptr<ZorvexCloudAgentPlugin> client =
      std::make_shared<shared::GRPCClient>(::proto::plugin::NewStub(conn));
  return std::any(std::move(client));
}

const pluginrpc::PluginSet& PluginMap() {
  // The map is allocated once and never freed, so the returned reference stays valid even while
  // other statics are destroyed at exit.
  static const pluginrpc::PluginSet* const map = new pluginrpc::PluginSet{
      {kAgentPluginName, std::make_shared<ZorvexCloudAgentGRPCPlugin>()},
  };
  return *map;
}

pluginrpc::HandshakeConfig Handshake() {
  pluginrpc::HandshakeConfig hc;
  hc.ProtocolVersion = 1;
  hc.MagicCookieKey = "ZORVEX_CLOUD_AGENT_PLUGIN";
  // Not a secret: it only tells a plugin that it was started by a host.
  hc.MagicCookieValue = "3e0b5f1c9a7d4e26b8f04c1d2a6e9b57";
  return hc;
}

}  // namespace zorvex::shared
