/*
 * Turns the first PEM block of a buffer into an RSAPrivateKey by trying the supported encodings in
 * a fixed order. An "ENCRYPTED PRIVATE KEY" block is decrypted as PKCS #8 and must hold RSA. Any
 * other block is tried as plain PKCS #8 first. If its headers carry DEK-Info, it is then decrypted
 * in place with the passphrase. It is then tried as PKCS #1, and finally as PKCS #8 again. The
 * OpenSSL error queue is cleared between attempts, so a failed guess does not leak into the error
 * of a later one.
 */
#include "sdk/signing/pem_key.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <cstring>
#include <optional>
#include <string>

#include "base/openssl_errors.h"
#include "base/owned.h"

namespace zorvex::sdk {
namespace {

constexpr std::string_view kPasswordRequired =
    "private key password is required for encrypted private keys";
constexpr std::string_view kUnsupportedType = "unsupportesd private key type in PKCS8 wrapping";
constexpr std::string_view kParseFailed = "failed to parse private key";

using PkeyPtr = base::Owned<EVP_PKEY, EVP_PKEY_free>;

// The first PEM block: its type name, headers and decoded bytes. The bytes of a private key
// are wiped when the block goes away.
struct PemBlock {
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  // OPENSSL_clear_free zeroes the decoded bytes before freeing them, since after decryption they
  // hold the raw private key; a negative len counts as zero.
  ~PemBlock() {
    OPENSSL_free(name);
    OPENSSL_free(header);
    if (data != nullptr) OPENSSL_clear_free(data, static_cast<size_t>(len > 0 ? len : 0));
  }
};

int PassphraseCallback(char* buf, int size, int, void* user) {
  auto* pass = static_cast<std::string_view*>(user);
  // Returning -1 tells OpenSSL the passphrase is unavailable, either because none was passed or
  // because it does not fit the `size` bytes offered. No terminator is written because OpenSSL
  // uses the returned length.
  if (pass == nullptr || static_cast<int>(pass->size()) > size) return -1;
  pass->copy(buf, pass->size());
  return static_cast<int>(pass->size());
}

base::Error Invalid(std::string_view text) {
  // Clearing the queue makes the fixed text the whole error and keeps stale entries out of later
  // calls.
  ERR_clear_error();
  return base::Error(std::string(text), base::ErrorKind::kInvalidArgument);
}

// Any PKCS #8 PrivateKeyInfo, whatever its algorithm.
PkeyPtr ParsePKCS8(const unsigned char* data, long len) {
  const unsigned char* p = data;
  // d2i advances its own copy of the pointer, leaving data in place for the attempts that follow.
  PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, len);
  if (info == nullptr) return nullptr;
  PkeyPtr key(EVP_PKCS82PKEY(info));
  PKCS8_PRIV_KEY_INFO_free(info);
  return key;
}

// A PKCS #1 RSAPrivateKey.
PkeyPtr ParsePKCS1(const unsigned char* data, long len) {
  EVP_PKEY* key = nullptr;
  // Decodes only a type-specific DER RSA key pair. On a failed decode the key is reset to null, so
  // only a complete decode is returned.
  OSSL_DECODER_CTX* ctx = OSSL_DECODER_CTX_new_for_pkey(
      &key, "DER", "type-specific", "RSA", OSSL_KEYMGMT_SELECT_KEYPAIR, nullptr, nullptr);
  if (ctx == nullptr) return nullptr;
  const unsigned char* p = data;
  size_t left = static_cast<size_t>(len);
  if (OSSL_DECODER_from_data(ctx, &p, &left) != 1) key = nullptr;
  OSSL_DECODER_CTX_free(ctx);
  return PkeyPtr(key);
}

bool IsRSA(const PkeyPtr& key) { return key && EVP_PKEY_get_base_id(key.get()) == EVP_PKEY_RSA; }

base::Error DecryptionError(std::string_view what) {
  std::string text(what);
  // Only the newest queued error, the one nearest the failure, is appended after the fixed text.
  std::string newest = base::TakeOpenSSLErrors(base::OpenSSLErrors::kNewest);
  if (!newest.empty()) text += ": " + newest;
  return base::Error(std::move(text), base::ErrorKind::kInvalidArgument);
}

}  // namespace

base::Result<std::shared_ptr<const RSAPrivateKey>> PrivateKeyFromBytesWithPassword(
    std::string_view pem, std::string_view passphrase) {
  ERR_clear_error();
  PemBlock block;
  {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (bio == nullptr) return Invalid("PEM data was not found in buffer");
    int ok = PEM_read_bio(bio, &block.name, &block.header, &block.data, &block.len);
    BIO_free(bio);
    // A block that decodes to zero bytes counts as no PEM data at all.
    if (ok != 1 || block.len <= 0) return Invalid("PEM data was not found in buffer");
  }

  // PKCS #8, plain or encrypted under the passphrase.
  if (std::strcmp(block.name, "ENCRYPTED PRIVATE KEY") == 0) {
    // An empty passphrase means none was given, so the block fails here before any decryption is
    // tried.
    if (passphrase.empty()) return Invalid(kPasswordRequired);
    const unsigned char* p = block.data;
    X509_SIG* sig = d2i_X509_SIG(nullptr, &p, block.len);
    if (sig == nullptr) return Invalid(kParseFailed);
    PKCS8_PRIV_KEY_INFO* info =
        PKCS8_decrypt(sig, passphrase.data(), static_cast<int>(passphrase.size()));
    X509_SIG_free(sig);
    if (info == nullptr)
      return DecryptionError("the password of the private key is incorrect, or the key is invalid");
    PkeyPtr key(EVP_PKCS82PKEY(info));
    PKCS8_PRIV_KEY_INFO_free(info);
    if (!key) return Invalid(kParseFailed);
    if (!IsRSA(key)) return Invalid(kUnsupportedType);
    return RSAPrivateKey::Adopt(key.release());
  }
  // Handles an unencrypted "PRIVATE KEY" block. A PKCS #8 key of another algorithm falls through
  // and is refused with kUnsupportedType at the last step.
  if (PkeyPtr key = ParsePKCS8(block.data, block.len); IsRSA(key)) {
    return RSAPrivateKey::Adopt(key.release());
  }
  ERR_clear_error();

  // Legacy encrypted PEM: the block's bytes are decrypted in place.
  if (block.header != nullptr && std::strstr(block.header, "DEK-Info") != nullptr) {
    if (passphrase.empty()) return Invalid(kPasswordRequired);
    EVP_CIPHER_INFO cipher;
    if (PEM_get_EVP_CIPHER_INFO(block.header, &cipher) != 1) {
      return DecryptionError("the private key is encrypted by an unknown method");
    }
    std::string_view pass = passphrase;
    // PEM_do_header decrypts block.data in place and lowers block.len to the plaintext length, so
    // the parses below read the decrypted bytes.
    if (PEM_do_header(&cipher, block.data, &block.len, PassphraseCallback, &pass) != 1) {
      return DecryptionError("the password of the private key is incorrect");
    }
  }

  if (PkeyPtr key = ParsePKCS1(block.data, block.len); IsRSA(key)) {
    return RSAPrivateKey::Adopt(key.release());
  }
  ERR_clear_error();
  // Reached after PKCS #1 fails. A key found here that is not RSA gives the unsupported-type
  // error; if nothing parses at all, the result is kParseFailed.
  if (PkeyPtr key = ParsePKCS8(block.data, block.len)) {
    if (!IsRSA(key)) return Invalid(kUnsupportedType);
    return RSAPrivateKey::Adopt(key.release());
  }
  return Invalid(kParseFailed);
}

}  // namespace zorvex::sdk
