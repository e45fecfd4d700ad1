/*
 * Gives the simulator its base64, digest and OpenSSL helpers. Base64 comes in standard and
 * URL-safe forms built on one alphabet, and other helpers produce SHA-256 digests, lowercase hex
 * and SHA-1 certificate fingerprints. RSA keys can be generated, and SHA-256 signatures made and
 * checked with them. Certificates and keys convert between PEM text, DER bytes and OpenSSL
 * objects, with PEM going through memory BIOs. Failures come back as base::Error carrying the
 * oldest queued OpenSSL error, while verification reports only true or false.
 */
#include "sim/crypto.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include <array>

#include "base/openssl_errors.h"

namespace zorvex::sim {
namespace {

using BioPtr = base::Owned<BIO, BIO_free>;

// The pointer refers to the BIO's own buffer, so the text is copied before the BIO is freed. An
// empty or failed BIO gives an empty string.
std::string BioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

// The read-only memory BIO points at text without copying it, so text must outlive the BIO.
BioPtr MemBio(std::string_view text) {
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string Encode(std::string_view data, bool url) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  auto at = [&](size_t k) { return static_cast<unsigned char>(data[k]); };
  // Each full group of three bytes becomes four characters, six bits at a time from the top.
  for (; i + 2 < data.size(); i += 3) {
    uint32_t v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
  }
  // The one or two bytes left over are padded to four characters. For example, "Ma" gives "TWE=",
  // and a single byte gives two characters then "==".
  size_t rest = data.size() - i;
  if (rest > 0) {
    uint32_t v = at(i) << 16;
    if (rest == 2) v |= at(i + 1) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  // The URL-safe form swaps '+' and '/' for '-' and '_' and drops the trailing '=' fill.
  if (url) {
    for (char& c : out) {
      if (c == '+') c = '-';
      if (c == '/') c = '_';
    }
    while (!out.empty() && out.back() == '=') out.pop_back();
  }
  return out;
}

base::Result<std::string> Decode(std::string_view text, bool url) {
  // Characters outside the alphabet map to -1 and are refused with their position. The URL form
  // accepts '-' and '_' in place of '+' and '/'.
  std::array<int, 256> table{};
  table.fill(-1);
  for (size_t k = 0; k < kAlphabet.size(); ++k)
    table[static_cast<unsigned char>(kAlphabet[k])] = int(k);
  if (url) {
    table['-'] = 62;
    table['_'] = 63;
    table['+'] = -1;
    table['/'] = -1;
  }
  std::string t(text);
  // Restores the fill the URL form dropped, so "TWE" decodes like "TWE=".
  if (url) {
    while (t.size() % 4 != 0) t += '=';
  }
  if (t.size() % 4 != 0) return base::Error("invalid base64: the length is not a multiple of four");
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  size_t pad = 0;
  for (size_t k = 0; k < t.size(); ++k) {
    char c = t[k];
    if (c == '=') {
      // '=' may stand only in the last two places, and no data character may follow it.
      if (k + 2 < t.size()) return base::Error("invalid base64: misplaced fill");
      ++pad;
      continue;
    }
    if (pad > 0) return base::Error("invalid base64: misplaced fill");
    int v = table[static_cast<unsigned char>(c)];
    if (v < 0) return base::Error("invalid base64 at byte " + std::to_string(k));
    // Bits gather six at a time, and each full byte is emitted from the top of the accumulator.
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  return out;
}

}  // namespace

std::string OpenSslError() {
  // The fallback text keeps the message from being empty when OpenSSL queued nothing.
  std::string oldest = base::TakeOpenSSLErrors(base::OpenSSLErrors::kOldest);
  return oldest.empty() ? "unknown OpenSSL error" : oldest;
}

std::string Base64Encode(std::string_view data) { return Encode(data, false); }
base::Result<std::string> Base64Decode(std::string_view text) { return Decode(text, false); }
std::string Base64UrlEncode(std::string_view data) { return Encode(data, true); }
base::Result<std::string> Base64UrlDecode(std::string_view text) { return Decode(text, true); }

std::string Sha256(std::string_view data) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> md{};
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md.data());
  return std::string(reinterpret_cast<const char*>(md.data()), md.size());
}

std::string Hex(std::string_view raw, std::string_view separator) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < raw.size(); ++i) {
    // For example, the bytes 0xab and 0x01 with ":" give "ab:01".
    if (i > 0) out += separator;
    auto b = static_cast<unsigned char>(raw[i]);
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// SHA-1 over the certificate's DER, as colon-separated lowercase hex. HandleAuth expects this form
// in the key id.
std::string Fingerprint(X509* cert) {
  std::string der = CertToDer(cert);
  std::array<unsigned char, SHA_DIGEST_LENGTH> md{};
  SHA1(reinterpret_cast<const unsigned char*>(der.data()), der.size(), md.data());
  return Hex(std::string_view(reinterpret_cast<const char*>(md.data()), md.size()), ":");
}

base::Result<PKeyPtr> GenerateRsaKey(int bits) {
  PKeyPtr key(EVP_RSA_gen(static_cast<unsigned int>(bits)));
  if (!key) return base::Error("generating an RSA key: " + OpenSslError());
  return key;
}

base::Result<std::string> SignSha256(EVP_PKEY* key, std::string_view data) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  size_t len = 0;
  // The first EVP_DigestSign call, given no buffer, only reports the largest signature length.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(data.data()),
                     data.size()) != 1) {
    return base::Error("signing: " + OpenSslError());
  }
  std::string sig(len, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
    return base::Error("signing: " + OpenSslError());
  }
  // Trims the signature to the length the second call actually wrote.
  sig.resize(len);
  return sig;
}

bool VerifySha256(EVP_PKEY* key, std::string_view data, std::string_view signature) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Keys that are not RSA are refused before EVP_DigestVerifyInit is called.
  if (!ctx || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA ||
      EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1) {
    ERR_clear_error();
    return false;
  }
  bool ok = EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                             signature.size(), reinterpret_cast<const unsigned char*>(data.data()),
                             data.size()) == 1;
  // Clears the error queue on both paths, so a failed verification does not leak into a later
  // OpenSslError.
  ERR_clear_error();
  return ok;
}

std::string CertToPem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert);
  return BioText(bio.get());
}

std::string CertToDer(X509* cert) {
  // The first call, given no buffer, only sizes the encoding. The second writes into the string
  // and advances p, and a failed size gives an empty string.
  int n = i2d_X509(cert, nullptr);
  if (n <= 0) return {};
  std::string der(static_cast<size_t>(n), '\0');
  auto* p = reinterpret_cast<unsigned char*>(der.data());
  i2d_X509(cert, &p);
  return der;
}

base::Result<X509Ptr> CertFromPem(std::string_view pem) {
  BioPtr bio = MemBio(pem);
  X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!cert) return base::Error("not a PEM certificate: " + OpenSslError());
  return cert;
}

base::Result<X509Ptr> CertFromDer(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  // d2i reads one certificate from the start of der and advances p past it.
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) return base::Error("not a DER certificate: " + OpenSslError());
  return cert;
}

std::string PrivateKeyToPem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  return BioText(bio.get());
}

base::Result<PKeyPtr> PrivateKeyFromPem(std::string_view pem) {
  BioPtr bio = MemBio(pem);
  PKeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key) return base::Error("not a PEM private key: " + OpenSslError());
  return key;
}

std::string PublicKeyToDer(EVP_PKEY* key) {
  int n = i2d_PUBKEY(key, nullptr);
  if (n <= 0) return {};
  std::string der(static_cast<size_t>(n), '\0');
  auto* p = reinterpret_cast<unsigned char*>(der.data());
  i2d_PUBKEY(key, &p);
  return der;
}

std::string PublicKeyToPem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_PUBKEY(bio.get(), key);
  return BioText(bio.get());
}

base::Result<PKeyPtr> PublicKeyFromDer(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  PKeyPtr key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
  if (!key) return base::Error("not a public key: " + OpenSslError());
  return key;
}

}  // namespace zorvex::sim
