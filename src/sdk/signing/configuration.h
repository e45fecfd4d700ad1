// Sources of signing identity: a KeyProvider gives the key identifier and the private key; a
// ConfigurationProvider adds tenancy, user, fingerprint, region and the authentication type.
// The instance principal provider and the federation client implement them.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "sdk/signing/rsa_key.h"

namespace zorvex::sdk {

// Precedes a security token in a key identifier ("<marker><token>"), telling the service that
// the identifier carries a token rather than tenancy/user/fingerprint.
inline constexpr std::string_view kSecurityTokenMarker = "ST$";

// A key identifier with the private key it names.
struct SigningCredentials {
  std::string KeyID;
  std::shared_ptr<const RSAPrivateKey> PrivateKey;
};

class KeyProvider {
 public:
  virtual ~KeyProvider() = default;
  virtual base::Result<std::string> KeyID() = 0;
  virtual base::Result<std::shared_ptr<const RSAPrivateKey>> PrivateRSAKey() = 0;
  // The key and its identifier as one pair: what a signature is made with. Providers whose
  // credentials renew themselves answer from one state, so that a renewal between two separate
  // questions cannot pair one session key with the next token; the default asks the two
  // questions in turn, which is enough for credentials that never change.
  virtual base::Result<SigningCredentials> Credentials() {
    auto key = PrivateRSAKey();
    if (!key.ok()) return key.error();
    auto key_id = KeyID();
    if (!key_id.ok()) return key_id.error();
    return SigningCredentials{std::move(key_id).value(), std::move(key).value()};
  }
};

// Authentication types a provider may report.
inline constexpr std::string_view kUserPrincipal = "user_principal";
inline constexpr std::string_view kInstancePrincipal = "instance_principal";
inline constexpr std::string_view kInstancePrincipalDelegationToken =
    "instance_principle_delegation_token";
inline constexpr std::string_view kUnknownAuthenticationType = "unknown_auth_type";

struct AuthConfig {
  std::string AuthType;
  bool IsFromConfigFile = false;
  std::optional<std::string> OboToken;  // on-behalf-of token, a secret
};

class ConfigurationProvider : public KeyProvider {
 public:
  virtual base::Result<AuthConfig> AuthType() = 0;
  virtual base::Result<std::string> KeyFingerprint() = 0;
  virtual base::Result<std::string> Region() = 0;
  virtual base::Result<std::string> TenancyKYVID() = 0;
  virtual base::Result<std::string> UserKYVID() = 0;
};

// Offered by providers whose credentials renew themselves (instance principals).
class RefreshableConfigurationProvider {
 public:
  virtual ~RefreshableConfigurationProvider() = default;
  virtual bool Refreshable() const = 0;
  // A service answered 401 to a request signed under `key_id`: when that is still the key in
  // use, the next signature is made with renewed credentials rather than with the same ones
  // again (a token the service revoked early would otherwise fail until it expires).
  virtual void KeyRefused(std::string_view key_id) { (void)key_id; }
  // A service answered 2xx to a request signed under `key_id`: the credentials served, so a
  // later refusal of them is a new event (a revocation), not the service refusing everything.
  virtual void KeyAccepted(std::string_view key_id) { (void)key_id; }
};

}  // namespace zorvex::sdk
