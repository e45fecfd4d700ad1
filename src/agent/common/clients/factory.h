// The client factory: how requests are authenticated, where the metadata and authentication
// services are, which endpoint each service client takes (from the instance's region and realm,
// or from the endpoint overrides), and the fallback host of the instance-agent calls. Every
// decision reads the instance document through the metadata client the caller passes in.
//
// Endpoints, by service (P prefix override, S suffix override, R the instance's region, SLD
// its realm's domain):
//   authentication   dev: loopback; R1: fixed host; P+S: https://P.R.S; P: https://P.R.kyv.SLD;
//                    none: not set (the SDK forms its own)
//   instance agent   dev: loopback; R1: fixed URL; https://P.R.kyv.SLD, P defaults to
//                    "instance-agent"
//   object storage   with P: dev loopback, R1 fixed URL, https://P.R.S or https://P.R.kyv.SLD
//                    with "${namespace}" filled; without P: https://objectstorage.R.SLD
//   fallback host    https://iaas.R.SLD, or https://P.R.kyv.SLD for an iaas prefix P
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "agent/common/overrides/overrides.h"
#include "agent/kyv/instanceagent/client.h"
#include "agent/kyv/instancemetadata/instancemetadata.h"
#include "base/result.h"
#include "sdk/auth/options.h"
#include "sdk/core/http.h"
#include "sdk/objectstorage/objectstorage.h"
#include "sdk/signing/configuration.h"

namespace zorvex::clients {

inline constexpr std::string_view kPrefixedTemplate =
    "https://{serviceEndpointPrefix}.{region}.kyv.{secondLevelDomain}";
inline constexpr std::string_view kLegacyTemplate =
    "https://{serviceEndpointPrefix}.{region}.{secondLevelDomain}";
inline constexpr std::string_view kComputeTemplate = "https://iaas.{region}.{secondLevelDomain}";
inline constexpr std::string_view kInstanceAgentPrefix = "instance-agent";
inline constexpr std::string_view kIaasPrefix = "iaas";
inline constexpr std::string_view kObjectStorageServiceName = "objectstorage";

// The command-line values the factory reads.
struct CommandLineSettings {
  bool dev = false;
  std::string kyvConfig;  // empty when absent
};

struct FactoryOptions {
  CommandLineSettings commandLine;
  // The endpoint overrides; null: the process-wide ones (loaded on first use). Not owned.
  overrides::EndpointOverrides* overrides = nullptr;
  // The TLS adjustments of realms with private roots: for the R1 region, and for any other
  // (also given to the instance-principal provider for its own clients). Empty: none.
  sdk::auth::DispatcherModifier appendR1Certs;
  sdk::auth::DispatcherModifier appendIMDSCerts;
  // The realm adjustment the instance-principal provider gives its authentication client at
  // each token renewal: the same trust, without renewing the age of the realm certificate
  // cache (that age decides when the agent rebuilds its clients). Empty: none.
  sdk::auth::DispatcherModifier reapplyIMDSCerts;
  // Seams of the instance-principal provider (its stop context, clock, waits).
  sdk::auth::AuthOptions auth;
};

class Factory {
 public:
  explicit Factory(FactoryOptions options = {}) : options_(std::move(options)) {}
  Factory(const Factory&) = delete;
  Factory& operator=(const Factory&) = delete;

  const CommandLineSettings& commandLine() const { return options_.commandLine; }
  // Before the factory is used from more than one thread.
  void SetCommandLine(CommandLineSettings settings) { options_.commandLine = std::move(settings); }

  // The endpoint of a service: the development endpoint with `dev`; the R1 endpoint in the R1
  // region; else from the prefix (and suffix). Without a prefix: empty (the caller's legacy
  // endpoint applies). An empty region means the instance's.
  base::Result<std::string> GetServiceEndpointWithRegion(instancemetadata::Client* client,
                                                         std::string_view prefix,
                                                         std::string_view r1_endpoint,
                                                         std::string_view suffix,
                                                         std::string_view region);
  // The service's endpoint in the instance's region from the legacy template.
  base::Result<std::string> getLegacyEndpoint(instancemetadata::Client* client,
                                              std::string_view service,
                                              std::string_view r1_endpoint);
  base::Result<std::string> getInstanceAgentEndpoint(instancemetadata::Client* client);
  // Remembered per namespace and region; an empty answer is looked up again next time.
  base::Result<std::string> GetObjectStorageEndpoint(
      instancemetadata::Client* client, const std::optional<std::string>& namespace_name,
      const std::optional<std::string>& region);
  // The host the instance-agent calls fall back to; never empty.
  std::string GetFallbackIasHost(const instancemetadata::InstanceMetadata& metadata);

  // Development: the default configuration providers, or the kyv-config file's DEFAULT profile;
  // on an instance: the instance-principal provider. That one is made once, on first need (after
  // publishing the metadata base), and shared by every client the factory makes, also those made
  // again later: it renews its own token and session key, so the clients sign with one session
  // key and the authentication service issues one token per renewal, not one per client. A
  // creation that fails is not kept; the next call tries again.
  base::Result<std::shared_ptr<sdk::ConfigurationProvider>> GetConfigurationProvider();
  // Publishes "http://<metadataIp or the link-local address>/wmk/v2" as the metadata base.
  void SetMetadataBaseUrl();
  // Publishes the metadata base, and the authentication service's address when one results.
  // A failed metadata read leaves the address unpublished: the next client made through the
  // factory tries again before it makes the instance-principal provider, whose token requests
  // go to the address published at its creation for its whole life.
  void SetAuthEndpoint(instancemetadata::Client* client);

  // Service clients with the provider, adjusted TLS trust and the resolved endpoint as host.
  base::Result<instanceagent::HeartbeatClient> NewHeartbeatClient(instancemetadata::Client* client);
  base::Result<instanceagent::UpdateClient> NewUpdateClient(instancemetadata::Client* client);
  // An error resolving the endpoint fails the call (the client would keep the provider's
  // region host).
  base::Result<sdk::objectstorage::ObjectStorageClient> NewObjectStorageClient(
      instancemetadata::Client* client);

 private:
  // Publishes the authentication address (not the metadata base); an error when the instance
  // document could not be read.
  base::Status publishAuthEndpoint(instancemetadata::Client* client);
  // GetConfigurationProvider; given the metadata client of a client about to be made, the
  // instance-principal provider is made only once the authentication address is published.
  base::Result<std::shared_ptr<sdk::ConfigurationProvider>> providerFor(
      instancemetadata::Client* client);
  overrides::ClientEndpointOverridesConfig overridesConfig();
  std::string objectStoragePrefix();
  std::string objectStorageSuffix();
  // Adjusts the TLS trust of a new client's dispatcher for its realm; failures are only logged.
  void modifyClient(instancemetadata::Client* client,
                    std::shared_ptr<sdk::HTTPRequestDispatcher>& dispatcher);

  FactoryOptions options_;
  // Held while the instance-principal provider is made, so that jobs asking at once share one.
  std::mutex provider_mu_;
  std::shared_ptr<sdk::ConfigurationProvider> instance_principal_;  // guarded by provider_mu_
  std::mutex auth_endpoint_mu_;
  bool auth_endpoint_published_ = false;  // guarded by auth_endpoint_mu_
  std::mutex cache_mu_;
  std::map<std::string, std::string> endpoint_cache_;  // guarded by cache_mu_
};

// The instance document through the client; "instance metadata c is null" without one.
base::Result<instancemetadata::InstanceMetadata> GetMetadata(instancemetadata::Client* client);

// The process-wide factory behind the free functions below.
Factory& DefaultFactory();
// Hands the command line to the process-wide factory; called once at start, before any thread.
void SetCommandLineSettings(CommandLineSettings settings);
// The process is stopping: ends every wait and request of the process-wide factory's
// instance-principal providers at once.
void StopInstancePrincipals();

base::Result<std::string> GetServiceEndpointWithRegion(instancemetadata::Client* client,
                                                       std::string_view prefix,
                                                       std::string_view r1_endpoint,
                                                       std::string_view suffix,
                                                       std::string_view region);
base::Result<std::string> GetObjectStorageEndpoint(instancemetadata::Client* client,
                                                   const std::optional<std::string>& namespace_name,
                                                   const std::optional<std::string>& region);
std::string GetFallbackIasHost(const instancemetadata::InstanceMetadata& metadata);
base::Result<std::shared_ptr<sdk::ConfigurationProvider>> GetConfigurationProvider();
void SetMetadataBaseUrl();
void SetAuthEndpoint(instancemetadata::Client* client);
base::Result<instanceagent::HeartbeatClient> NewHeartbeatClient(instancemetadata::Client* client);
base::Result<instanceagent::UpdateClient> NewUpdateClient(instancemetadata::Client* client);
base::Result<sdk::objectstorage::ObjectStorageClient> NewObjectStorageClient(
    instancemetadata::Client* client);

}  // namespace zorvex::clients
