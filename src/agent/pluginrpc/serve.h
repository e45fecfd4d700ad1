// The plugin process's side of the framework.
#pragma once

#include "agent/pluginrpc/plugin.h"

namespace zorvex::pluginrpc {

struct ServeConfig {
  HandshakeConfig Handshake;
  // The contracts this plugin serves, each with its implementation.
  PluginSet Plugins;
};

// Serves the plugins until the host lets go of the plugin (closes its standard input) or the
// process gets SIGTERM or SIGINT, and returns the process's exit status: 0 after a normal end,
// 1 when the plugin was not started by a host, has no plugins or could not serve.
//
// Serving happens on a Unix socket in a fresh directory under $TMPDIR (or /tmp) that only this
// user can enter; the directory goes when serving ends. Call it from main() before any other
// thread is started: it blocks SIGTERM and SIGINT so that it can take them itself. After the
// handshake line, standard output is pointed at standard error, so the plugin's own prints do
// not block on a pipe the host no longer reads.
int Serve(const ServeConfig& config);

}  // namespace zorvex::pluginrpc
