// A configuration provider with a fresh RSA key and a fixed region, for tests of typed clients
// whose requests a test server verifies with the key's public half. Header-only: tests that use
// it link zorvex::sdk_signing.
#pragma once

#include <memory>
#include <string>

#include "sdk/signing/configuration.h"
#include "sdk/signing/rsa_key.h"

namespace zorvex::testing {

class SigningProvider final : public sdk::ConfigurationProvider {
 public:
  explicit SigningProvider(std::string region = "us-phoenix-1",
                           std::string key_id = "ST$test-security-token")
      : region_(std::move(region)), key_id_(std::move(key_id)), key_(SharedKey()) {}

  // The public half in PEM, for the server's check.
  static std::string PublicKeyPEM() { return *SharedKey()->PublicKeyPEM(); }

  base::Result<std::string> KeyID() override { return key_id_; }
  base::Result<std::shared_ptr<const sdk::RSAPrivateKey>> PrivateRSAKey() override { return key_; }
  base::Result<sdk::AuthConfig> AuthType() override {
    return sdk::AuthConfig{std::string(sdk::kInstancePrincipal), false, std::nullopt};
  }
  base::Result<std::string> KeyFingerprint() override { return std::string("fp"); }
  base::Result<std::string> Region() override { return region_; }
  base::Result<std::string> TenancyKYVID() override { return std::string("tenancy"); }
  base::Result<std::string> UserKYVID() override { return std::string("user"); }

 private:
  static std::shared_ptr<const sdk::RSAPrivateKey> SharedKey() {
    static const std::shared_ptr<const sdk::RSAPrivateKey> key =
        *sdk::RSAPrivateKey::Generate(2048);
    return key;
  }
  std::string region_;
  std::string key_id_;
  std::shared_ptr<const sdk::RSAPrivateKey> key_;
};

}  // namespace zorvex::testing
