// The HTTP transport over libcurl. Request bodies are streamed from their Body; a response is
// returned as soon as its headers are in, and its body is a stream that pulls data from the
// connection as the caller reads, so memory stays flat whatever the size of the answer. Idle
// connections are kept for reuse across requests of one dispatcher until they are closed (see
// CloseIdleConnections); TLS sessions are kept longer, for resumption. Peers are always verified.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/env.h"
#include "base/result.h"
#include "sdk/core/http.h"
#include "sdk/transport/tls_config.h"

namespace zorvex::sdk {

struct TransportSettings {
  // Proxy from HTTPS_PROXY/https_proxy, HTTP_PROXY/http_proxy and NO_PROXY/no_proxy; loopback
  // hosts are never proxied.
  bool proxy_from_environment = true;
  // Covers the TCP connect and the TLS handshake.
  std::chrono::milliseconds connect_timeout{30000};
  std::chrono::seconds tcp_keepalive{30};
  bool attempt_http2 = true;
  std::chrono::seconds idle_connection_timeout{90};
  // Wait for "100 Continue" when a request carries "Expect: 100-continue".
  std::chrono::milliseconds expect_continue_timeout{1000};
  // Receive buffer: the largest piece one read can hand over.
  size_t receive_buffer_size = 512 * 1024;
  // Environment lookup for the proxy variables; the process environment when empty.
  base::EnvLookup getenv;
};

// The proxy URL for `url` under the given environment, or "" for a direct connection.
std::string ProxyFromEnvironment(const URL& url, const base::EnvLookup& getenv);

// Closes the idle pooled connections of every transport of the process: the end of a job run
// calls it, so nothing stays open while the jobs wait for hours. A connection that carries an
// exchange (another job's download) is not idle and is left alone; the TLS sessions stay
// cached, so the next run resumes them instead of a full handshake.
void CloseIdleConnections();

class CurlDispatcher final : public HTTPRequestDispatcher {
 public:
  static base::Result<std::shared_ptr<CurlDispatcher>> Create(TLSConfig tls,
                                                              TransportSettings settings = {});
  ~CurlDispatcher() override;

  // Sends the request (the request's context bounds the whole exchange, body included) and
  // returns when the response headers are in. The response body must be closed by the caller.
  base::Result<std::shared_ptr<Response>> Do(Request& request) override;
  // Closes this dispatcher's idle connections, as CloseIdleConnections does for all.
  void CloseIdleConnections();

  struct Shared;

 private:
  CurlDispatcher(TLSConfig tls, TransportSettings settings);
  TLSConfig tls_;
  TransportSettings settings_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace zorvex::sdk
