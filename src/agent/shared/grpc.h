// The two gRPC adapters of the plugin contract: GRPCServer turns the service "proto.plugin" into
// calls of the plugin's implementation; GRPCClient turns the host's calls into calls of it.
#pragma once

#include <memory>

#include "agent/proto/zorvex_cloud_agent_plugin.grpc.pb.h"
#include "agent/shared/interface.h"

namespace zorvex::shared {

// Plugin side. An error of the implementation fails the call with status UNKNOWN and the
// error's text as its message; the answer is then dropped.
class GRPCServer final : public ::proto::plugin::Service {
 public:
  explicit GRPCServer(std::shared_ptr<ZorvexCloudAgentPlugin> impl) : Impl(std::move(impl)) {}

  grpc::Status Start(grpc::ServerContext* context, const ::proto::Empty* request,
                     ::proto::StartResponse* response) override;
  grpc::Status Stop(grpc::ServerContext* context, const ::proto::Empty* request,
                    ::proto::StopResponse* response) override;
  grpc::Status Status(grpc::ServerContext* context, const ::proto::Empty* request,
                      ::proto::StatusResponse* response) override;

  const std::shared_ptr<ZorvexCloudAgentPlugin> Impl;
};

// Host side. Calls carry no deadline and no options: a plugin that does not answer keeps the
// call waiting until the plugin goes away. A failed call is an error whose text is the call's
// status message: for a plugin's error, exactly that error's text.
class GRPCClient final : public ZorvexCloudAgentPlugin {
 public:
  explicit GRPCClient(std::unique_ptr<::proto::plugin::StubInterface> client)
      : client_(std::move(client)) {}

  base::Result<bool> Start() override;
  base::Result<PluginStatus> Status() override;
  base::Result<bool> Stop() override;

 private:
  std::unique_ptr<::proto::plugin::StubInterface> client_;
};

// The error a failed call gives the host; its kind tells transport failures (kTransport,
// kTimeout, kCanceled) from the plugin's own errors (kService).
base::Error CallError(const grpc::Status& status);

}  // namespace zorvex::shared
