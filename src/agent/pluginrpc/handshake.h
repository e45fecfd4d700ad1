// The one line a plugin prints on its standard output once it serves:
// "CORE-VERSION|APP-VERSION|NETWORK|ADDRESS|PROTOCOL", e.g.
// "1|1|unix|/tmp/zorvex-plugin-Ab12Cd/plugin.sock|grpc".
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace zorvex::pluginrpc {

// The version of the handshake and launch rules themselves.
inline constexpr int kCoreProtocolVersion = 1;

struct Handshake {
  int CoreVersion = kCoreProtocolVersion;
  int AppVersion = 0;
  std::string Network = "unix";
  std::string Address;  // the socket's absolute path
  std::string Protocol = "grpc";
};

// The line, without its newline.
std::string FormatHandshake(const Handshake& h);

// Reads a plugin's line (a trailing newline allowed) and checks it against what this host
// speaks: core version 1, the given application version, a Unix socket, gRPC.
base::Result<Handshake> ParseHandshake(std::string_view line, int want_app_version);

}  // namespace zorvex::pluginrpc
