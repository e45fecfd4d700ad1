// The instance principal configuration provider: the configuration provider of every service
// client on a compute instance. At creation it finds the region and fetches the leaf
// certificate from the metadata service and reads the tenancy from it; afterwards it answers
// with a security token as key identifier and the session key as signing key, both renewed by
// its federation client.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "sdk/auth/certificate_retriever.h"
#include "sdk/auth/federation_client.h"
#include "sdk/auth/options.h"
#include "sdk/config/region.h"
#include "sdk/signing/configuration.h"

namespace zorvex::sdk::auth {

// The last line of every instance-principal error.
inline constexpr std::string_view kInstancePrincipalDocLink =
    "See https://docs.zorvex.invalid/kyv/calling-services-from-instances for more info";

// Marks an error of instance-principal authentication; its text ends with the explanation
// that this only works on a compute instance and the documentation line.
struct InstancePrincipalErrorDetail final : base::ErrorDetail {};
base::Error InstancePrincipalError(const base::Error& cause);

// The metadata service's base: the setting (KYV_METADATA_BASE_URL) when not empty, else the
// platform's default base.
std::string InstancePrincipalMetadataBase();

// The four metadata addresses, formed from one base.
struct MetadataURLs {
  std::string region;
  std::string leaf_certificate;
  std::string leaf_key;
  std::string intermediate_certificate;
  static MetadataURLs FromBase(const std::string& base);
};

class instancePrincipalKeyProvider final : public KeyProvider {
 public:
  Region region;
  std::shared_ptr<x509FederationClient> FederationClient;
  std::string TenancyID;

  base::Result<std::string> KeyID() override;
  base::Result<std::shared_ptr<const RSAPrivateKey>> PrivateRSAKey() override;
  // The session key and "ST$" + the token that binds it, from one state of the federation client.
  base::Result<SigningCredentials> Credentials() override;
};

// Creates the key provider: region, leaf certificate and key, tenancy, federation client.
base::Result<std::shared_ptr<instancePrincipalKeyProvider>> newInstancePrincipalKeyProvider(
    const std::vector<DispatcherModifier>& modifiers, const AuthOptions& options);

// Up to eight GETs of the region address, with waits of 1, 2, 4, 8, 16 s (then 30 s) plus a
// random fraction of a second between them, each ended early by the options' context.
base::Result<Region> getRegionForFederationClient(HTTPRequestDispatcher& dispatcher,
                                                  const std::string& url,
                                                  const AuthOptions& options);

class instancePrincipalConfigurationProvider final : public ConfigurationProvider,
                                                     public RefreshableConfigurationProvider {
 public:
  instancePrincipalConfigurationProvider(std::shared_ptr<instancePrincipalKeyProvider> key_provider,
                                         std::optional<sdk::Region> region)
      : key_provider_(std::move(key_provider)), region_(std::move(region)) {}

  base::Result<AuthConfig> AuthType() override;
  base::Result<std::string> KeyFingerprint() override;
  base::Result<std::string> KeyID() override;
  base::Result<std::shared_ptr<const RSAPrivateKey>> PrivateRSAKey() override;
  base::Result<SigningCredentials> Credentials() override;
  base::Result<std::string> Region() override;
  base::Result<std::string> TenancyKYVID() override;
  base::Result<std::string> UserKYVID() override;
  bool Refreshable() const override { return true; }
  void KeyRefused(std::string_view key_id) override;
  void KeyAccepted(std::string_view key_id) override;

  const std::shared_ptr<instancePrincipalKeyProvider>& keyProvider() const { return key_provider_; }

 private:
  std::shared_ptr<instancePrincipalKeyProvider> key_provider_;
  std::optional<sdk::Region> region_;
};

// `region` empty: the instance's own region. `modifier` (may be empty) is applied to every
// dispatcher the provider and its federation client create.
base::Result<std::shared_ptr<instancePrincipalConfigurationProvider>>
newInstancePrincipalConfigurationProvider(std::string_view region, DispatcherModifier modifier,
                                          AuthOptions options = {});

// A provider that came from a configuration file naming instance principals becomes an
// instance principal provider; every other provider is returned unchanged. The delegation-token
// variant is not supported in this system and is refused.
base::Result<std::shared_ptr<ConfigurationProvider>> GetGenericConfigurationProvider(
    std::shared_ptr<ConfigurationProvider> provider);

}  // namespace zorvex::sdk::auth
