// The host's side of the framework: starts one plugin process, reads its handshake, connects,
// and dispenses the contracts it serves.
#pragma once

#include <sys/types.h>

#include <any>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/pluginrpc/handshake.h"
#include "agent/pluginrpc/plugin.h"
#include "base/format.h"

namespace zorvex::pluginrpc {

struct ClientConfig {
  HandshakeConfig Handshake;
  // The contracts the host may dispense, with no implementation.
  PluginSet Plugins;
  // The plugin program and its arguments; argv[0] is looked up on PATH when it holds no '/'.
  std::vector<std::string> Cmd;
  // How long the plugin has to print its handshake and accept the connection.
  base::Duration StartTimeout = std::chrono::minutes(1);
  // How long Kill waits for the plugin to end by itself before it sends SIGKILL.
  base::Duration KillGrace = std::chrono::seconds(2);
};

class Client {
 public:
  // Starts the plugin and connects to it; the plugin is ended again when that fails.
  static base::Result<std::unique_ptr<Client>> Start(ClientConfig config);

  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The host's view of the contract named `name`: a std::shared_ptr to its interface.
  base::Result<std::any> Dispense(const std::string& name);

  // Dispense, checked to offer the interface T.
  template <typename T>
  base::Result<std::shared_ptr<T>> Dispense(const std::string& name) {
    base::Result<std::any> raw = Dispense(name);
    if (!raw.ok()) return std::move(raw).error();
    if (auto* p = std::any_cast<std::shared_ptr<T>>(&raw.value())) return *p;
    return base::Errorf("plugin %q does not offer the requested interface", name)
        .WithKind(base::ErrorKind::kInvalidArgument);
  }

  // Ends the plugin: closes its standard input, which asks it to end, and kills it when it has
  // not ended within the grace period. Calls still waiting on it then fail. Idempotent.
  void Kill();

  pid_t pid() const { return pid_; }
  const Handshake& handshake() const { return handshake_; }
  std::shared_ptr<grpc::Channel> channel() const { return channel_; }

 private:
  Client(ClientConfig config, pid_t pid, int stdin_fd);

  ClientConfig config_;
  pid_t pid_;
  std::mutex mu_;  // guards stdin_fd_ and exited_ against concurrent Kill calls
  int stdin_fd_;
  bool exited_ = false;
  std::string exit_text_;  // how the plugin ended: "exit status 1", "signal: killed"
  Handshake handshake_;
  std::shared_ptr<grpc::Channel> channel_;
  base::StopSignal done_;
  GRPCBroker broker_;
};

}  // namespace zorvex::pluginrpc
