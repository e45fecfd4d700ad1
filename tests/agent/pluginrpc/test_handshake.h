/*
 * Builds the handshake for plugin RPC tests: protocol version 1 and a test-only cookie pair.
 */
#pragma once

#include "agent/pluginrpc/plugin.h"

namespace zorvex::pluginrpc {

inline HandshakeConfig TestHandshake() {
  HandshakeConfig hc;
  hc.ProtocolVersion = 1;
  hc.MagicCookieKey = "ZORVEX_PLUGINRPC_TEST";
  hc.MagicCookieValue = "test-cookie";
  return hc;
}

}  // namespace zorvex::pluginrpc
