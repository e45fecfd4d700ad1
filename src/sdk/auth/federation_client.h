// The federation client: exchanges the instance's certificates at the authentication service
// for a security token bound to a fresh session key, and renews both lazily, under one lock,
// when the token is missing or within five minutes of its expiry.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/result.h"
#include "sdk/auth/certificate_retriever.h"
#include "sdk/auth/options.h"
#include "sdk/call/base_client.h"
#include "sdk/config/region.h"
#include "sdk/signing/configuration.h"
#include "sdk/signing/rsa_key.h"

namespace zorvex::sdk::auth {

// A token counts as expired this long before its "exp", or half its own lifetime before when
// that is shorter: a token that lives less than twice this margin would otherwise count as
// expired from the moment it arrives and be renewed at every use.
inline constexpr std::chrono::seconds kTokenBufferTime{300};

// Generates and holds the session key pair.
class inMemorySessionKeySupplier {
 public:
  explicit inMemorySessionKeySupplier(int key_size = 2048) : key_size_(key_size) {}
  // Null before the first refresh.
  std::shared_ptr<const RSAPrivateKey> PrivateKey() const;
  // PEM "PUBLIC KEY" (SubjectPublicKeyInfo), empty before the first refresh.
  std::string PublicKeyPemRaw() const;
  base::Status Refresh();

 private:
  int key_size_;
  mutable std::mutex mu_;
  std::shared_ptr<const RSAPrivateKey> private_key_;  // guarded by mu_
  std::string public_key_pem_;                        // guarded by mu_
};

// A parsed token: header and payload JSON objects; the signature is not checked.
struct jwtToken {
  std::string raw;
  nlohmann::json header;
  nlohmann::json payload;
};

// Splits at "." into three parts and decodes the first two (URL-safe base64, "=" fill added) as
// JSON objects. A payload without a numeric "exp" is refused: such a token could be neither
// renewed in time nor trusted forever. The token text never enters an error.
base::Result<jwtToken> parseJwt(std::string_view token);

class principalToken {
 public:
  // `received`: the wall-clock time the token arrived, its start when it carries no "iat".
  explicit principalToken(jwtToken jwt, base::SystemTime received = {})
      : jwt_(std::move(jwt)), received_(received) {}
  static base::Result<principalToken> Parse(std::string_view token, base::SystemTime received = {});

  // The payload member, or "no such claim".
  base::Result<nlohmann::json> GetClaim(std::string_view name) const;
  const std::string& String() const { return jwt_.raw; }
  // "exp" (whole seconds) later than now + RenewalMargin().
  bool Valid(const base::Clock& clock) const;
  // 300 s, or half the token's lifetime when shorter: "exp" - "iat" (a numeric "iat" not after
  // "exp"), else "exp" - the time it was received; never negative.
  double RenewalMargin() const;

 private:
  jwtToken jwt_;
  base::SystemTime received_;
};

// The federation request's body: each document is its PEM text with the armour lines and line
// feeds removed. Keys go out in ascending order.
std::string FederationRequestBody(std::string_view certificate, std::string_view public_key,
                                  const std::vector<std::string>& intermediates);
// A PEM document without its "-----" lines and line feeds: the base64 body.
std::string StripPEM(std::string_view pem);

class x509FederationClient final : public KeyProvider,
                                   public std::enable_shared_from_this<x509FederationClient> {
 public:
  static base::Result<std::shared_ptr<x509FederationClient>> Create(
      const Region& region, std::string tenancy_id, std::shared_ptr<X509CertificateRetriever> leaf,
      std::vector<std::shared_ptr<X509CertificateRetriever>> intermediates,
      const std::vector<DispatcherModifier>& modifiers, AuthOptions options = {});

  // Each renews first when the token is missing, expired or refused (TokenRefused).
  base::Result<nlohmann::json> GetClaim(std::string_view name);
  base::Result<std::shared_ptr<const RSAPrivateKey>> PrivateKey();
  base::Result<std::string> SecurityToken();
  // The token and the session key it binds, read together under the lock: a renewal can never
  // fall between them.
  struct Session {
    std::string token;
    std::shared_ptr<const RSAPrivateKey> key;
  };
  base::Result<Session> CurrentSession();
  // A service refused a request signed under `token`. When that is still the current token,
  // the next use renews it first, unless it was itself fetched because of a refusal and no
  // service has accepted it since: a service that refuses everything costs at most one extra
  // token request per token lifetime, while each revocation of a token that had served (a
  // second one included) is answered with a new token at once.
  void TokenRefused(std::string_view token);
  // A service accepted a request signed under `token`: when that is the current token, a later
  // refusal of it renews it early again.
  void TokenAccepted(std::string_view token);
  // A renewal that fails answers, with its failure, the callers that were waiting on the lock
  // while it ran (the two jobs start together): each renewal makes a new session key, reads the
  // certificates and sends up to three token requests, and every queued caller would otherwise
  // repeat all of it back to back against a service that is failing or slow. A caller that
  // comes after it ended starts a renewal of its own.
  //
  // The callers waiting on the lock at this moment.
  int QueuedCallers() const { return queued_.load(std::memory_order_acquire); }

  // The key provider of the authentication-service client: tenancy + "/fed-x509/" + leaf
  // fingerprint, and the leaf private key.
  base::Result<std::string> KeyID() override;
  base::Result<std::shared_ptr<const RSAPrivateKey>> PrivateRSAKey() override;

  const BaseClient& authClient() const { return auth_client_; }
  const std::string& tenancyID() const { return tenancy_id_; }

 private:
  x509FederationClient(std::string tenancy_id, std::shared_ptr<X509CertificateRetriever> leaf,
                       std::vector<std::shared_ptr<X509CertificateRetriever>> intermediates,
                       AuthOptions options);
  // Takes the lock for a caller; `arrived` is the number of renewals that had ended when it came.
  std::unique_lock<std::mutex> lockForCaller(uint64_t* arrived);
  base::Status RenewIfNeededLocked(uint64_t arrived);
  // Gives the authentication-service client's dispatcher to the renewal modifier of the options
  // (when there is one), so that its TLS trust follows a renewed realm CA bundle; a failure
  // keeps the trust it had.
  void remodifyAuthClientLocked();
  base::Status renewSecurityTokenLocked();
  base::Result<principalToken> getSecurityToken();
  // One token request through the authentication-service client; the status of an answer
  // (0: none) goes to `status_line`/`status_code`.
  base::Result<std::string> callAuthService(int* status_code, std::string* status_line);

  std::string tenancy_id_;
  inMemorySessionKeySupplier session_key_supplier_;
  std::shared_ptr<X509CertificateRetriever> leaf_;
  std::vector<std::shared_ptr<X509CertificateRetriever>> intermediates_;
  AuthOptions options_;
  BaseClient auth_client_;  // its dispatcher replaced only under mu_

  std::mutex mu_;
  std::optional<principalToken> security_token_;  // guarded by mu_
  // The current token was refused by a service and is renewed at its next use.
  bool token_refused_ = false;  // guarded by mu_
  // The current token replaced a refused one and no service has accepted it yet: a refusal of
  // it waits for its normal renewal.
  bool token_replaced_early_ = false;  // guarded by mu_
  // Renewals ended so far; changed under mu_, read by callers before they take it.
  std::atomic<uint64_t> renewals_ended_{0};
  std::atomic<int> queued_{0};
  struct FailedRenewal {
    uint64_t number;  // its place in renewals_ended_
    base::Error error;
  };
  // The last renewal, when it failed.
  std::optional<FailedRenewal> failed_renewal_;  // guarded by mu_
};

}  // namespace zorvex::sdk::auth
