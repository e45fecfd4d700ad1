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
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "agent/common/overrides/overrides.h"
#include "agent/kyv/instancemetadata/instancemetadata.h"
#include "base/result.h"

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
  base::Result<std::string> GetObjectStorageEndpoint(instancemetadata::Client* client,
                                                     std::optional<std::string> namespace_name,
                                                     std::optional<std::string> region);
  // The host the instance-agent calls fall back to; never empty.
  std::string GetFallbackIasHost(const instancemetadata::InstanceMetadata& metadata);

 private:
  overrides::ClientEndpointOverridesConfig overridesConfig();
  std::string objectStoragePrefix();
  std::string objectStorageSuffix();

  FactoryOptions options_;
  std::mutex cache_mu_;
  std::map<std::string, std::string> endpoint_cache_;  // guarded by cache_mu_
};

// The instance document through the client; "instance metadata c is null" without one.
base::Result<instancemetadata::InstanceMetadata> GetMetadata(instancemetadata::Client* client);

// The process-wide factory behind the free functions below.
Factory& DefaultFactory();
// Hands the command line to the process-wide factory; called once at start, before any thread.
void SetCommandLineSettings(CommandLineSettings settings);

base::Result<std::string> GetServiceEndpointWithRegion(instancemetadata::Client* client,
                                                       std::string_view prefix,
                                                       std::string_view r1_endpoint,
                                                       std::string_view suffix,
                                                       std::string_view region);
base::Result<std::string> GetObjectStorageEndpoint(instancemetadata::Client* client,
                                                   std::optional<std::string> namespace_name,
                                                   std::optional<std::string> region);
std::string GetFallbackIasHost(const instancemetadata::InstanceMetadata& metadata);

}  // namespace zorvex::clients
