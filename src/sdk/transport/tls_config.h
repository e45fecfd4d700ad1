// TLS settings for the HTTP transport and the providers that read them from files named by the
// environment: a CA bundle that becomes the only trusted roots (KYV_DEFAULT_CERTS_PATH) and,
// for mutual TLS, a client certificate and key (KYV_DEFAULT_CLIENT_CERTS_PATH,
// KYV_DEFAULT_CLIENT_CERTS_PRIVATE_KEY_PATH). Providers watch their files' size and
// modification time so that the transport wrapper rebuilds its transport only when they change.
#pragma once

#include <sys/types.h>

#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/env.h"
#include "base/result.h"

namespace zorvex::sdk {

struct TLSConfig {
  // PEM roots; empty means the platform's default trust store. Peers are always verified.
  std::string ca_pem;
  // Mutual TLS: PEM client certificate (chain) and private key; both empty or both set.
  std::string client_cert_pem;
  std::string client_key_pem;
  // OpenSSL names of the TLS 1.2 cipher suites offered, in order, separated by colons; empty
  // means the library's defaults. TLS 1.3 suites are not affected.
  std::string tls12_cipher_list;
};

class TLSConfigProvider {
 public:
  virtual ~TLSConfigProvider() = default;
  // Reads the files and returns the configuration, recording their state for WatchedFilesModified.
  virtual base::Result<TLSConfig> NewOrDefault() = 0;
  // True when a watched file's size or modification time differs from what was last recorded.
  virtual bool WatchedFilesModified() = 0;
};

// Trust from a CA bundle file (or the platform default when the path is empty).
class DefaultTLSConfigProvider : public TLSConfigProvider {
 public:
  explicit DefaultTLSConfigProvider(std::string ca_bundle_path)
      : ca_bundle_path_(std::move(ca_bundle_path)) {}
  base::Result<TLSConfig> NewOrDefault() override;
  bool WatchedFilesModified() override;

 protected:
  struct FileState {
    std::string path;
    off_t size = 0;
    timespec mtime{};
  };
  // Records the state of `path` and returns its content.
  base::Result<std::string> ReadWatched(const std::string& path);
  base::Result<TLSConfig> LoadCA();

  std::string ca_bundle_path_;
  std::mutex mu_;
  std::vector<FileState> watched_;  // guarded by mu_
};

// Trust from a CA bundle plus a client certificate and key for mutual TLS.
class DefaultMTLSConfigProvider final : public DefaultTLSConfigProvider {
 public:
  DefaultMTLSConfigProvider(std::string ca_bundle_path, std::string client_cert_path,
                            std::string client_key_path)
      : DefaultTLSConfigProvider(std::move(ca_bundle_path)),
        client_cert_path_(std::move(client_cert_path)),
        client_key_path_(std::move(client_key_path)) {}
  base::Result<TLSConfig> NewOrDefault() override;

 private:
  std::string client_cert_path_;
  std::string client_key_path_;
};

// The provider the environment asks for.
std::shared_ptr<TLSConfigProvider> GetTLSConfigProviderFromEnvironment(
    const base::EnvLookup& lookup);

// Number of PEM certificates in `pem` that parse.
size_t CountPEMCertificates(const std::string& pem);

}  // namespace zorvex::sdk
