// Request signing for the simulator's tests, written here with OpenSSL directly (and not with
// the simulator's own helpers), so that a fault in the simulator's verification cannot be
// mirrored by the test's signer.
#pragma once

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <ctime>
#include <string>
#include <vector>

namespace zorvex::sim::testing {

inline std::string B64(const std::string& raw) {
  std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(raw.data()),
                          static_cast<int>(raw.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

inline std::string BodySha256(const std::string& body) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(body.data()), body.size(), md);
  return B64(std::string(reinterpret_cast<char*>(md), sizeof md));
}

inline std::string HttpDate(std::time_t t) {
  char buf[64];
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// The Authorization value for a signing string that the caller wrote out line by line.
inline std::string Authorization(EVP_PKEY* key, const std::string& key_id,
                                 const std::string& header_names,
                                 const std::string& signing_string) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  size_t len = 0;
  EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key);
  EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(signing_string.data()),
                 signing_string.size());
  std::string sig(len, '\0');
  EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                 reinterpret_cast<const unsigned char*>(signing_string.data()),
                 signing_string.size());
  EVP_MD_CTX_free(ctx);
  sig.resize(len);
  return "Signature version=\"1\",headers=\"" + header_names + "\",keyId=\"" + key_id +
         "\",algorithm=\"rsa-sha256\",signature=\"" + B64(sig) + "\"";
}

}  // namespace zorvex::sim::testing
