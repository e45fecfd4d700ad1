/*
 * Bridges the plugin's gRPC service and the plugin interface in both directions. On the plugin
 * side, each server method calls the wrapped implementation and copies its result into the
 * response message; an implementation error fails the call instead. On the host side, each client
 * method makes one blocking stub call with a fresh context and copies the response back into the
 * plain result types. CallError sorts a failed call by its status code, so the host can tell
 * transport trouble from the plugin's own failures.
 */
#include "agent/shared/grpc.h"

#include <grpcpp/client_context.h>

namespace zorvex::shared {

namespace {

// Every implementation error becomes UNKNOWN, whatever its kind. CallError on the host side
// therefore reads it back as kService, and the original kind is lost.
grpc::Status ToStatus(const base::Error& error) {
  return grpc::Status(grpc::StatusCode::UNKNOWN, error.message());
}

}  // namespace

grpc::Status GRPCServer::Start(grpc::ServerContext*, const ::proto::Empty*,
                               ::proto::StartResponse* response) {
  // The whole result is read through the Result only after ok() has been checked, so the response
  // is filled only for a successful call.
  base::Result<bool> started = Impl->Start();
  if (!started.ok()) return ToStatus(started.error());
  response->set_success(started.value());
  return grpc::Status::OK;
}

grpc::Status GRPCServer::Stop(grpc::ServerContext*, const ::proto::Empty*,
                              ::proto::StopResponse* response) {
  base::Result<bool> stopped = Impl->Stop();
  if (!stopped.ok()) return ToStatus(stopped.error());
  response->set_success(stopped.value());
  return grpc::Status::OK;
}

grpc::Status GRPCServer::Status(grpc::ServerContext*, const ::proto::Empty*,
                                ::proto::StatusResponse* response) {
  base::Result<PluginStatus> status = Impl->Status();
  if (!status.ok()) return ToStatus(status.error());
  response->set_name(status->Name);
  response->set_version(status->Version);
  response->set_status(status->Status);
  // Messages are sent in their original order. An empty list adds no repeated entries.
  for (const std::string& m : status->Messages) response->add_messages(m);
  return grpc::Status::OK;
}

base::Result<bool> GRPCClient::Start() {
  // A gRPC ClientContext may serve only one call, so each method builds its own.
  grpc::ClientContext context;
  ::proto::StartResponse response;
  grpc::Status status = client_->Start(&context, ::proto::Empty(), &response);
  if (!status.ok()) return CallError(status);
  return response.success();
}

base::Result<bool> GRPCClient::Stop() {
  grpc::ClientContext context;
  ::proto::StopResponse response;
  grpc::Status status = client_->Stop(&context, ::proto::Empty(), &response);
  if (!status.ok()) return CallError(status);
  return response.success();
}

base::Result<PluginStatus> GRPCClient::Status() {
  grpc::ClientContext context;
  ::proto::StatusResponse response;
  grpc::Status status = client_->Status(&context, ::proto::Empty(), &response);
  if (!status.ok()) return CallError(status);
  PluginStatus out;
  out.Name = response.name();
  out.Version = response.version();
  out.Status = response.status();
  // The repeated field is copied into the vector in order.
  out.Messages.assign(response.messages().begin(), response.messages().end());
  return out;
}

base::Error CallError(const grpc::Status& status) {
  // Any code not listed below counts as the plugin's own error, including the UNKNOWN that
  // GRPCServer produces. For example, UNAVAILABLE (no connection) becomes kTransport, while
  // INVALID_ARGUMENT stays kService.
  base::ErrorKind kind = base::ErrorKind::kService;
  switch (status.error_code()) {
    case grpc::StatusCode::UNAVAILABLE:
      kind = base::ErrorKind::kTransport;
      break;
    case grpc::StatusCode::DEADLINE_EXCEEDED:
      kind = base::ErrorKind::kTimeout;
      break;
    case grpc::StatusCode::CANCELLED:
      kind = base::ErrorKind::kCanceled;
      break;
    default:
      break;
  }
  return base::Error(status.error_message(), kind);
}

}  // namespace zorvex::shared
