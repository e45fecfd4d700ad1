/*
 * Builds TLS configurations from PEM files and records each file's size and modification time as
 * it reads it. NewOrDefault empties that record under the provider's lock and then reads again, so
 * WatchedFilesModified compares the files only against the latest load. The plain provider reads
 * just the CA bundle and rejects one in which no certificate parses. The mutual-TLS provider also
 * reads the client certificate and key and checks that they form a pair.
 * GetTLSConfigProviderFromEnvironment picks the mutual provider only when both client paths are
 * set.
 */
#include "sdk/transport/tls_config.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/format.h"
#include "base/openssl_errors.h"
#include "base/owned.h"
#include "sdk/core/log.h"

namespace zorvex::sdk {

namespace {

using BioPtr = base::Owned<BIO, BIO_free>;
using X509Ptr = base::Owned<X509, X509_free>;
using PKeyPtr = base::Owned<EVP_PKEY, EVP_PKEY_free>;

// A read-only memory BIO over the string's bytes; the string must outlive the BIO, which every
// caller here keeps in scope.
BioPtr MemBio(const std::string& data) {
  return BioPtr(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
}

base::Status CheckKeyPair(const std::string& cert_pem, const std::string& key_pem) {
  // Empties the OpenSSL error queue first so that TakeOpenSSLErrors reports only the errors of
  // these parses.
  ERR_clear_error();
  auto cert_bio = MemBio(cert_pem);
  // Only the first certificate in cert_pem is compared with the key; any further certificates of a
  // chain are not looked at here.
  X509Ptr cert(PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr));
  if (!cert)
    return base::Errorf("no certificate found in the PEM data: %s", base::TakeOpenSSLErrors());
  auto key_bio = MemBio(key_pem);
  PKeyPtr key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
  if (!key)
    return base::Errorf("no private key found in the PEM data: %s", base::TakeOpenSSLErrors());
  // X509_check_private_key returns 1 on a match; on any other result the queued errors are dropped
  // so they do not surface in a later report.
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    ERR_clear_error();
    return base::Error("the private key does not match the certificate's public key");
  }
  return base::OkStatus();
}

}  // namespace

size_t CountPEMCertificates(const std::string& pem) {
  auto bio = MemBio(pem);
  size_t count = 0;
  // Parses certificates one after another until a read fails, which is also how the end of the
  // data shows; for example, two good certificates followed by a malformed block count 2.
  while (true) {
    X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!cert) break;
    count++;
  }
  // The read that ends the loop queues an error, so the queue is emptied before returning.
  ERR_clear_error();
  return count;
}

base::Result<std::string> DefaultTLSConfigProvider::ReadWatched(const std::string& path) {
  struct stat st {};
  // The file's state is taken before its content is read, and a file that cannot be stat'ed is
  // reported as not found.
  if (::stat(path.c_str(), &st) != 0) {
    return base::Errorf("stat %s: %s", path, std::strerror(errno))
        .WithKind(base::ErrorKind::kNotFound);
  }
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return base::Errorf("open %s: %s", path, std::strerror(errno)).WithKind(base::ErrorKind::kIo);
  std::ostringstream content;
  content << in.rdbuf();
  // Recorded only after the file opened, so a file that failed to open is not watched.
  watched_.push_back(FileState{path, st.st_size, st.st_mtim});
  return content.str();
}

base::Result<TLSConfig> DefaultTLSConfigProvider::LoadCA() {
  TLSConfig config;
  // An empty path gives an empty ca_pem, which means the platform's default trust store, and
  // watches no file.
  if (ca_bundle_path_.empty()) return config;
  auto pem = ReadWatched(ca_bundle_path_);
  if (!pem.ok()) return pem.error();
  if (CountPEMCertificates(*pem) == 0) {
    return base::Errorf(
               "can not create TLS configuration: no certificates were added from the CA bundle %s",
               ca_bundle_path_)
        .WithKind(base::ErrorKind::kInvalidArgument);
  }
  config.ca_pem = std::move(*pem);
  return config;
}

base::Result<TLSConfig> DefaultTLSConfigProvider::NewOrDefault() {
  std::lock_guard lock(mu_);
  // Each load starts a fresh watch list holding only the files it reads, and the lock keeps
  // WatchedFilesModified from seeing a half-built list.
  watched_.clear();
  return LoadCA();
}

bool DefaultTLSConfigProvider::WatchedFilesModified() {
  std::lock_guard lock(mu_);
  for (const auto& f : watched_) {
    struct stat st {};
    // A file that can no longer be stat'ed counts as modified, as does any change in size or in
    // either part of the modification time.
    bool same = ::stat(f.path.c_str(), &st) == 0 && st.st_size == f.size &&
                st.st_mtim.tv_sec == f.mtime.tv_sec && st.st_mtim.tv_nsec == f.mtime.tv_nsec;
    if (!same) {
      Logf("Modification detected in cert/ca-bundle file: %s", f.path);
      return true;
    }
  }
  return false;
}

base::Result<TLSConfig> DefaultMTLSConfigProvider::NewOrDefault() {
  std::lock_guard lock(mu_);
  // LoadCA runs under the lock already held here and adds the CA bundle to the fresh list; the
  // certificate and key follow, so all three files end up watched.
  watched_.clear();
  auto config = LoadCA();
  if (!config.ok()) return config.error();
  auto cert = ReadWatched(client_cert_path_);
  if (!cert.ok()) return cert.error();
  auto key = ReadWatched(client_key_path_);
  if (!key.ok()) return key.error();
  if (auto st = CheckKeyPair(*cert, *key); !st.ok()) {
    return base::Errorf("can not load the client certificate %s and key %s: %w", client_cert_path_,
                        client_key_path_, st.error())
        .WithKind(base::ErrorKind::kInvalidArgument);
  }
  config->client_cert_pem = std::move(*cert);
  config->client_key_pem = std::move(*key);
  return config;
}

std::shared_ptr<TLSConfigProvider> GetTLSConfigProviderFromEnvironment(
    const base::EnvLookup& lookup) {
  std::string ca = base::EnvText(lookup, "KYV_DEFAULT_CERTS_PATH");
  std::string cert = base::EnvText(lookup, "KYV_DEFAULT_CLIENT_CERTS_PATH");
  std::string key = base::EnvText(lookup, "KYV_DEFAULT_CLIENT_CERTS_PRIVATE_KEY_PATH");
  // With only one of the two client paths set, mutual TLS is not used and the provider trusts only
  // the CA bundle, or the platform store when that path is empty.
  if (!cert.empty() && !key.empty()) {
    return std::make_shared<DefaultMTLSConfigProvider>(ca, cert, key);
  }
  return std::make_shared<DefaultTLSConfigProvider>(ca);
}

}  // namespace zorvex::sdk
