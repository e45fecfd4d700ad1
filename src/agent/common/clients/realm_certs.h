// CA certificates of restricted realms. Some realms serve their APIs with certificates of
// private authorities; there the metadata service's identity document carries the realm's CA
// bundles, and every HTTPS client the updater builds must trust exactly them. The bundles are
// kept in a process-wide cache for an hour; IMDSCacheExpired tells the agent when to rebuild its
// service clients so that they pick up renewed bundles.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "agent/kyv/instancemetadata/instancemetadata.h"
#include "base/clock.h"
#include "base/result.h"
#include "sdk/core/http.h"
#include "sdk/transport/tls_config.h"

namespace zorvex::clients {

// How long the cached bundles serve before they are fetched again.
inline constexpr std::chrono::minutes kIMDSCertCacheLifetime{60};

// The TLS 1.2 suites an adjusted client offers, in order (0xc02f, 0xc030, 0xc02c, 0xc02b); the
// server picks among them by its own preference. TLS 1.2 is the minimum.
inline constexpr const char* kRealmTLS12Ciphers =
    "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256";

// The TLS settings of a client that trusts exactly the certificates of `pem`, re-encoded from
// the certificates that parse; nullopt when none does.
std::optional<sdk::TLSConfig> RealmTLSConfig(const std::string& pem);

// The realm certificate cache and the operations on it. One process-wide instance serves the
// free functions below; the options are the seams of the metadata clients and the clock.
class RealmCertificates {
 public:
  struct Options {
    // Options of the fresh metadata clients made for each fetch.
    instancemetadata::ClientOptions metadata;
    std::shared_ptr<base::Clock> clock = base::RealClock();
  };
  RealmCertificates() : RealmCertificates(Options{}) {}
  explicit RealmCertificates(Options options);

  bool IMDSCacheExpired() const;
  void updateIMDSCertCache(std::optional<std::string> bytes);
  bool imdsCertCacheEmpty() const;
  // The realm's bundles when the instance is in a restricted realm, else empty.
  base::Result<std::string> getIMDSCerts();

  base::Result<std::shared_ptr<sdk::HTTPRequestDispatcher>> AppendIMDSCerts(
      std::shared_ptr<sdk::HTTPRequestDispatcher> dispatcher);
  // The same trust for a dispatcher adjusted once more (the authentication client at each token
  // renewal), without touching the cache: the cached bundles while they are fresh, else the ones
  // read now. The cache's age says when the agent rebuilds its instance-agent clients; renewals
  // come at least hourly, so refreshing it here would keep those clients, and a fallback host
  // set on one, for good.
  base::Result<std::shared_ptr<sdk::HTTPRequestDispatcher>> ReapplyIMDSCerts(
      std::shared_ptr<sdk::HTTPRequestDispatcher> dispatcher);

 private:
  std::string CachedBytes() const;
  // The cached bytes when they are neither empty nor expired, read under one lock.
  std::optional<std::string> FreshBytes() const;

  Options options_;
  mutable std::mutex mu_;
  std::optional<std::string> bytes_;       // guarded by mu_
  std::optional<base::MonoTime> updated_;  // guarded by mu_ (an age: monotonic)
};

// The process-wide cache.
RealmCertificates& DefaultRealmCertificates();

bool IMDSCacheExpired();

// The dispatcher-modifying hook: gives a plain HTTP client a transport that trusts the realm's
// bundles (restricted realms only); any other dispatcher, or an instance elsewhere, is left as
// it is.
base::Result<std::shared_ptr<sdk::HTTPRequestDispatcher>> AppendIMDSCerts(
    std::shared_ptr<sdk::HTTPRequestDispatcher> dispatcher);
// The same, under the name used for the R1 region.
base::Result<std::shared_ptr<sdk::HTTPRequestDispatcher>> AppendR1Certs(
    std::shared_ptr<sdk::HTTPRequestDispatcher> dispatcher);
// The process-wide cache's ReapplyIMDSCerts: the hook of the instance-principal provider's
// token renewals.
base::Result<std::shared_ptr<sdk::HTTPRequestDispatcher>> ReapplyIMDSCerts(
    std::shared_ptr<sdk::HTTPRequestDispatcher> dispatcher);

// Gives a plain HTTP client (sdk::HTTPClient) a new transport, without proxy, that trusts
// exactly the certificates of `pem` with the realm TLS settings. "failed to append ca-certs to
// cert pool" when no certificate parses; the dispatcher is then unchanged.
base::Result<std::shared_ptr<sdk::HTTPRequestDispatcher>> AppendPemCertsToCAPool(
    std::shared_ptr<sdk::HTTPRequestDispatcher> dispatcher, const std::string& pem);

}  // namespace zorvex::clients
