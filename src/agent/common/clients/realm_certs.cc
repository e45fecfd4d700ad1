/*
 * Fetches the CA bundles of restricted realms from the metadata identity service, caches them, and
 * swaps a plain HTTP client's transport for one that trusts exactly those certificates. One mutex
 * guards the cached bytes and the monotonic time they were written. AppendIMDSCerts refreshes the
 * cache when it is empty or older than kIMDSCertCacheLifetime, then applies the cached bytes.
 * ReapplyIMDSCerts uses the fresh cached bytes, or else fetches without writing the cache, so the
 * cache's age is left alone. The free functions all go through one process-wide instance that is
 * never destroyed.
 */
#include "agent/common/clients/realm_certs.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <set>
#include <string_view>

#include "agent/common/logger/logger.h"
#include "base/owned.h"
#include "base/process_wide.h"
#include "sdk/transport/curl_dispatcher.h"
#include "sdk/transport/transport.h"

namespace zorvex::clients {
namespace {

// Compared exactly: case counts.
const std::set<std::string>& RestrictedRealms() {
  // Any realm key outside this set, including the empty key left by an unreadable document, makes
  // getIMDSCerts return an empty string rather than an error.
  static const std::set<std::string> realms = {"vyr5", "vyr6", "vyr11"};
  return realms;
}

}  // namespace

std::optional<sdk::TLSConfig> RealmTLSConfig(const std::string& pem) {
  // The input BIO reads pem's buffer in place, so pem must outlive it.
  base::Owned<BIO, BIO_free> in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  base::Owned<BIO, BIO_free> out(BIO_new(BIO_s_mem()));
  // Every certificate block that parses joins the pool; a block that does not (bad base64 or
  // DER, another kind of block) is passed over, so that one broken bundle does not drop the
  // bundles after it.
  int count = 0;
  while (true) {
    // The bytes still unread; a failed read is told apart from a broken block by whether it
    // consumed any of them.
    int before = BIO_pending(in.get());
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(in.get(), &name, &header, &data, &len) != 1) {
      unsigned long err = ERR_peek_last_error();
      ERR_clear_error();
      bool end = ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE;
      // No start line means no block is left. A failure that consumed nothing would repeat
      // forever, so it also stops. A failure that consumed a broken block continues with the next
      // one.
      if (end || BIO_pending(in.get()) >= before) break;
      continue;
    }
    // Other block kinds, such as keys, are not added, but their buffers are still freed below.
    if (std::string_view(name) == "CERTIFICATE") {
      const unsigned char* p = data;
      if (X509* cert = d2i_X509(nullptr, &p, len)) {
        if (PEM_write_bio_X509(out.get(), cert) == 1) ++count;
        X509_free(cert);
      }
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  // Drops the errors queued by skipped blocks so that later OpenSSL calls do not report them.
  ERR_clear_error();
  if (count == 0) return std::nullopt;
  char* data = nullptr;
  // The bytes belong to `out`; assign copies them before `out` is freed.
  long n = BIO_get_mem_data(out.get(), &data);
  sdk::TLSConfig tls;
  tls.ca_pem.assign(data, static_cast<size_t>(n));
  tls.tls12_cipher_list = kRealmTLS12Ciphers;
  return tls;
}

RealmCertificates::RealmCertificates(Options options) : options_(std::move(options)) {
  if (!options_.clock) options_.clock = base::RealClock();
}

bool RealmCertificates::IMDSCacheExpired() const {
  std::lock_guard<std::mutex> lock(mu_);
  if (!updated_) return true;
  // The comparison is strict: written at minute 0, the cache is still valid at exactly minute 60
  // and expired just after.
  return options_.clock->Monotonic() - *updated_ > kIMDSCertCacheLifetime;
}

void RealmCertificates::updateIMDSCertCache(std::optional<std::string> bytes) {
  std::lock_guard<std::mutex> lock(mu_);
  // nullopt is stored as an empty string with a new timestamp, so imdsCertCacheEmpty stays true
  // and the next AppendIMDSCerts fetches again.
  bytes_ = bytes ? std::move(bytes) : std::string();
  updated_ = options_.clock->Monotonic();
}

bool RealmCertificates::imdsCertCacheEmpty() const {
  std::lock_guard<std::mutex> lock(mu_);
  return !bytes_ || bytes_->empty();
}

std::string RealmCertificates::CachedBytes() const {
  std::lock_guard<std::mutex> lock(mu_);
  return bytes_.value_or(std::string());
}

std::optional<std::string> RealmCertificates::FreshBytes() const {
  std::lock_guard<std::mutex> lock(mu_);
  if (!bytes_ || bytes_->empty() || !updated_) return std::nullopt;
  if (options_.clock->Monotonic() - *updated_ > kIMDSCertCacheLifetime) return std::nullopt;
  return bytes_;
}

base::Result<std::string> RealmCertificates::getIMDSCerts() {
  // Fresh clients, so that no earlier document is reused.
  instancemetadata::Client instance(options_.metadata);
  std::string realm;
  // A failed metadata read leaves realm empty, which yields an empty string, not an error.
  if (auto doc = instance.Get(); doc.ok() && doc->RegionInfo) realm = doc->RegionInfo->RealmKey;
  if (RestrictedRealms().count(realm) == 0) return std::string();
  instancemetadata::IdentityClient identity(options_.metadata);
  auto certs = identity.GetRestrictedRealmCertificates();
  if (!certs.ok()) return certs.error();
  logger::Printf("Using Root CA via IMDS in supported realm '%s'", realm);
  return certs;
}

base::Result<std::shared_ptr<sdk::HTTPRequestDispatcher>> RealmCertificates::AppendIMDSCerts(
    std::shared_ptr<sdk::HTTPRequestDispatcher> dispatcher) {
  if (imdsCertCacheEmpty() || IMDSCacheExpired()) {
    auto certs = getIMDSCerts();
    if (!certs.ok()) {
      // The failure empties the cache, so the next call fetches again instead of using stale
      // bundles.
      updateIMDSCertCache(std::nullopt);
      return certs.error();
    }
    // The instance is outside a restricted realm: the dispatcher is returned unchanged.
    if (certs->empty()) {
      updateIMDSCertCache(std::nullopt);
      return dispatcher;
    }
    updateIMDSCertCache(std::move(certs).value());
  }
  return AppendPemCertsToCAPool(std::move(dispatcher), CachedBytes());
}

base::Result<std::shared_ptr<sdk::HTTPRequestDispatcher>> RealmCertificates::ReapplyIMDSCerts(
    std::shared_ptr<sdk::HTTPRequestDispatcher> dispatcher) {
  std::optional<std::string> pem = FreshBytes();
  // The cache is not written here; fetched bytes serve only this call.
  if (!pem) {
    auto certs = getIMDSCerts();
    if (!certs.ok()) return certs.error();
    pem = std::move(certs).value();
  }
  if (pem->empty()) return dispatcher;
  return AppendPemCertsToCAPool(std::move(dispatcher), *pem);
}

RealmCertificates& DefaultRealmCertificates() {
  // Never destroyed: jobs may still make clients while the process exits.
  static auto* certs = new base::ProcessWide<RealmCertificates>(
      [] { return std::make_shared<RealmCertificates>(); });
  return *certs->Get();
}

bool IMDSCacheExpired() { return DefaultRealmCertificates().IMDSCacheExpired(); }

base::Result<std::shared_ptr<sdk::HTTPRequestDispatcher>> AppendIMDSCerts(
    std::shared_ptr<sdk::HTTPRequestDispatcher> dispatcher) {
  return DefaultRealmCertificates().AppendIMDSCerts(std::move(dispatcher));
}

base::Result<std::shared_ptr<sdk::HTTPRequestDispatcher>> AppendR1Certs(
    std::shared_ptr<sdk::HTTPRequestDispatcher> dispatcher) {
  // Identical to AppendIMDSCerts; the R1 region uses the same process-wide cache.
  return AppendIMDSCerts(std::move(dispatcher));
}

base::Result<std::shared_ptr<sdk::HTTPRequestDispatcher>> ReapplyIMDSCerts(
    std::shared_ptr<sdk::HTTPRequestDispatcher> dispatcher) {
  return DefaultRealmCertificates().ReapplyIMDSCerts(std::move(dispatcher));
}

base::Result<std::shared_ptr<sdk::HTTPRequestDispatcher>> AppendPemCertsToCAPool(
    std::shared_ptr<sdk::HTTPRequestDispatcher> dispatcher, const std::string& pem) {
  std::optional<sdk::TLSConfig> tls = RealmTLSConfig(pem);
  if (!tls) return base::Error("failed to append ca-certs to cert pool");
  // Only a plain HTTP client gets a new transport. The pem is parsed first, so bytes that hold no
  // certificate fail even for other dispatchers.
  auto* http = dynamic_cast<sdk::HTTPClient*>(dispatcher.get());
  if (http == nullptr) return dispatcher;
  sdk::TransportSettings settings;
  // The new transport never takes a proxy from the environment.
  settings.proxy_from_environment = false;
  auto transport = sdk::CurlDispatcher::Create(*tls, settings);
  if (!transport.ok()) return transport.error();
  http->SetTransport(*transport);
  return dispatcher;
}

}  // namespace zorvex::clients
