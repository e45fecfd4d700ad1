// RSA private keys for request signing, held in OpenSSL 3 EVP form. A key is shared read-only
// by every signer that uses it; it never renders itself as text, so it cannot reach a log.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace zorvex::sdk {

class RSAPrivateKey {
 public:
  // Reads a PEM private key in PKCS #1 ("RSA PRIVATE KEY") or PKCS #8 ("PRIVATE KEY", or
  // "ENCRYPTED PRIVATE KEY" with `passphrase`) form. Keys of other algorithms are refused.
  static base::Result<std::shared_ptr<const RSAPrivateKey>> FromPEM(
      std::string_view pem, std::string_view passphrase = {});
  // Takes ownership of a key decoded elsewhere; a key of another algorithm is freed and
  // refused.
  static base::Result<std::shared_ptr<const RSAPrivateKey>> Adopt(EVP_PKEY* key);
  // A fresh key of `bits` bits.
  static base::Result<std::shared_ptr<const RSAPrivateKey>> Generate(int bits);

  ~RSAPrivateKey();
  RSAPrivateKey(const RSAPrivateKey&) = delete;
  RSAPrivateKey& operator=(const RSAPrivateKey&) = delete;

  // RSA PKCS #1 v1.5 signature of a SHA-256 digest (32 bytes).
  base::Result<std::string> SignSHA256Digest(std::string_view digest) const;
  // The public half in PEM ("PUBLIC KEY", SubjectPublicKeyInfo).
  base::Result<std::string> PublicKeyPEM() const;
  int Bits() const;
  EVP_PKEY* native() const { return key_; }

 private:
  explicit RSAPrivateKey(EVP_PKEY* key) : key_(key) {}
  EVP_PKEY* key_;
};

// SHA-256 digest (32 raw bytes) and standard base64 with "=" fill.
std::string SHA256(std::string_view data);
std::string Base64Encode(std::string_view data);

// The pending OpenSSL error queue as one text (and clears it); `what` leads the text.
base::Error OpenSSLError(std::string_view what);

}  // namespace zorvex::sdk
