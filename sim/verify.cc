/*
 * Parses and checks signed HTTP requests, and issues and checks the simulator's RS256 tokens.
 * ParseSignatureHeader turns the Authorization value into a SignatureHeader. VerifySignedRequest
 * checks that header's names, the Date skew and, when required, the body hash and length, and only
 * then rebuilds the signing string to verify the RSA signature. TokenAuthority signs and checks
 * tokens with one key, and the session key travels in the payload as base64 DER.
 */
#include "sim/verify.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>

#include "base/format.h"
#include "base/strings.h"
#include "base/timefmt.h"

namespace zorvex::sim {

base::Result<SignatureHeader> ParseSignatureHeader(std::string_view authorization) {
  constexpr std::string_view kScheme = "Signature ";
  if (!base::HasPrefix(authorization, kScheme)) {
    return base::Error("authorization is not a signature");
  }
  std::string_view rest = authorization.substr(kScheme.size());
  SignatureHeader out;
  std::string signature_b64;
  bool have_headers = false;
  // Each round consumes one name="value" pair and the comma after it. A value cannot contain a
  // quote, because the first quote after the opening one ends it. A trailing comma is accepted,
  // since rest is then empty. Names are trimmed, so spaces after commas are allowed.
  while (!rest.empty()) {
    size_t eq = rest.find('=');
    if (eq == std::string_view::npos || eq + 1 >= rest.size() || rest[eq + 1] != '"') {
      return base::Error("malformed signature parameters");
    }
    std::string_view name = base::TrimSpace(rest.substr(0, eq));
    size_t close = rest.find('"', eq + 2);
    if (close == std::string_view::npos) return base::Error("malformed signature parameters");
    std::string value(rest.substr(eq + 2, close - eq - 2));
    rest = rest.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ',') return base::Error("malformed signature parameters");
      rest = rest.substr(1);
    }
    // Unknown names are skipped, and a repeated name overwrites its earlier value, except headers,
    // whose lists append. For headers="date host" the list becomes date, host, and runs of spaces
    // leave no empty names.
    if (name == "version") {
      out.version = value;
    } else if (name == "headers") {
      have_headers = true;
      for (auto& h : base::Split(value, " ")) {
        if (!h.empty()) out.headers.push_back(h);
      }
    } else if (name == "keyId") {
      out.key_id = value;
    } else if (name == "algorithm") {
      out.algorithm = value;
    } else if (name == "signature") {
      signature_b64 = value;
    }
  }
  if (out.version != "1") return base::Error("signature version is not \"1\"");
  if (out.algorithm != "rsa-sha256") return base::Error("algorithm is not \"rsa-sha256\"");
  if (out.key_id.empty()) return base::Error("no keyId");
  if (!have_headers) return base::Error("no headers list");
  auto sig = Base64Decode(signature_b64);
  if (!sig.ok() || sig.value().empty()) return base::Error("signature is not base64");
  out.signature = std::move(sig).value();
  return out;
}

// Lines are joined by one newline with none trailing. For names (request-target) and host, with
// method GET and target /a?b, the first line is "(request-target): get /a?b" and the second is
// "host: " followed by the Host value. A name the request lacks yields "name: " with nothing after
// it.
std::string SigningString(const SignedRequest& request, const std::vector<std::string>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += '\n';
    const std::string& name = names[i];
    out += name;
    out += ": ";
    if (name == "(request-target)") {
      out += base::ToLower(request.method) + " " + request.target;
    } else if (name == "host") {
      out += request.host;
    } else {
      out += request.header(name);
    }
  }
  return out;
}

base::Status VerifySignedRequest(const SignedRequest& request, const SignatureHeader& signature,
                                 EVP_PKEY* key, const std::vector<std::string>& required,
                                 int64_t now_unix, int64_t max_skew_seconds) {
  for (const auto& name : required) {
    if (std::find(signature.headers.begin(), signature.headers.end(), name) ==
        signature.headers.end()) {
      return base::Errorf("header %q is not signed", name);
    }
  }
  // Every signed name must already be lower-case, because names are matched against required
  // exactly, without case folding.
  for (const auto& name : signature.headers) {
    if (name != base::ToLower(name))
      return base::Errorf("signed header %q is not lower-case", name);
  }
  // Date is read whether or not it was signed. The skew limit is inclusive: with now 1000 and a
  // limit of 300, a date of 1300 passes and 1301 fails.
  std::string date = request.header("date");
  auto when = ParseHttpDate(date);
  if (!when.ok()) return base::Errorf("date %q is not an HTTP date", date);
  if (std::llabs(when.value() - now_unix) > max_skew_seconds) {
    return base::Errorf("date %q is too far from the present", date);
  }
  // The body checks run only when the hash header is required. Both compare text exactly: the
  // header must equal the standard base64 of the body's SHA-256, and Content-Length must be the
  // plain decimal size, so "012" for a 12-byte body fails.
  if (std::find(required.begin(), required.end(), "x-content-sha256") != required.end()) {
    std::string want_hash = Base64Encode(Sha256(request.body));
    if (request.header("x-content-sha256") != want_hash) {
      return base::Error("x-content-sha256 does not match the body");
    }
    if (request.header("content-length") != std::to_string(request.body.size())) {
      return base::Error("content-length does not match the body");
    }
  }
  // The RSA check comes last and uses the names in the order the client signed them, not the order
  // of required.
  if (!VerifySha256(key, SigningString(request, signature.headers), signature.signature)) {
    return base::Error("signature does not verify");
  }
  return base::Status();
}

namespace {

// -1 marks a claim that is absent or not a number, so a missing exp is caught by Check's negative
// test.
int64_t NumberClaim(const nlohmann::json& payload, const char* name) {
  auto it = payload.find(name);
  if (it == payload.end() || !it->is_number()) return -1;
  return it->get<int64_t>();
}

}  // namespace

base::Result<std::string> TokenAuthority::Issue(const std::string& subject,
                                                const std::string& tenant,
                                                EVP_PKEY* session_public_key, int64_t now_unix,
                                                int64_t lifetime_seconds) const {
  nlohmann::json header = {{"alg", "RS256"}, {"typ", "JWT"}, {"kid", "kyv-sim"}};
  nlohmann::json payload = {
      {"sub", subject},
      {"tenant", tenant},
      {"iss", "kyv-sim"},
      {"ptype", "instance"},
      {"iat", now_unix},
      {"exp", now_unix + lifetime_seconds},
      {"sessionPublicKey", Base64Encode(PublicKeyToDer(session_public_key))},
  };
  std::string signing_input =
      Base64UrlEncode(header.dump()) + "." + Base64UrlEncode(payload.dump());
  auto sig = SignSha256(key_, signing_input);
  if (!sig.ok()) return sig.error();
  return signing_input + "." + Base64UrlEncode(sig.value());
}

// The header's alg is checked before the signature. The payload is parsed only after the signature
// verifies over the two encoded parts exactly as received.
base::Result<TokenClaims> TokenAuthority::Check(std::string_view token, int64_t now_unix) const {
  auto parts = base::Split(token, ".");
  if (parts.size() != 3) return base::Error("token has not three parts");
  auto header_bytes = Base64UrlDecode(parts[0]);
  auto payload_bytes = Base64UrlDecode(parts[1]);
  auto sig = Base64UrlDecode(parts[2]);
  if (!header_bytes.ok() || !payload_bytes.ok() || !sig.ok()) {
    return base::Error("token is not base64");
  }
  auto header = nlohmann::json::parse(header_bytes.value(), nullptr, false);
  if (!header.is_object() || header.value("alg", "") != "RS256") {
    return base::Error("token header is not RS256");
  }
  if (!VerifySha256(key_, parts[0] + "." + parts[1], sig.value())) {
    return base::Error("token signature does not verify");
  }
  auto payload = nlohmann::json::parse(payload_bytes.value(), nullptr, false);
  if (!payload.is_object()) return base::Error("token payload is not JSON");
  TokenClaims claims;
  claims.subject = payload.value("sub", "");
  claims.tenant = payload.value("tenant", "");
  claims.issued_at = NumberClaim(payload, "iat");
  claims.expires = NumberClaim(payload, "exp");
  if (claims.expires < 0) return base::Error("token has no exp");
  // Expiry is exclusive: with exp 1000, a check at 1000 already fails. A token without sub or
  // tenant still passes, with those claims empty.
  if (claims.expires <= now_unix) return base::Error("token expired");
  // The session key must decode from standard base64 and then as a DER public key, and either
  // failure gives the same refusal.
  auto der = Base64Decode(payload.value("sessionPublicKey", ""));
  if (!der.ok()) return base::Error("token carries no session key");
  auto key = PublicKeyFromDer(der.value());
  if (!key.ok()) return base::Error("token carries no session key");
  claims.session_key = std::move(key).value();
  return claims;
}

base::Result<int64_t> ParseHttpDate(std::string_view text) {
  auto t = base::ParseTime(base::kHTTPTimeFormat, text);
  if (!t.ok()) return t.error();
  return std::chrono::duration_cast<std::chrono::seconds>(t.value().time.time_since_epoch())
      .count();
}

std::string FormatHttpDate(int64_t unix_seconds) {
  // The true argument is FormatTime's utc flag, so the text is in UTC.
  return base::FormatTime(base::SystemTime(std::chrono::seconds(unix_seconds)),
                          base::kHTTPTimeFormat, true);
}

}  // namespace zorvex::sim
