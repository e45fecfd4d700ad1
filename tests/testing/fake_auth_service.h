// A fake of the cloud's authentication service on HTTPS, for tests of instance-principal
// authentication. It verifies each federation request on its own, with OpenSSL directly and
// never with the project's signer: the signed header list, the body hash and length, the
// signing string rebuilt from the request as received, the signature under the leaf
// certificate's public key, the key id (tenancy + "/fed-x509/" + SHA-1 of the leaf DER) and the
// chain leaf -> intermediate -> root. Only then does it issue an RS256 token whose payload binds
// the session public key of the request. Requests signed with such a token can be checked with
// VerifyTokenSignedRequest.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "testing/local_http_server.h"
#include "testing/test_pki.h"

namespace zorvex::testing {

class FakeAuthService {
 public:
  // `instance_root_pem`: the root the instance certificates must chain to. `now`: the time the
  // tokens' "exp" counts from (a fake clock's, usually).
  FakeAuthService(std::string instance_root_pem, std::function<std::chrono::seconds()> now);
  ~FakeAuthService();

  // The root of the service's TLS certificate, for the client's trust.
  std::string tls_root_pem() const;
  // The service's TLS certificate is issued anew by a new root (as when a realm's CA is
  // rotated); connections accepted from now on present it.
  void RotateTLSRoot();
  // "https://127.0.0.1:<port>"
  std::string base_url() const { return server_->base_url(); }

  // Tokens live this long from `now` (default one hour).
  void set_token_lifetime(std::chrono::seconds lifetime);
  // Replaces the payload of the tokens issued (the session key binding is not added).
  void set_payload_override(std::optional<std::string> payload_json);
  // The next requests get these statuses (with a service error body) before any check.
  void FailNext(std::vector<int> statuses);

  // Requests received, tokens issued, and why requests were refused.
  int requests() const;
  int tokens_issued() const;
  std::vector<std::string> refusals() const;
  std::string last_token() const;
  std::string last_path() const;
  // The base64 body of the session public key bound by the last token.
  std::string last_session_public_key() const;
  // The service's own token-signing key (PEM), a secret of the test.
  const std::string& signing_key_pem() const { return signing_key_pem_; }

 private:
  void Handle(const httplib::Request& req, httplib::Response& res);
  std::optional<std::string> Verify(const httplib::Request& req, std::string* session_key);
  std::string IssueToken(const std::string& session_key, const std::string& tenancy);

  std::string instance_root_pem_;
  std::function<std::chrono::seconds()> now_;
  std::unique_ptr<TestCA> tls_ca_;  // guarded by mu_ after construction
  std::string signing_key_pem_;
  std::unique_ptr<LocalHTTPServer> server_;

  mutable std::mutex mu_;
  std::chrono::seconds lifetime_{3600};
  std::optional<std::string> payload_override_;
  std::deque<int> fail_next_;
  int requests_ = 0;
  int tokens_ = 0;
  std::vector<std::string> refusals_;
  std::string last_token_;
  std::string last_path_;
  std::string last_session_key_;
};

// Checks a request signed under a security token issued by `auth`: the key id is "ST$" and a
// token, the signature (over the listed headers, rebuilt from the request as received) verifies
// under the session public key that the token's payload binds. nullopt when it holds, else why
// not.
std::optional<std::string> VerifyTokenSignedRequest(const httplib::Request& req);

// The payload JSON of a token (URL-safe base64 decoded), or empty.
std::string TokenPayload(const std::string& token);
// URL-safe base64 without fill.
std::string Base64Url(const std::string& data);

}  // namespace zorvex::testing
