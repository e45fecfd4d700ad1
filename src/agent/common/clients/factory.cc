/*
 * Builds the agent's SDK clients. Each New*Client gets a configuration provider from providerFor,
 * and modifyClient may swap its HTTP dispatcher for one carrying extra certificates. The client is
 * then pointed at an endpoint worked out from command-line flags, endpoint overrides, the
 * instance's region and the fixed R1 endpoints. providerFor returns a file or default provider
 * when flags ask for one. Otherwise it publishes the metadata URL and auth endpoint and then
 * builds and caches the instance-principal provider. The free functions at the end forward to one
 * process-wide Factory.
 */
#include "agent/common/clients/factory.h"

#include <utility>

#include "agent/common/clients/deployment.h"
#include "agent/common/clients/realm_certs.h"
#include "agent/common/logger/logger.h"
#include "base/format.h"
#include "base/process_wide.h"
#include "base/strings.h"
#include "sdk/auth/instance_principal.h"
#include "sdk/auth/settings.h"
#include "sdk/config/config_provider.h"
#include "sdk/config/region.h"

namespace zorvex::clients {
namespace {

bool isR1(std::string_view region) { return region == kR1RegionShort || region == kR1RegionLong; }

// The domain the SDK falls back to for a region it cannot place: realm vyr1's.
std::string_view vyr1Domain() {
  // Yields an empty view when the built-in realm data has no vyr1 entry.
  for (const auto& realm : sdk::BuiltinRealmData()) {
    if (realm.realm == "vyr1") return realm.domain;
  }
  return {};
}

// The region-info record as "%#v" shows it in full: its type, then each field with its quoted
// value; an absent record is a nil reference.
struct regionInfoText {
  const std::optional<instancemetadata::RegionInfo>& info;
  std::string LiteralString() const {
    if (!info) return "(*instancemetadata.RegionInfo)(nil)";
    return base::Sprintf(
        "&instancemetadata.RegionInfo{RealmKey:%q, RealmDomainComponent:%q, RegionKey:%q, "
        "RegionIdentifier:%q}",
        info->RealmKey, info->RealmDomainComponent, info->RegionKey, info->RegionIdentifier);
  }
  std::string String() const { return LiteralString(); }
};

}  // namespace

base::Result<instancemetadata::InstanceMetadata> GetMetadata(instancemetadata::Client* client) {
  // Callers without a client fail only on paths that need metadata.
  if (client == nullptr) return base::Error("instance metadata c is null");
  return client->Get();
}

overrides::ClientEndpointOverridesConfig Factory::overridesConfig() {
  // An overrides object in the options takes precedence over the process-wide override settings,
  // and the two helpers below follow the same rule.
  if (options_.overrides != nullptr) return options_.overrides->Config();
  return overrides::GetClientEndpointOverridesConfig();
}

std::string Factory::objectStoragePrefix() {
  if (options_.overrides != nullptr) return options_.overrides->GetObjectStorageEndpointPrefix();
  return overrides::GetObjectStorageEndpointPrefix();
}

std::string Factory::objectStorageSuffix() {
  if (options_.overrides != nullptr) return options_.overrides->GetObjectStorageEndpointSuffix();
  return overrides::GetObjectStorageEndpointSuffix();
}

base::Result<std::string> Factory::GetServiceEndpointWithRegion(instancemetadata::Client* client,
                                                                std::string_view prefix,
                                                                std::string_view r1_endpoint,
                                                                std::string_view suffix,
                                                                std::string_view region) {
  // Order matters: dev mode wins over any region, an empty region is then read from metadata, and
  // R1 takes its fixed endpoint before any prefix is consulted.
  if (options_.commandLine.dev) return std::string(DevEndpoint());
  std::string r(region);
  if (r.empty()) {
    auto metadata = GetMetadata(client);
    if (!metadata.ok()) return metadata.error();
    r = metadata->CanonicalRegionName;
  }
  if (isR1(r)) {
    logger::Printf("service endpoint: %v", r1_endpoint);
    return std::string(r1_endpoint);
  }
  // The empty string is a success with no endpoint, and the client builders then leave the SDK's
  // host in place.
  if (prefix.empty()) {
    logger::Printf("overrides.serviceEndpointPrefix is not set. Using legacy endpoint.");
    return std::string();
  }
  std::string endpoint;
  if (!suffix.empty()) {
    endpoint = base::Sprintf("https://%s.%s.%s", prefix, r, suffix);
  } else {
    sdk::EnableInstanceMetadataServiceLookup();
    endpoint = sdk::StringToRegion(r).EndpointForTemplate(prefix, kPrefixedTemplate);
  }
  logger::Printf("service endpoint: %v", endpoint);
  return endpoint;
}

base::Result<std::string> Factory::getLegacyEndpoint(instancemetadata::Client* client,
                                                     std::string_view service,
                                                     std::string_view r1_endpoint) {
  auto metadata = GetMetadata(client);
  if (!metadata.ok()) return metadata.error();
  const std::string& region = metadata->CanonicalRegionName;
  std::string endpoint;
  // Outside R1, an empty service name leaves the endpoint empty, and that is still returned as
  // success.
  if (isR1(region)) {
    endpoint = std::string(r1_endpoint);
  } else if (!service.empty()) {
    sdk::EnableInstanceMetadataServiceLookup();
    endpoint = sdk::StringToRegion(region).EndpointForTemplate(service, kLegacyTemplate);
  }
  logger::Printf("Using legacy endpoint: %v", endpoint);
  return endpoint;
}

base::Result<std::string> Factory::getInstanceAgentEndpoint(instancemetadata::Client* client) {
  std::string prefix = overridesConfig().InstanceAgentEndpointPrefix;
  // An unset override falls back to the built-in prefix. No region is passed, so outside dev mode
  // the region always comes from metadata.
  if (prefix.empty()) prefix = std::string(kInstanceAgentPrefix);
  auto endpoint = GetServiceEndpointWithRegion(client, prefix, R1InstanceAgentEndpoint(), "", "");
  logger::Printf("Instance Agent endpoint: %v", endpoint.ok() ? *endpoint : std::string());
  return endpoint;
}

base::Result<std::string> Factory::GetObjectStorageEndpoint(
    instancemetadata::Client* client, const std::optional<std::string>& namespace_name,
    const std::optional<std::string>& region) {
  // The cache key is the namespace, or the placeholder when none is given, followed directly by
  // the region text.
  std::string ns = namespace_name.value_or(overrides::kNamespacePlaceholder);
  std::string key = ns + region.value_or("");
  {
    std::lock_guard lock(cache_mu_);
    auto it = endpoint_cache_.find(key);
    // Empty cached entries are ignored, so an empty result is worked out again on the next call.
    // The lock is released while forming, so two callers may both form the endpoint, and the later
    // write stays.
    if (it != endpoint_cache_.end() && !it->second.empty()) return it->second;
  }
  std::string prefix = objectStoragePrefix();
  std::string suffix = objectStorageSuffix();
  std::string endpoint;
  std::optional<base::Error> legacy_error;
  if (!prefix.empty()) {
    auto formed = GetServiceEndpointWithRegion(client, prefix, R1ObjectStorageEndpoint(), suffix,
                                               region.value_or(""));
    // A failure to form the endpoint is logged and yields an empty string, with nothing cached.
    if (!formed.ok()) {
      logger::Printf("Error forming ObjectStorage endpoint %v", formed.error());
      return std::string();
    }
    // Only the first occurrence of the namespace placeholder is replaced.
    endpoint = base::ReplaceFirst(*formed, overrides::kNamespacePlaceholder, ns);
  } else {
    auto legacy = getLegacyEndpoint(client, kObjectStorageServiceName, R1ObjectStorageEndpoint());
    if (legacy.ok()) {
      endpoint = std::move(legacy).value();
    } else {
      legacy_error = legacy.error();
    }
  }
  logger::Printf("For namespace %s objectStorage endpoint: %v", ns, endpoint);
  {
    std::lock_guard lock(cache_mu_);
    endpoint_cache_[key] = endpoint;
  }
  // A legacy failure is returned only after its empty endpoint has been cached.
  if (legacy_error) return *legacy_error;
  return endpoint;
}

std::string Factory::GetFallbackIasHost(const instancemetadata::InstanceMetadata& metadata) {
  logger::Printf("RegionInfo %#v\n", regionInfoText{metadata.RegionInfo});
  sdk::EnableInstanceMetadataServiceLookup();
  sdk::Region region = sdk::StringToRegion(metadata.CanonicalRegionName);
  std::string realm;
  bool realm_known = true;
  // A RealmID failure leaves realm empty and marks it unknown, which enables the domain correction
  // below.
  if (auto id = region.RealmID(); id.ok()) {
    realm = *id;
  } else {
    realm_known = false;
    logger::Printf("Region.getRealmID() error %v\n", id.error());
  }
  logger::Printf("Realm %v\n", realm);

  std::string prefix = overridesConfig().IaasEndpointPrefix;
  if (prefix.empty()) prefix = std::string(kIaasPrefix);
  // The default prefix uses the compute template, and any overridden prefix uses the prefixed
  // template.
  std::string host = prefix == kIaasPrefix
                         ? region.EndpointForTemplate(kIaasPrefix, kComputeTemplate)
                         : region.EndpointForTemplate(prefix, kPrefixedTemplate);
  // With the realm unknown, the host carries vyr1's domain. If metadata names a realm domain
  // component the host lacks, the first occurrence of vyr1's domain is swapped for it.
  if (!realm_known && metadata.RegionInfo) {
    const std::string& component = metadata.RegionInfo->RealmDomainComponent;
    if (!component.empty() && host.find(component) == std::string::npos) {
      host = base::ReplaceFirst(host, vyr1Domain(), component);
    }
  }
  logger::Printf("Fallback will be %v\n", host);
  return host;
}

base::Result<std::shared_ptr<sdk::ConfigurationProvider>> Factory::GetConfigurationProvider() {
  return providerFor(nullptr);
}

void Factory::SetMetadataBaseUrl() {
  std::string ip = overridesConfig().MetadataIp;
  if (ip.empty()) ip = instancemetadata::DefaultMetadataAddress();
  std::string url = base::Sprintf("http://%s/wmk/v2", ip);
  logger::Print("Setting KYV_METADATA_BASE_URL= " + url);
  sdk::auth::SetMetadataBaseUrl(url);
}

void Factory::SetAuthEndpoint(instancemetadata::Client* client) {
  SetMetadataBaseUrl();
  (void)publishAuthEndpoint(client);
}

base::Status Factory::publishAuthEndpoint(instancemetadata::Client* client) {
  // The lock is held through lookup and publishing, so concurrent publishes run one after another.
  std::lock_guard lock(auth_endpoint_mu_);
  auto config = overridesConfig();
  auto endpoint = GetServiceEndpointWithRegion(client, config.AuthEndpointPrefix, R1AuthEndpoint(),
                                               config.AuthEndpointSuffix, "");
  if (!endpoint.ok()) logger::Print(endpoint.error().message());
  // An empty endpoint is not set in the SDK yet counts as published, so providerFor will not retry
  // it; an error leaves the flag false.
  if (!endpoint.ok() || endpoint->empty()) {
    logger::Print("NOT Setting KYV_SDK_AUTH_CLIENT_REGION_URL: endpoint is empty.");
    if (!endpoint.ok()) return endpoint.error();
    auth_endpoint_published_ = true;
    return base::OkStatus();
  }
  logger::Print("Setting KYV_SDK_AUTH_CLIENT_REGION_URL= " + *endpoint);
  sdk::auth::SetAuthClientRegionUrl(*endpoint);
  auth_endpoint_published_ = true;
  return base::OkStatus();
}

base::Result<std::shared_ptr<sdk::ConfigurationProvider>> Factory::providerFor(
    instancemetadata::Client* client) {
  const auto& flags = options_.commandLine;
  // Dev mode without a config file uses the SDK default provider. A config file, in dev mode or
  // not, is read with profile DEFAULT on every call and is never cached.
  if (flags.dev && flags.kyvConfig.empty()) return sdk::DefaultConfigProvider();
  if (!flags.kyvConfig.empty()) {
    return std::shared_ptr<sdk::ConfigurationProvider>(
        sdk::ConfigurationProviderFromFileWithProfile(flags.kyvConfig, "DEFAULT", ""));
  }
  std::lock_guard lock(provider_mu_);
  // Only a successful instance-principal provider is cached. A failure is returned, and the next
  // call builds again.
  if (instance_principal_) return instance_principal_;
  sdk::EnableInstanceMetadataServiceLookup();
  SetMetadataBaseUrl();
  // With a metadata client, the auth endpoint is published unless a publish has already succeeded.
  // auth_endpoint_mu_ is taken inside provider_mu_ here and released before publishAuthEndpoint
  // takes it again.
  if (client != nullptr) {
    bool published = false;
    {
      std::lock_guard auth_lock(auth_endpoint_mu_);
      published = auth_endpoint_published_;
    }
    if (!published) {
      if (auto st = publishAuthEndpoint(client); !st.ok()) return st.error();
    }
  }
  sdk::auth::AuthOptions auth = options_.auth;
  // The renewal modifier from the options replaces the one in auth only when it is set.
  if (options_.reapplyIMDSCerts) auth.renewal_modifier = options_.reapplyIMDSCerts;
  auto provider =
      sdk::auth::newInstancePrincipalConfigurationProvider("", options_.appendIMDSCerts, auth);
  if (!provider.ok()) {
    logger::Print(provider.error().message());
    return provider.error();
  }
  instance_principal_ = *provider;
  return instance_principal_;
}

void Factory::modifyClient(instancemetadata::Client* client,
                           std::shared_ptr<sdk::HTTPRequestDispatcher>& dispatcher) {
  // Any failure leaves the dispatcher unchanged: missing metadata skips silently, and failed
  // certificate loading is only logged. R1 instances use the R1 certificate hook, and all others
  // use the IMDS hook.
  auto metadata = GetMetadata(client);
  if (!metadata.ok()) return;
  if (isR1(metadata->CanonicalRegionName)) {
    if (!options_.appendR1Certs) return;
    auto modified = options_.appendR1Certs(dispatcher);
    if (!modified.ok()) {
      logger::Print("failed to modify client for r1 cert");
      return;
    }
    dispatcher = *modified;
    return;
  }
  if (!options_.appendIMDSCerts) return;
  auto modified = options_.appendIMDSCerts(dispatcher);
  if (!modified.ok()) {
    logger::Printf("failed to load IMDS certs %v", modified.error());
    return;
  }
  dispatcher = *modified;
}

base::Result<instanceagent::HeartbeatClient> Factory::NewHeartbeatClient(
    instancemetadata::Client* client) {
  auto provider = providerFor(client);
  if (!provider.ok()) return provider.error();
  auto made = instanceagent::NewHeartbeatClientWithConfigurationProvider(*provider);
  if (!made.ok()) {
    logger::Print("Could not create heart beat client");
    return made.error();
  }
  modifyClient(client, made->HTTPClient);
  // The host is replaced only by a non-empty endpoint; an endpoint error is ignored and the SDK's
  // host stays.
  if (auto endpoint = getInstanceAgentEndpoint(client); endpoint.ok() && !endpoint->empty()) {
    made->Host = *endpoint;
  }
  return made;
}

base::Result<instanceagent::UpdateClient> Factory::NewUpdateClient(
    instancemetadata::Client* client) {
  auto provider = providerFor(client);
  if (!provider.ok()) return provider.error();
  auto made = instanceagent::NewUpdateClientWithConfigurationProvider(*provider);
  if (!made.ok()) {
    logger::Print("Could not create update agent client " + made.error().message());
    return made.error();
  }
  modifyClient(client, made->HTTPClient);
  if (auto endpoint = getInstanceAgentEndpoint(client); endpoint.ok() && !endpoint->empty()) {
    made->Host = *endpoint;
  }
  return made;
}

base::Result<sdk::objectstorage::ObjectStorageClient> Factory::NewObjectStorageClient(
    instancemetadata::Client* client) {
  auto provider = providerFor(client);
  if (!provider.ok()) return provider.error();
  auto made = sdk::objectstorage::NewObjectStorageClientWithConfigurationProvider(*provider);
  if (!made.ok()) {
    logger::Print("could not create object storage client");
    return made.error();
  }
  modifyClient(client, made->HTTPClient);
  // Unlike the instance-agent clients, an endpoint error fails client creation here; an empty
  // endpoint still keeps the SDK's host.
  auto endpoint = GetObjectStorageEndpoint(client, std::nullopt, std::nullopt);
  if (!endpoint.ok()) return endpoint.error();
  if (!endpoint->empty()) made->Host = *endpoint;
  return made;
}

namespace {

// Cancelled when the process stops: ends the waits and requests of the instance-principal path
// (metadata certificates, token renewal), so a stop never waits for them.
const std::shared_ptr<sdk::Context>& processStop() {
  // Allocated once and never deleted. The default factory's auth options hold this same context.
  static auto* stop = new base::ProcessWide<std::shared_ptr<sdk::Context>>([] {
    return std::make_shared<std::shared_ptr<sdk::Context>>(
        sdk::Context::WithCancel(sdk::Context::Background()));
  });
  return *stop->Get();
}

}  // namespace

Factory& DefaultFactory() {
  // Restricted realms trust the bundles of the process-wide realm certificate cache. The options
  // are one named object, built member by member, before the factory takes them: as a temporary
  // inside the new-expression, GCC 12 at -O3 saw a path where its destruction read a member
  // not yet built.
  static auto* factory = new base::ProcessWide<Factory>([] {
    FactoryOptions options;
    options.appendR1Certs = AppendR1Certs;
    options.appendIMDSCerts = AppendIMDSCerts;
    options.reapplyIMDSCerts = ReapplyIMDSCerts;
    options.auth.context = processStop();
    return std::make_shared<Factory>(std::move(options));
  });
  return *factory->Get();
}

// Cancels the context held in the default factory's auth options.
void StopInstancePrincipals() { processStop()->Cancel(); }

void SetCommandLineSettings(CommandLineSettings settings) {
  // Only the default factory is changed; other Factory objects keep their own settings.
  DefaultFactory().SetCommandLine(std::move(settings));
}

// This and the functions below forward to DefaultFactory, so they all share its caches and
// published auth state.
base::Result<std::string> GetServiceEndpointWithRegion(instancemetadata::Client* client,
                                                       std::string_view prefix,
                                                       std::string_view r1_endpoint,
                                                       std::string_view suffix,
                                                       std::string_view region) {
  return DefaultFactory().GetServiceEndpointWithRegion(client, prefix, r1_endpoint, suffix, region);
}

base::Result<std::string> GetObjectStorageEndpoint(instancemetadata::Client* client,
                                                   const std::optional<std::string>& namespace_name,
                                                   const std::optional<std::string>& region) {
  return DefaultFactory().GetObjectStorageEndpoint(client, namespace_name, region);
}

std::string GetFallbackIasHost(const instancemetadata::InstanceMetadata& metadata) {
  return DefaultFactory().GetFallbackIasHost(metadata);
}

base::Result<std::shared_ptr<sdk::ConfigurationProvider>> GetConfigurationProvider() {
  return DefaultFactory().GetConfigurationProvider();
}

void SetMetadataBaseUrl() { DefaultFactory().SetMetadataBaseUrl(); }

void SetAuthEndpoint(instancemetadata::Client* client) { DefaultFactory().SetAuthEndpoint(client); }

base::Result<instanceagent::HeartbeatClient> NewHeartbeatClient(instancemetadata::Client* client) {
  return DefaultFactory().NewHeartbeatClient(client);
}

base::Result<instanceagent::UpdateClient> NewUpdateClient(instancemetadata::Client* client) {
  return DefaultFactory().NewUpdateClient(client);
}

base::Result<sdk::objectstorage::ObjectStorageClient> NewObjectStorageClient(
    instancemetadata::Client* client) {
  return DefaultFactory().NewObjectStorageClient(client);
}

}  // namespace zorvex::clients
