/*
 * Wraps an OpenSSL EVP_PKEY holding an RSA key and signs SHA-256 digests with it using PKCS #1
 * v1.5 padding. FromPEM and Adopt refuse keys of other algorithms, and Generate makes RSA keys.
 * The object owns its key and frees it on destruction, and it is only handed out as shared_ptr to
 * const. Beside the class sit helpers for hashing, base64 and turning the OpenSSL error queue into
 * an error.
 */
#include "sdk/signing/rsa_key.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "base/openssl_errors.h"
#include "base/owned.h"

namespace zorvex::sdk {
namespace {

using BioPtr = base::Owned<BIO, BIO_free>;
using PkeyPtr = base::Owned<EVP_PKEY, EVP_PKEY_free>;
using PkeyCtxPtr = base::Owned<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;

// The passphrase for an encrypted key, handed to OpenSSL's PEM reader.
int PassphraseCallback(char* buf, int size, int, void* user) {
  auto* pass = static_cast<std::string_view*>(user);
  if (pass == nullptr || static_cast<int>(pass->size()) > size) return -1;
  pass->copy(buf, pass->size());
  return static_cast<int>(pass->size());
}

}  // namespace

base::Error OpenSSLError(std::string_view what) {
  std::string text(what);
  // Every queued error is taken, not only the newest, so the text can name several causes; nothing
  // is appended when the queue is empty.
  if (std::string queued = base::TakeOpenSSLErrors(); !queued.empty()) text += ": " + queued;
  return base::Error(std::move(text), base::ErrorKind::kInvalidArgument);
}

base::Result<std::shared_ptr<const RSAPrivateKey>> RSAPrivateKey::FromPEM(
    std::string_view pem, std::string_view passphrase) {
  // Stale errors are cleared first, so OpenSSLError reports only what this parse queues.
  ERR_clear_error();
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return OpenSSLError("can not read private key");
  std::string_view pass = passphrase;
  // PEM_read_bio_PrivateKey reads any algorithm and calls the callback only for an encrypted
  // block, so the RSA check below is what limits the type.
  PkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, PassphraseCallback, &pass));
  if (!key) return OpenSSLError("can not parse private key");
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) {
    return base::Error("private key is not an RSA key", base::ErrorKind::kInvalidArgument);
  }
  return std::shared_ptr<const RSAPrivateKey>(new RSAPrivateKey(key.release()));
}

base::Result<std::shared_ptr<const RSAPrivateKey>> RSAPrivateKey::Adopt(EVP_PKEY* key) {
  // Wrapping first ensures that a refused key is freed on the error path.
  PkeyPtr owned(key);
  if (!owned || EVP_PKEY_get_base_id(owned.get()) != EVP_PKEY_RSA) {
    return base::Error("private key is not an RSA key", base::ErrorKind::kInvalidArgument);
  }
  return std::shared_ptr<const RSAPrivateKey>(new RSAPrivateKey(owned.release()));
}

base::Result<std::shared_ptr<const RSAPrivateKey>> RSAPrivateKey::Generate(int bits) {
  ERR_clear_error();
  // A bit count OpenSSL will not generate makes this return null, which becomes the error below.
  PkeyPtr key(EVP_RSA_gen(static_cast<unsigned>(bits)));
  if (!key) return OpenSSLError("can not generate RSA key");
  return std::shared_ptr<const RSAPrivateKey>(new RSAPrivateKey(key.release()));
}

RSAPrivateKey::~RSAPrivateKey() { EVP_PKEY_free(key_); }

int RSAPrivateKey::Bits() const { return EVP_PKEY_get_bits(key_); }

base::Result<std::string> RSAPrivateKey::SignSHA256Digest(std::string_view digest) const {
  ERR_clear_error();
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new(key_, nullptr));
  // The input is signed as an already computed digest. Setting the signature digest makes OpenSSL
  // wrap it in a SHA-256 DigestInfo before padding, so an input whose length is not 32 bytes is
  // refused.
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0 ||
      EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) <= 0) {
    return OpenSSLError("rsa signing setup failed");
  }
  const auto* d = reinterpret_cast<const unsigned char*>(digest.data());
  size_t len = 0;
  // The first call, with a null buffer, only reports the maximum signature size, which is the
  // modulus length (256 bytes for a 2048-bit key). The second call writes the signature and may
  // lower len.
  if (EVP_PKEY_sign(ctx.get(), nullptr, &len, d, digest.size()) <= 0) {
    return OpenSSLError("rsa signing failed");
  }
  std::string sig(len, '\0');
  if (EVP_PKEY_sign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, d,
                    digest.size()) <= 0) {
    return OpenSSLError("rsa signing failed");
  }
  sig.resize(len);
  return sig;
}

base::Result<std::string> RSAPrivateKey::PublicKeyPEM() const {
  ERR_clear_error();
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PUBKEY(bio.get(), key_) != 1) {
    return OpenSSLError("can not write public key");
  }
  char* data = nullptr;
  // data points into the BIO's own buffer, so the bytes are copied into the string before the BIO
  // is freed.
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

std::string SHA256(std::string_view data) {
  // EVP_MAX_MD_SIZE fits any digest; for SHA-256, n comes back as 32.
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out, &n, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(out), n);
}

std::string Base64Encode(std::string_view data) {
  // Every 3 input bytes become 4 characters, rounded up with "=" fill, plus one byte for the
  // terminator EVP_EncodeBlock writes. For 5 bytes, 4*((5+2)/3)+1 = 9, and the resize keeps the 8
  // characters.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()),
                          static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

}  // namespace zorvex::sdk
