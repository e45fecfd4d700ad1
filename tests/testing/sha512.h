// The SHA-512 digest of a text in lower-case hexadecimal, computed with OpenSSL directly: the
// tests' own reference for the package digests the updater computes and compares.
#pragma once

#include <openssl/sha.h>

#include <string>

namespace zorvex::testing {

inline std::string Sha512Hex(const std::string& data) {
  unsigned char d[SHA512_DIGEST_LENGTH];
  SHA512(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : d) {
    hex += kDigits[c >> 4];
    hex += kDigits[c & 15];
  }
  return hex;
}

}  // namespace zorvex::testing
