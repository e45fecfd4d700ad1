// Regions, realms and endpoint templates. A region text (short code, region identifier, or a
// region the built-in tables do not know) becomes a region identifier; its realm names the
// second-level domain under which every service host of the realm lives. Unknown regions are
// looked up in the developer-tool configuration, ~/.kyv/regions-config.json, KYV_REGION_METADATA
// and, once allowed, the instance metadata service; whatever is learned serves later lookups.
//
// The tables and switches are process-wide and guarded: client set-up may resolve regions from
// several tasks at once.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/env.h"
#include "base/process_wide.h"
#include "base/result.h"
#include "sdk/core/http.h"

namespace zorvex::sdk {

class Region {
 public:
  Region() = default;
  explicit Region(std::string id) : id_(std::move(id)) {}

  const std::string& str() const { return id_; }
  std::string String() const { return id_; }
  bool empty() const { return id_.empty(); }
  bool operator==(const Region& other) const { return id_ == other.id_; }
  bool operator<(const Region& other) const { return id_ < other.id_; }

  // The region's realm, or "cannot find realm for region : <region>".
  base::Result<std::string> RealmID() const;
  // "<service>.<region>.<second-level domain>", or "<service>.<region>" for a dotted region.
  std::string Endpoint(std::string_view service) const;
  // The template filled in; empty when a dotted region cannot be formed from it.
  std::string EndpointForTemplate(std::string_view service,
                                  std::string_view endpoint_template) const;
  base::Result<std::string> EndpointForTemplateDottedRegion(
      std::string_view service, std::string_view endpoint_template,
      std::string_view endpoint_service_name) const;
  // The domain of the region's realm; KYV_DEFAULT_REALM or realm vyr1's when it is unknown.
  std::string SecondLevelDomain() const;

 private:
  std::string id_;
};

// A per-realm endpoint template of a typed client.
struct TemplateParamForPerRealmEndpoint {
  std::string Template;
  bool EndsWithDot = false;
};

// One region as the metadata sources describe it; values are lower-cased when read.
struct RegionMetadata {
  std::string RealmKey;
  std::string RealmDomainComponent;
  std::string RegionKey;
  std::string RegionIdentifier;
};

// Decodes one region metadata record from a JSON object. Missing or empty members are logged
// and make the record invalid (nullopt).
std::optional<RegionMetadata> RegionMetadataFromJSON(std::string_view json_object_text);

// The built-in data of the cloud: every realm with its second-level domain and its regions
// (short code, region identifier).
struct BuiltinRealm {
  std::string_view realm;
  std::string_view domain;
  std::vector<std::pair<std::string_view, std::string_view>> regions;
};
const std::vector<BuiltinRealm>& BuiltinRealmData();

// The instance metadata service's version 2 base: the metadata base setting when set and not
// empty, else plain HTTP to the platform's link-local address.
std::string MetadataBaseURL(const base::EnvLookup& env = base::LookupEnv);
// The metadata base setting: the value the client factory published, else the environment
// variable KYV_METADATA_BASE_URL (the operator's interface); nullopt when neither is set. The
// factory publishes through SetMetadataBaseURLSetting from job threads while other threads read
// it, so the value is guarded and the process environment is never written.
std::optional<std::string> MetadataBaseURLSetting(const base::EnvLookup& env = base::LookupEnv);
// nullopt withdraws the published value: the environment variable applies again.
void SetMetadataBaseURLSetting(std::optional<std::string> url);
inline constexpr std::string_view kDefaultMetadataBaseURL = "http://169.254.169.254/wmk/v2";

// The current user's home directory, else HOME, else USERPROFILE.
std::string HomeFolder(const base::EnvLookup& env = base::LookupEnv);

// The process-wide region state: three tables, the one-shot switches of the metadata sources
// and the developer-tool configuration (read once, on first use).
class RegionRegistry {
 public:
  struct Options {
    // Where ".kyv/regions-config.json" and ".kyv/developer-tool-configuration.json" are found.
    std::function<std::string()> home_folder;  // HomeFolder with `env` when empty
    // The environment the registry's settings are read from; the process's when empty.
    base::EnvLookup env;
    // Sends the metadata service request; MetadataServiceTransport() when null.
    std::shared_ptr<HTTPRequestDispatcher> metadata_dispatcher;
  };

  RegionRegistry();  // built-in tables, production options
  explicit RegionRegistry(Options options);

  Region StringToRegion(std::string_view text);
  base::Result<std::string> RealmID(const Region& region) const;
  std::string SecondLevelDomain(const Region& region) const;
  void EnableInstanceMetadataServiceLookup();
  bool CheckForEnabledServices(std::string_view service_name);
  // Adds a valid record unless its region is known already.
  void AddRegionMetadata(const RegionMetadata& record);

  // For inspection: the short-code and region-to-realm tables' sizes, and the switches.
  size_t ShortCodeCount() const;
  size_t RegionCount() const;
  bool InstanceMetadataLookupAllowed() const;

 private:
  struct DeveloperToolConfig {
    std::string provider;
    bool allow_only_developer_tool_regions = false;
    std::set<std::string> services;
    std::vector<RegionMetadata> regions;
  };

  void FillBuiltinLocked();
  const std::optional<DeveloperToolConfig>& DeveloperTool();
  bool RestrictedToDeveloperToolRegions();
  std::optional<Region> Lookup(std::string_view lower) const;
  Region CheckAndAddRegionMetadata(std::string_view text);
  std::optional<Region> FromMetadataFiles(std::string_view text);
  std::optional<Region> FromEnvironment(std::string_view text);
  std::optional<Region> FromInstanceMetadataService(std::string_view text);
  base::Result<std::string> FetchRegionInfo();
  std::optional<Region> AddAndMatch(const std::vector<RegionMetadata>& records,
                                    std::string_view text);

  Options options_;
  mutable std::shared_mutex mu_;
  std::map<std::string, std::string> short_to_region_;  // guarded by mu_
  std::map<std::string, std::string> region_to_realm_;  // guarded by mu_
  std::map<std::string, std::string> realm_to_domain_;  // guarded by mu_
  bool file_unchecked_ = true;                          // guarded by mu_
  bool env_unchecked_ = true;                           // guarded by mu_
  bool visit_imds_ = false;                             // guarded by mu_
  bool restricted_applied_ = false;                     // guarded by mu_

  // One lookup through the metadata sources at a time, so one-shot sources stay one-shot and
  // the metadata service is not asked twice at once.
  std::mutex lookup_mu_;

  std::once_flag developer_tool_once_;
  std::optional<DeveloperToolConfig> developer_tool_;  // written once under developer_tool_once_
  std::shared_ptr<HTTPRequestDispatcher> dispatcher_;  // guarded by lookup_mu_
};

// The process-wide registry behind the free functions and Region's operations.
base::ProcessWide<RegionRegistry>& ProcessRegionRegistry();
inline std::shared_ptr<RegionRegistry> DefaultRegionRegistry() {
  return ProcessRegionRegistry().Get();
}

Region StringToRegion(std::string_view text);
void EnableInstanceMetadataServiceLookup();
bool CheckForEnabledServices(std::string_view service_name);
// The host with every placeholder still in it ("{...}", shortest match) removed.
std::string RemoveTemplateParams(std::string_view host);

// The error a typed client gives when the developer-tool configuration disabled its service.
base::Error DisabledServiceError();

}  // namespace zorvex::sdk
