// The HTTP client of every SDK call: an overall time limit around a transport wrapper that
// rebuilds its libcurl transport when the TLS files named by the environment change.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>

#include "base/clock.h"
#include "base/env.h"
#include "base/result.h"
#include "sdk/core/http.h"
#include "sdk/transport/curl_dispatcher.h"
#include "sdk/transport/tls_config.h"

namespace zorvex::sdk {

// The SDK reads its environment settings through the process-wide look-up type.
using base::EnvLookup;

// Builds a transport for a TLS configuration.
using TransportTemplate =
    std::function<base::Result<std::shared_ptr<HTTPRequestDispatcher>>(const TLSConfig&)>;

// The SDK's transport settings: proxies from the environment, connect timeout 30 s, keep-alive
// 30 s, HTTP/2 attempted, idle connections kept 90 s, and a 3 s wait for "100 Continue"; with
// KYV_LUMSDK_USING_EXPECT_HEADER false, the platform's plain defaults (a 1 s wait).
TransportSettings DefaultTransportSettings(const EnvLookup& lookup);
// A libcurl transport with DefaultTransportSettings and the given TLS configuration.
base::Result<std::shared_ptr<HTTPRequestDispatcher>> DefaultTransport(const TLSConfig& tls);
// The transport of the requests to the link-local instance metadata service: plain libcurl
// settings and never a proxy, which could not reach the service and must not see the request's
// authorization header.
base::Result<std::shared_ptr<HTTPRequestDispatcher>> MetadataServiceTransport();

// The application's override of the custom-certificate refresh interval, in minutes; negative
// clears it. Part of the SDK's public surface for applications: the updater does not call it.
void SetGlobalRefreshIntervalForCustomCerts(int minutes);
// KyvGlobalRefreshIntervalForCustomCerts, else KYV_DEFAULT_REFRESH_INTERVAL_FOR_CUSTOM_CERTS,
// else 30 minutes.
std::chrono::nanoseconds GetRefreshRate(const EnvLookup& lookup);

class KyvHTTPTransportWrapper final : public HTTPRequestDispatcher {
 public:
  struct Options {
    std::chrono::nanoseconds refresh_rate{std::chrono::minutes(30)};
    std::shared_ptr<TLSConfigProvider> tls_provider;
    TransportTemplate transport_template;  // DefaultTransport when empty
    std::shared_ptr<base::Clock> clock = base::RealClock();
  };
  explicit KyvHTTPTransportWrapper(Options options);

  base::Result<std::shared_ptr<Response>> Do(Request& request) override;

 private:
  bool ShouldRefreshLocked(base::MonoTime now) const;
  base::Status RefreshLocked(base::MonoTime now);

  Options options_;
  mutable std::shared_mutex mu_;
  base::MonoTime last_refresh_{};                    // guarded by mu_; monotonic
  std::shared_ptr<HTTPRequestDispatcher> delegate_;  // guarded by mu_
};

// A transport wrapper configured from the environment (refresh rate and TLS files).
std::shared_ptr<KyvHTTPTransportWrapper> NewTransportWrapperFromEnvironment(
    const EnvLookup& lookup);

// The slowest a streamed body may arrive on average over a window of waiting for it.
struct BodyRateFloor {
  int64_t bytes_per_second = 1024;
  std::chrono::nanoseconds window = std::chrono::seconds(60);
};

// Bounds every exchange (connection, request, response headers and body) by `timeout` on top
// of the request's own context. A request with a streamed body (a package download) is bounded
// by `timeout` up to its response headers only: its body then ends when no byte arrives for
// `body_stall_limit`, when its average rate over a window of waiting falls below the floor
// (1024 bytes/s over 60 s by default), or with the request's context, so a large object on a
// slow link arrives whole while a dead or trickling one still fails.
class HTTPClient final : public HTTPRequestDispatcher {
 public:
  static constexpr std::chrono::seconds kDefaultTimeout{60};
  static constexpr std::chrono::seconds kDefaultBodyStallLimit{60};
  using RateFloor = BodyRateFloor;
  explicit HTTPClient(std::shared_ptr<HTTPRequestDispatcher> transport,
                      std::chrono::nanoseconds timeout = kDefaultTimeout,
                      std::shared_ptr<base::Clock> clock = base::RealClock(),
                      std::chrono::nanoseconds body_stall_limit = kDefaultBodyStallLimit,
                      RateFloor body_rate_floor = RateFloor())
      : transport_(std::move(transport)),
        timeout_(timeout),
        clock_(std::move(clock)),
        body_stall_limit_(body_stall_limit),
        body_rate_floor_(body_rate_floor) {}

  base::Result<std::shared_ptr<Response>> Do(Request& request) override;
  const std::shared_ptr<HTTPRequestDispatcher>& transport() const { return transport_; }
  // Replaces the transport (the realm CA hook gives a client its own roots this way); only
  // before the client is shared with other threads.
  void SetTransport(std::shared_ptr<HTTPRequestDispatcher> transport) {
    transport_ = std::move(transport);
  }
  std::chrono::nanoseconds timeout() const { return timeout_; }

 private:
  std::shared_ptr<HTTPRequestDispatcher> transport_;
  std::chrono::nanoseconds timeout_;
  std::shared_ptr<base::Clock> clock_;
  std::chrono::nanoseconds body_stall_limit_;
  RateFloor body_rate_floor_;
};

}  // namespace zorvex::sdk
