// Certificates of the instance from the metadata service: a retriever fetches one certificate
// document (and, for the leaf, its private key) and keeps the last good pair under its lock, so
// that a reader never sees a certificate paired with another certificate's key.
#pragma once

#include <openssl/types.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/result.h"
#include "sdk/auth/options.h"
#include "sdk/core/http.h"
#include "sdk/signing/rsa_key.h"

namespace zorvex::sdk::auth {

// A parsed X.509 certificate, shared read-only.
class X509Certificate {
 public:
  // The first PEM block of `pem`: "failed to parse the new certificate, not valid pem data" when
  // there is none, "failed to parse the new certificate: <cause>" when it does not parse.
  static base::Result<std::shared_ptr<const X509Certificate>> FromPEM(std::string_view pem);
  ~X509Certificate();
  X509Certificate(const X509Certificate&) = delete;
  X509Certificate& operator=(const X509Certificate&) = delete;

  X509* native() const { return cert_; }
  // The DER encoding.
  std::string DER() const;
  // SHA-1 of the DER encoding: 20 lower-case hex pairs separated by colons.
  std::string Fingerprint() const;
  // The rest of the first subject attribute value starting with "wmk-tenant:", or empty.
  std::string TenancyID() const;

 private:
  explicit X509Certificate(X509* cert) : cert_(cert) {}
  X509* cert_;
};

class X509CertificateRetriever {
 public:
  virtual ~X509CertificateRetriever() = default;
  virtual std::shared_ptr<const X509Certificate> Certificate() const = 0;
  virtual std::string CertificatePemRaw() const = 0;
  virtual std::shared_ptr<const RSAPrivateKey> PrivateKey() const = 0;
  // The key document: a secret.
  virtual std::string PrivateKeyPemRaw() const = 0;
  virtual base::Status Refresh() = 0;
};

// The body of a metadata GET with "Authorization: Bearer Zorvex" through `dispatcher`, or why
// not: a transport failure, an unreadable body, or "HTTP Get failed: URL: %s, Status: %s,
// Message: %s" for a status other than 200. `status_code` receives the status (0: no answer).
// The response is dumped to the SDK log at debug level only without its body when the body is a
// secret (`secret_body`).
base::Result<std::string> httpGet(HTTPRequestDispatcher& dispatcher, const ContextPtr& ctx,
                                  const std::string& url, bool secret_body,
                                  int* status_code = nullptr);

class urlBasedX509CertificateRetriever final : public X509CertificateRetriever {
 public:
  // `private_key_url` empty: a certificate without key (the intermediate).
  urlBasedX509CertificateRetriever(std::string cert_url, std::string private_key_url,
                                   std::string passphrase,
                                   std::shared_ptr<HTTPRequestDispatcher> dispatcher,
                                   ContextPtr context);

  std::shared_ptr<const X509Certificate> Certificate() const override;
  std::string CertificatePemRaw() const override;
  std::shared_ptr<const RSAPrivateKey> PrivateKey() const override;
  std::string PrivateKeyPemRaw() const override;
  base::Status Refresh() override;

 private:
  std::string cert_url_;
  std::string private_key_url_;
  std::string passphrase_;  // a secret
  std::shared_ptr<HTTPRequestDispatcher> dispatcher_;
  ContextPtr context_;

  mutable std::mutex mu_;
  std::string certificate_pem_raw_;                     // guarded by mu_
  std::shared_ptr<const X509Certificate> certificate_;  // guarded by mu_
  std::string private_key_pem_raw_;                     // guarded by mu_
  std::shared_ptr<const RSAPrivateKey> private_key_;    // guarded by mu_
};

}  // namespace zorvex::sdk::auth
