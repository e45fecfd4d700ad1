/*
 * Verifies an HTTP Signature on a request a test server received. It reads the quoted parameters
 * of the Authorization header, rebuilds the signed text from the listed header names in their
 * listed order, checks the body's SHA-256 when x-content-sha256 is among them, and verifies an
 * RSA-SHA256 signature over that text with the given public key. Each failure returns at once with
 * its reason in `why`. key_id and headers are filled before the algorithm check, so a caller sees
 * them even when the check fails.
 */
#include "testing/signature_check.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <sstream>
#include <vector>

namespace zorvex::testing {
namespace {

std::string Base64(const unsigned char* data, size_t n) {
  // Four characters per three input bytes, rounded up, plus one for the terminating NUL that
  // EVP_EncodeBlock writes. A 32-byte SHA-256 digest needs 44 + 1 bytes, and the string is then
  // cut to the returned 44.
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  int len =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(n));
  out.resize(static_cast<size_t>(len));
  return out;
}

bool Unbase64(const std::string& text, std::string* out) {
  std::string buf(text.size(), '\0');
  int len = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(buf.data()),
                            reinterpret_cast<const unsigned char*>(text.data()),
                            static_cast<int>(text.size()));
  if (len < 0) return false;
  size_t pad = 0;
  // EVP_DecodeBlock counts each padding '=' as a decoded zero byte, so the trailing '=' signs are
  // counted here and cut off. For example, "QQ==" decodes to a length of 3, the pad is 2, and 1
  // byte is left.
  for (auto it = text.rbegin(); it != text.rend() && *it == '='; ++it) ++pad;
  buf.resize(static_cast<size_t>(len) - pad);
  *out = std::move(buf);
  return true;
}

// name="value" pairs of the Signature header.
std::string Param(const std::string& header, const std::string& name) {
  std::string key = name + "=\"";
  // Takes the first place where `name="` occurs. A missing key, or a value with no closing quote,
  // gives an empty string.
  size_t at = header.find(key);
  if (at == std::string::npos) return "";
  at += key.size();
  size_t end = header.find('"', at);
  return end == std::string::npos ? "" : header.substr(at, end - at);
}

EVP_PKEY* LoadKey(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  // PEM text that contains "CERTIFICATE" is read as a certificate and its public key is taken out
  // of it. X509_get_pubkey returns its own reference, so the key stays valid after the certificate
  // is freed.
  if (pem.find("CERTIFICATE") != std::string::npos) {
    X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
    if (cert == nullptr) return nullptr;
    EVP_PKEY* key = X509_get_pubkey(cert);
    X509_free(cert);
    return key;
  }
  return PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr);
}

}  // namespace

SignatureCheck CheckRequestSignature(const httplib::Request& request,
                                     const std::string& public_key_pem) {
  SignatureCheck out;
  std::string auth = request.get_header_value("Authorization");
  if (auth.rfind("Signature ", 0) != 0) {
    out.why = "no Signature authorization";
    return out;
  }
  out.key_id = Param(auth, "keyId");
  out.headers = Param(auth, "headers");
  // A missing algorithm or version parameter reads as empty, so it fails here too.
  if (Param(auth, "algorithm") != "rsa-sha256" || Param(auth, "version") != "1") {
    out.why = "unexpected algorithm or version";
    return out;
  }
  std::string signature;
  if (!Unbase64(Param(auth, "signature"), &signature)) {
    out.why = "signature is not base64";
    return out;
  }
  // The names are separated by blanks and are read in order. Each one adds a "name: value" line,
  // and the lines are joined by "\n" with no trailing newline. For (request-target) the value is
  // the lower-cased method, a space and the raw target, for example "post /v1/x".
  std::istringstream names(out.headers);
  std::string name;
  std::string text;
  bool hashed_body = false;
  while (names >> name) {
    std::string value;
    if (name == "(request-target)") {
      std::string method = request.method;
      std::transform(method.begin(), method.end(), method.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      value = method + " " + request.target;
    } else if (!request.has_header(name.c_str())) {
      out.why = "signed header missing: " + name;
      return out;
    } else {
      value = request.get_header_value(name.c_str());
    }
    if (name == "x-content-sha256") hashed_body = true;
    if (!text.empty()) text += "\n";
    text += name + ": " + value;
  }
  if (hashed_body) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(request.body.data()), request.body.size(),
           digest);
    // The header must be exactly the base64 of the SHA-256 of the received body bytes.
    if (Base64(digest, sizeof(digest)) != request.get_header_value("x-content-sha256")) {
      out.why = "x-content-sha256 does not match the body";
      return out;
    }
  }
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(LoadKey(public_key_pem), EVP_PKEY_free);
  if (key == nullptr) {
    out.why = "public key does not parse";
    return out;
  }
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
      EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                       signature.size(), reinterpret_cast<const unsigned char*>(text.data()),
                       text.size()) != 1) {
    // The rebuilt text goes into the reason, so a failing test shows what was verified.
    out.why = "signature does not verify over:\n" + text;
    return out;
  }
  out.ok = true;
  return out;
}

}  // namespace zorvex::testing
