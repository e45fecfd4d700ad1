// The least plugin framework a host and its plugins need: a plugin is a separate process that
// serves gRPC services on a private Unix socket; the host starts it, reads one handshake line
// from its standard output and connects. A contract takes part by offering a GRPCPlugin: one
// hook that registers its service in the plugin process and one that builds the host's view of
// it over the connection. docs/plugin-rpc.md describes the handshake.
#pragma once

#include <any>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <grpcpp/channel.h>
#include <grpcpp/impl/service_type.h>

#include "base/clock.h"
#include "base/result.h"

namespace zorvex::pluginrpc {

// Shared by host and plugin; a plugin whose values differ is refused before it does anything.
struct HandshakeConfig {
  // The version of the contract the plugins speak; bumped when a contract changes incompatibly.
  int ProtocolVersion = 1;
  // An environment variable the host sets for the plugin: a plugin started by hand finds it
  // missing and says it is not meant to be run directly.
  std::string MagicCookieKey;
  std::string MagicCookieValue;
};

// Carries further connections between host and plugin for contracts that need more than one.
// No contract does yet, so it holds nothing; the hooks take it so that one can be added later
// without changing their signatures.
class GRPCBroker {};

// The plugin process's gRPC server while it is being assembled: the hooks register their
// services here, and the server keeps them alive for as long as it serves them.
class RPCServer {
 public:
  void RegisterService(std::shared_ptr<grpc::Service> service) {
    services_.push_back(std::move(service));
  }
  const std::vector<std::shared_ptr<grpc::Service>>& services() const { return services_; }

 private:
  std::vector<std::shared_ptr<grpc::Service>> services_;
};

// What a contract offers the framework.
class GRPCPlugin {
 public:
  virtual ~GRPCPlugin() = default;
  // Plugin side: registers the contract's service around the plugin's implementation.
  virtual base::Status GRPCServer(GRPCBroker& broker, RPCServer& server) const = 0;
  // Host side: the contract's interface over the connection to the plugin, wrapped as a
  // std::shared_ptr<Interface>. `done` is raised when the host ends the plugin.
  virtual base::Result<std::any> GRPCClient(const base::StopSignal& done, GRPCBroker& broker,
                                            std::shared_ptr<grpc::Channel> conn) const = 0;
};

// The contracts a host or plugin knows, by the name under which they are dispensed.
using PluginSet = std::map<std::string, std::shared_ptr<const GRPCPlugin>>;

}  // namespace zorvex::pluginrpc
