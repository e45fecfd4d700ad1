// Checking signed requests and issuing security tokens, from the signing rules of the cloud:
// the Authorization header names the signed headers, the key id and an RSA-SHA256 signature
// over the signing string; a body is covered by its SHA-256 in X-Content-SHA256 and by
// Content-Length. Security tokens are RS256 JSON web tokens of the simulator, bound to the
// session public key that the client registered when it asked for the token.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "sim/crypto.h"

namespace zorvex::sim {

// The marker before a security token in a key id.
inline constexpr std::string_view kTokenMarker = "ST$";

struct SignatureHeader {
  std::string version;
  std::vector<std::string> headers;
  std::string key_id;
  std::string algorithm;
  std::string signature;  // raw bytes (decoded from base64)
};

// Parses `Signature version="1",headers="...",keyId="...",algorithm="rsa-sha256",signature="..."`.
base::Result<SignatureHeader> ParseSignatureHeader(std::string_view authorization);

// What the verifier needs of a received request.
struct SignedRequest {
  std::string method;  // as received, e.g. "GET"
  std::string target;  // the request URI as received (path and query, still escaped)
  std::string host;    // the Host header
  std::function<std::string(std::string_view)> header;  // first value of a header, "" if absent
  std::string_view body;
};

// The signing string for the listed header names.
std::string SigningString(const SignedRequest& request, const std::vector<std::string>& names);

// Verifies the request's signature with `key`: every name of `required` must be signed; when
// "x-content-sha256" is required, the body's hash and length must match the signed headers;
// the Date header must lie within `max_skew_seconds` of `now_unix`. The error text is the
// reason for the refusal.
base::Status VerifySignedRequest(const SignedRequest& request, const SignatureHeader& signature,
                                 EVP_PKEY* key, const std::vector<std::string>& required,
                                 int64_t now_unix, int64_t max_skew_seconds = 300);

// What a security token says.
struct TokenClaims {
  std::string subject;  // the instance
  std::string tenant;
  int64_t issued_at = 0;
  int64_t expires = 0;
  PKeyPtr session_key;  // the public key the token is bound to
};

// Makes and checks the simulator's tokens with its token key.
class TokenAuthority {
 public:
  explicit TokenAuthority(EVP_PKEY* signing_key) : key_(signing_key) {}
  base::Result<std::string> Issue(const std::string& subject, const std::string& tenant,
                                  EVP_PKEY* session_public_key, int64_t now_unix,
                                  int64_t lifetime_seconds) const;
  // Checks the token's form, its signature and that it has not expired at `now_unix`.
  base::Result<TokenClaims> Check(std::string_view token, int64_t now_unix) const;

 private:
  EVP_PKEY* key_;
};

// The HTTP date ("Mon, 02 Jan 2006 15:04:05 GMT") as Unix seconds.
base::Result<int64_t> ParseHttpDate(std::string_view text);
std::string FormatHttpDate(int64_t unix_seconds);

}  // namespace zorvex::sim
