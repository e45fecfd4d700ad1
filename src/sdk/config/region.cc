/*
 * Resolves region names to realms and second-level domains through a registry that starts from
 * built-in realm data and, on a miss, learns records from the developer-tool configuration,
 * ~/.kyv/regions-config.json, the KYV_REGION_METADATA variable and, once enabled, the instance
 * metadata service. StringToRegion tries a plain lookup first and only then calls
 * CheckAndAddRegionMetadata, which asks those sources in that order while holding lookup_mu_. The
 * three maps and the once-only flags are guarded by mu_: readers take shared locks and writers
 * unique ones. Free functions and Region methods go through DefaultRegionRegistry, so they all
 * share one process-wide registry, which is also used to build service endpoints.
 */
#include "sdk/config/region.h"

#include <pwd.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/env.h"
#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "sdk/core/context.h"
#include "sdk/core/log.h"
#include "sdk/transport/curl_dispatcher.h"
#include "sdk/transport/transport.h"

namespace zorvex::sdk {
namespace {

using json = nlohmann::json;

// Realm whose domain SecondLevelDomain falls back to when a region's realm is unknown and
// KYV_DEFAULT_REALM is unset.
constexpr std::string_view kDefaultRealm = "vyr1";
constexpr std::string_view kRegionsConfigFile = "regions-config.json";
constexpr std::string_view kDeveloperToolConfigFile = "developer-tool-configuration.json";
constexpr std::string_view kKyvFolder = ".kyv";
// Deadline of the single regionInfo request made by FetchRegionInfo.
constexpr auto kMetadataTimeout = std::chrono::seconds(10);

// The placeholder `{}` of the metadata validation messages is filled with the member's name.
std::string FillBraces(std::string_view text, std::string_view value) {
  std::string out(text);
  // Only the first "{}" is filled: FillBraces("a {} b {}", "x") gives "a x b {}".
  if (auto pos = out.find("{}"); pos != std::string::npos) out.replace(pos, 2, value);
  return out;
}

// A record needs all four members as non-empty strings; the first one that is missing, not a
// string or empty ends the parse with std::nullopt and one debug line naming it.
std::optional<RegionMetadata> RecordFromJSON(const json& j) {
  static constexpr std::string_view kMembers[] = {"realmKey", "realmDomainComponent", "regionKey",
                                                  "regionIdentifier"};
  std::string values[4];
  // values[] follows kMembers order, which is the order of RegionMetadata's fields below.
  for (size_t i = 0; i < 4; i++) {
    const std::string name(kMembers[i]);
    if (!j.is_object() || !j.contains(name) || !j[name].is_string()) {
      Debugln(
          FillBraces("Region metadata schema {} is not provided, please update the content", name));
      return std::nullopt;
    }
    // Values are lower-cased before the empty check, so every stored key and identifier is
    // lower-case; that is what lets Lookup work on lower-cased text.
    values[i] = base::ToLower(j[name].get<std::string>());
    if (values[i].empty()) {
      Debugln(FillBraces("Region metadata schema {} is provided,but content is empty.", name));
      return std::nullopt;
    }
  }
  return RegionMetadata{values[0], values[1], values[2], values[3]};
}

bool Matches(const RegionMetadata& record, std::string_view text) {
  // Records are stored lower-cased; a text in another case names the same region.
  return base::EqualFold(record.RegionKey, text) || base::EqualFold(record.RegionIdentifier, text);
}

// Lower-case with every character that is not a letter, digit or underscore removed.
std::string ServiceKey(std::string_view name) {
  // For example, "Object-Storage v2" becomes "objectstoragev2".
  std::string out;
  for (unsigned char c : name) {
    if (std::isalnum(c) || c == '_') out.push_back(static_cast<char>(std::tolower(c)));
  }
  return out;
}

}  // namespace

std::optional<RegionMetadata> RegionMetadataFromJSON(std::string_view json_object_text) {
  json j = base::ParseJSONOrDiscarded(json_object_text);
  // Text that does not parse and text that parses but lacks a valid member both give std::nullopt.
  if (j.is_discarded()) return std::nullopt;
  return RecordFromJSON(j);
}

namespace {

// The metadata base the client factory published.
base::ProcessWide<base::Setting<std::string>>& publishedMetadataBase() {
  // Holds the value passed to SetMetadataBaseURLSetting for the whole process.
  static base::ProcessWide<base::Setting<std::string>> setting(base::NewSetting<std::string>);
  return setting;
}

}  // namespace

std::optional<std::string> MetadataBaseURLSetting(const base::EnvLookup& env) {
  // A published value, even an empty one, takes precedence over KYV_METADATA_BASE_URL.
  if (auto published = publishedMetadataBase().Get()->Get()) return published;
  return env("KYV_METADATA_BASE_URL");
}

void SetMetadataBaseURLSetting(std::optional<std::string> url) {
  // Passing std::nullopt clears the published value, so the environment variable is read again.
  publishedMetadataBase().Get()->Set(std::move(url));
}

std::string MetadataBaseURL(const base::EnvLookup& env) {
  auto v = MetadataBaseURLSetting(env);
  // An unset or empty setting yields kDefaultMetadataBaseURL.
  if (v && !v->empty()) return *v;
  return std::string(kDefaultMetadataBaseURL);
}

std::string HomeFolder(const base::EnvLookup& env) {
  // sysconf may return -1 when there is no limit; a 16384-byte buffer is used then.
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw;
  struct passwd* result = nullptr;
  // The password database entry wins; only a failed or empty lookup falls back to HOME, then
  // USERPROFILE, then "".
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result != nullptr &&
      result->pw_dir != nullptr && result->pw_dir[0] != '\0') {
    return result->pw_dir;
  }
  if (auto home = env("HOME"); home && !home->empty()) return *home;
  return env("USERPROFILE").value_or("");
}

// Drops every "{...}" span and keeps an unmatched "{": "{dualstack}svc.{region}.x" becomes
// "svc..x".
std::string RemoveTemplateParams(std::string_view host) {
  std::string out;
  size_t i = 0;
  while (i < host.size()) {
    if (host[i] == '{') {
      size_t close = host.find('}', i + 1);
      if (close != std::string_view::npos) {
        i = close + 1;
        continue;
      }
    }
    out.push_back(host[i++]);
  }
  return out;
}

base::Error DisabledServiceError() {
  return base::Error(
      "the Developer Tool configuration disabled this service, this behavior is controlled by "
      "KyvSdkEnabledServicesMap variables. Please check if your local "
      "developer-tool-configuration.json file configured the service you're targeting or "
      "contact the cloud provider on the availability of this service",
      base::ErrorKind::kInvalidArgument);
}

// ---- RegionRegistry ----

RegionRegistry::RegionRegistry() : RegionRegistry(Options{}) {}

RegionRegistry::RegionRegistry(Options options) : options_(std::move(options)) {
  // env is defaulted first because the home_folder lambda captures env by value.
  if (!options_.env) options_.env = base::LookupEnv;
  if (!options_.home_folder)
    options_.home_folder = [env = options_.env] { return HomeFolder(env); };
  // May stay null; FetchRegionInfo then creates a transport on first use.
  dispatcher_ = options_.metadata_dispatcher;
  // FillBuiltinLocked expects mu_ to be held, so the lock is taken even though no other thread can
  // see the object yet.
  std::unique_lock lock(mu_);
  FillBuiltinLocked();
}

// A short code or region listed under more than one realm ends up with the last realm's entry.
void RegionRegistry::FillBuiltinLocked() {
  for (const auto& realm : BuiltinRealmData()) {
    realm_to_domain_[std::string(realm.realm)] = std::string(realm.domain);
    for (const auto& [code, region] : realm.regions) {
      short_to_region_[std::string(code)] = std::string(region);
      region_to_realm_[std::string(region)] = std::string(realm.realm);
    }
  }
}

size_t RegionRegistry::ShortCodeCount() const {
  std::shared_lock lock(mu_);
  return short_to_region_.size();
}

size_t RegionRegistry::RegionCount() const {
  std::shared_lock lock(mu_);
  return region_to_realm_.size();
}

bool RegionRegistry::InstanceMetadataLookupAllowed() const {
  std::shared_lock lock(mu_);
  return visit_imds_;
}

void RegionRegistry::EnableInstanceMetadataServiceLookup() {
  Debugf("Set visitIMDS 'true' to enable IMDS Lookup.");
  std::unique_lock lock(mu_);
  visit_imds_ = true;
}

void RegionRegistry::AddRegionMetadata(const RegionMetadata& record) {
  std::unique_lock lock(mu_);
  // Duplicates are judged by RegionIdentifier only, so a known region keeps its existing short
  // code and realm.
  if (region_to_realm_.count(record.RegionIdentifier) != 0) {
    Debugln(FillBraces("Region {} has already been added, no need to add again.",
                       record.RegionIdentifier));
    return;
  }
  short_to_region_[record.RegionKey] = record.RegionIdentifier;
  // A known realm key gets the record's domain even if it already had a different one.
  realm_to_domain_[record.RealmKey] = record.RealmDomainComponent;
  region_to_realm_[record.RegionIdentifier] = record.RealmKey;
}

const std::optional<RegionRegistry::DeveloperToolConfig>& RegionRegistry::DeveloperTool() {
  // Runs once per registry; a missing or unparsable file leaves developer_tool_ empty for the
  // registry's lifetime, and the returned reference is never changed afterwards.
  std::call_once(developer_tool_once_, [this] {
    std::string path = options_.env("KYV_DEVELOPER_TOOL_CONFIGURATION_FILE_PATH").value_or("");
    if (path.empty()) {
      path = base::JoinPath({options_.home_folder(), kKyvFolder, kDeveloperToolConfigFile});
    }
    auto content = base::ReadFile(path, base::kDocumentLimits.maxBytes);
    if (!content.ok()) {
      Debugf("No Developer Tool Config File provided.");
      return;
    }
    json j = base::ParseJSONOrDiscarded(*content);
    if (j.is_discarded() || !j.is_object()) {
      Debugf("Can't unmarshal the Developer Tool Config File %s", path);
      return;
    }
    // Members of the wrong type are ignored and keep their defaults: no provider, no restriction,
    // no services, no regions.
    DeveloperToolConfig cfg;
    if (auto it = j.find("provider"); it != j.end() && it->is_string()) {
      cfg.provider = it->get<std::string>();
    }
    if (auto it = j.find("allowOnlyDeveloperToolConfigurationRegions");
        it != j.end() && it->is_boolean()) {
      cfg.allow_only_developer_tool_regions = it->get<bool>();
    }
    if (auto it = j.find("services"); it != j.end() && it->is_array()) {
      for (const auto& s : *it) {
        if (!s.is_string()) continue;
        // Names are normalized with ServiceKey and empty results dropped; CheckForEnabledServices
        // only lower-cases the name it is asked about.
        std::string key = ServiceKey(s.get<std::string>());
        if (!key.empty()) cfg.services.insert(key);
      }
    }
    if (auto it = j.find("regions"); it != j.end() && it->is_array()) {
      for (const auto& r : *it) {
        // Invalid region records are skipped one by one; the rest are kept.
        if (auto record = RecordFromJSON(r)) cfg.regions.push_back(*record);
      }
    }
    developer_tool_ = std::move(cfg);
  });
  return developer_tool_;
}

bool RegionRegistry::CheckForEnabledServices(std::string_view service_name) {
  const auto& cfg = DeveloperTool();
  // Without a configuration, or with an empty service list, every service counts as enabled.
  if (!cfg || cfg->services.empty()) return true;
  return cfg->services.count(base::ToLower(service_name)) != 0;
}

bool RegionRegistry::RestrictedToDeveloperToolRegions() {
  const auto& cfg = DeveloperTool();
  if (!cfg) return false;
  bool restrict = cfg->allow_only_developer_tool_regions;
  if (auto v = options_.env("KYV_ALLOW_ONLY_DEVELOPER_TOOL_CONFIGURATION_REGIONS")) {
    // When set, the variable overrides the file; any value other than exactly "true", "TRUE"
    // included, turns the restriction off.
    restrict = *v == "true";
  }
  if (!restrict) return false;
  std::unique_lock lock(mu_);
  // The first call that finds the restriction in force replaces all maps with the configured
  // regions, even an empty list; built-in and learned regions are gone for good after that.
  if (!restricted_applied_) {
    short_to_region_.clear();
    region_to_realm_.clear();
    realm_to_domain_.clear();
    for (const auto& r : cfg->regions) {
      short_to_region_[r.RegionKey] = r.RegionIdentifier;
      realm_to_domain_[r.RealmKey] = r.RealmDomainComponent;
      region_to_realm_[r.RegionIdentifier] = r.RealmKey;
    }
    restricted_applied_ = true;
  }
  return true;
}

// Expects lower-cased text; a short code is tried first, then a full region identifier.
std::optional<Region> RegionRegistry::Lookup(std::string_view lower) const {
  std::shared_lock lock(mu_);
  if (auto it = short_to_region_.find(std::string(lower)); it != short_to_region_.end()) {
    return Region(it->second);
  }
  if (region_to_realm_.count(std::string(lower)) != 0) return Region(std::string(lower));
  return std::nullopt;
}

Region RegionRegistry::StringToRegion(std::string_view text) {
  std::string lower = base::ToLower(text);
  if (RestrictedToDeveloperToolRegions()) {
    // In restricted mode an unknown region is only logged: it is still returned, lower-cased, and
    // no metadata source is asked.
    if (!Lookup(lower)) {
      const auto& cfg = DeveloperTool();
      Logf(
          "Region %s is not one of the regions of the Developer Tool configuration of %s, "
          "only those regions are allowed",
          text, cfg ? cfg->provider : std::string());
    }
    return Region(lower);
  }
  if (auto r = Lookup(lower)) return *r;
  Debugf(
      "region named: %s, is not recognized from hard-coded region list, will check Region "
      "metadata info",
      text);
  // The original text is passed on, so the final fallback keeps its case.
  return CheckAndAddRegionMetadata(text);
}

Region RegionRegistry::CheckAndAddRegionMetadata(std::string_view text) {
  std::lock_guard<std::mutex> lookup(lookup_mu_);
  // Another task may have learned the region while this one waited.
  if (auto r = Lookup(base::ToLower(text))) return *r;
  // Files first, then the environment, then the instance metadata service; with no match the text
  // is returned unchanged as the region.
  if (auto r = FromMetadataFiles(text)) return *r;
  if (auto r = FromEnvironment(text)) return *r;
  if (auto r = FromInstanceMetadataService(text)) return *r;
  return Region(std::string(text));
}

std::optional<Region> RegionRegistry::AddAndMatch(const std::vector<RegionMetadata>& records,
                                                  std::string_view text) {
  std::optional<Region> match;
  // Every record is added, even after a match; the first record whose key or identifier matches
  // supplies the result.
  for (const auto& record : records) {
    AddRegionMetadata(record);
    if (!match && Matches(record, text)) match = Region(record.RegionIdentifier);
  }
  return match;
}

std::optional<Region> RegionRegistry::FromMetadataFiles(std::string_view text) {
  {
    std::unique_lock lock(mu_);
    // The flag is cleared before reading, so a failed or unmatched read is never retried for this
    // registry.
    if (!file_unchecked_) {
      Debugf("metadata region config file had already been checked, no need to check again.");
      return std::nullopt;
    }
    file_unchecked_ = false;
  }
  if (const auto& cfg = DeveloperTool()) {
    // A match among the developer-tool regions returns before regions-config.json is read, and
    // since the flag is already cleared, that file is then never read.
    if (auto r = AddAndMatch(cfg->regions, text)) return r;
  }
  std::string path = base::JoinPath({options_.home_folder(), kKyvFolder, kRegionsConfigFile});
  auto content = base::ReadFile(path, base::kDocumentLimits.maxBytes);
  if (!content.ok()) {
    Debugf("Region metadata config file %s is not available: %v", path, content.error());
    return std::nullopt;
  }
  json j = base::ParseJSONOrDiscarded(*content);
  // The file must hold a JSON array; each element that is a valid record is added.
  if (j.is_discarded() || !j.is_array()) {
    Debugf("Can't unmarshal the region metadata config file %s, it must hold a JSON list", path);
    return std::nullopt;
  }
  std::vector<RegionMetadata> records;
  for (const auto& item : j) {
    if (auto record = RecordFromJSON(item)) records.push_back(*record);
  }
  return AddAndMatch(records, text);
}

std::optional<Region> RegionRegistry::FromEnvironment(std::string_view text) {
  {
    std::unique_lock lock(mu_);
    // Like the file source, the variable is consulted at most once per registry.
    if (!env_unchecked_) return std::nullopt;
    env_unchecked_ = false;
  }
  auto value = options_.env("KYV_REGION_METADATA");
  if (!value) {
    Debugf("The Region Metadata Schema wasn't set in env variable - KYV_REGION_METADATA.");
    return std::nullopt;
  }
  // The variable holds a single record as one JSON object.
  json j = base::ParseJSONOrDiscarded(*value);
  if (j.is_discarded()) {
    Debugf("Can't unmarshal env var, the error info is %v",
           base::Error("the value is not valid JSON"));
    return std::nullopt;
  }
  auto record = RecordFromJSON(j);
  if (!record) return std::nullopt;
  return AddAndMatch({*record}, text);
}

base::Result<std::string> RegionRegistry::FetchRegionInfo() {
  // The base comes from MetadataBaseURL, so a published setting beats KYV_METADATA_BASE_URL, and
  // both beat the default.
  const std::string url = MetadataBaseURL(options_.env) + "/instance/regionInfo";
  if (!dispatcher_) {
    auto created = MetadataServiceTransport();
    if (!created.ok()) {
      return base::Errorf("failed to call instance metadata service. Error: %v", created.error());
    }
    dispatcher_ = *created;
  }
  auto parsed = URL::Parse(url);
  if (!parsed.ok()) {
    return base::Errorf("failed to call instance metadata service. Error: %v", parsed.error());
  }
  Request request;
  request.method = "GET";
  request.url = *parsed;
  request.header.Set("Authorization", "Bearer Zorvex");
  request.context = Context::WithTimeout(Context::Background(), kMetadataTimeout);
  auto sent = dispatcher_->Do(request);
  if (!sent.ok()) {
    return base::Errorf("failed to call instance metadata service. Error: %v", sent.error());
  }
  std::shared_ptr<Response> response = *sent;
  // The body is read, up to kMaxAnswerBytes, before the status check so that a failure message can
  // quote it; it is closed either way.
  base::Result<std::string> body =
      response->body ? ReadAll(*response->body, kMaxAnswerBytes) : std::string();
  if (response->body) (void)response->body->Close();
  if (!body.ok()) {
    return base::Errorf("failed to get region information from response body. Error: %v",
                        body.error());
  }
  // Any status other than 200 is an error carrying the trimmed status and body.
  if (response->status_code != 200) {
    return base::Errorf("HTTP Get failed: URL: %s, Status: %s, Message: %s", url,
                        base::CutText(response->status), base::CutText(*body));
  }
  return std::move(*body);
}

std::optional<Region> RegionRegistry::FromInstanceMetadataService(std::string_view text) {
  if (!InstanceMetadataLookupAllowed()) return std::nullopt;
  auto body = FetchRegionInfo();
  if (!body.ok()) {
    Debugf("Failed to get instance metadata. Error: %v", body.error());
    return std::nullopt;
  }
  {
    std::unique_lock lock(mu_);
    // Cleared only after a successful fetch: failed requests are retried on later misses, while
    // after one answer, valid or not, the service is not asked again.
    visit_imds_ = false;
  }
  json j = base::ParseJSONOrDiscarded(*body);
  std::optional<base::Error> decode_error;
  if (j.is_discarded()) {
    decode_error = base::Error("the answer is not valid JSON");
  } else if (!j.is_object()) {
    decode_error = base::Error("the answer is not a JSON object");
  } else {
    // Every member of the answer must be a string; the first one that is not aborts the decode.
    for (const auto& [key, value] : j.items()) {
      if (!value.is_string()) {
        decode_error = base::Errorf("member %q is not a text", key);
        break;
      }
    }
  }
  if (decode_error) {
    Debugf("Failed to unmarshal the response content: %v \nError: %v", *body, *decode_error);
    return std::nullopt;
  }
  auto record = RecordFromJSON(j);
  if (!record) {
    Debugf("Region information is not valid.");
    return std::nullopt;
  }
  return AddAndMatch({*record}, text);
}

base::Result<std::string> RegionRegistry::RealmID(const Region& region) const {
  std::shared_lock lock(mu_);
  auto it = region_to_realm_.find(region.str());
  if (it == region_to_realm_.end()) {
    // An unknown region gives a kNotFound error.
    return base::Errorf("cannot find realm for region : %s", region.str())
        .WithKind(base::ErrorKind::kNotFound);
  }
  return it->second;
}

std::string RegionRegistry::SecondLevelDomain(const Region& region) const {
  {
    std::shared_lock lock(mu_);
    if (auto realm = region_to_realm_.find(region.str()); realm != region_to_realm_.end()) {
      if (auto domain = realm_to_domain_.find(realm->second); domain != realm_to_domain_.end()) {
        return domain->second;
      }
    }
  }
  // KYV_DEFAULT_REALM's value is returned as the domain itself, without a realm lookup.
  if (auto v = options_.env("KYV_DEFAULT_REALM")) return *v;
  Debugf("cannot find realm for region : %s, return default realm value.", region.str());
  std::shared_lock lock(mu_);
  if (auto domain = realm_to_domain_.find(std::string(kDefaultRealm));
      domain != realm_to_domain_.end()) {
    return domain->second;
  }
  // Restricted to developer-tool regions without realm vyr1: the built-in domain still holds.
  return std::string(BuiltinRealmData().front().domain);
}

// ---- process-wide registry and Region ----

base::ProcessWide<RegionRegistry>& ProcessRegionRegistry() {
  // Created on first use and shared by every caller below.
  static base::ProcessWide<RegionRegistry> registry(
      [] { return std::make_shared<RegionRegistry>(); });
  return registry;
}

Region StringToRegion(std::string_view text) {
  return DefaultRegionRegistry()->StringToRegion(text);
}

void EnableInstanceMetadataServiceLookup() {
  DefaultRegionRegistry()->EnableInstanceMetadataServiceLookup();
}

bool CheckForEnabledServices(std::string_view service_name) {
  return DefaultRegionRegistry()->CheckForEnabledServices(service_name);
}

base::Result<std::string> Region::RealmID() const {
  return DefaultRegionRegistry()->RealmID(*this);
}

std::string Region::SecondLevelDomain() const {
  return DefaultRegionRegistry()->SecondLevelDomain(*this);
}

std::string Region::Endpoint(std::string_view service) const {
  // A dotted id is taken as a complete domain: service "iaas" with region "ab.cd.example" gives
  // "iaas.ab.cd.example", while "us-x-1" gives "iaas.us-x-1." followed by the registry's domain.
  if (id_.find('.') != std::string::npos) return std::string(service) + "." + id_;
  return std::string(service) + "." + id_ + "." + SecondLevelDomain();
}

std::string Region::EndpointForTemplate(std::string_view service,
                                        std::string_view endpoint_template) const {
  // Dotted ids go to EndpointForTemplateDottedRegion without a service name; its error is logged
  // and an empty string returned.
  if (id_.find('.') != std::string::npos) {
    auto endpoint = EndpointForTemplateDottedRegion(service, endpoint_template, "");
    if (!endpoint.ok()) {
      Debugf("%v", endpoint.error());
      return "";
    }
    return *endpoint;
  }
  if (endpoint_template.empty()) return Endpoint(service);
  std::string out(endpoint_template);
  auto replace_first = [&out](std::string_view placeholder, const std::string& value) {
    // Only the first occurrence of each placeholder is replaced.
    if (auto pos = out.find(placeholder); pos != std::string::npos) {
      out.replace(pos, placeholder.size(), value);
    }
  };
  replace_first("{serviceEndpointPrefix}", std::string(service));
  replace_first("{region}", id_);
  // The domain is looked up only when the template asks for it, which avoids a registry access
  // otherwise.
  if (out.find("{secondLevelDomain}") != std::string::npos) {
    replace_first("{secondLevelDomain}", SecondLevelDomain());
  }
  return out;
}

base::Result<std::string> Region::EndpointForTemplateDottedRegion(
    std::string_view service, std::string_view endpoint_template,
    std::string_view endpoint_service_name) const {
  // An undotted id goes back to EndpointForTemplate; the two call each other only for opposite
  // kinds of id, so they cannot loop.
  if (id_.find('.') == std::string::npos) return EndpointForTemplate(service, endpoint_template);
  // An explicit endpoint service name wins over the template.
  if (!endpoint_service_name.empty()) {
    std::string endpoint = "https://" + std::string(endpoint_service_name) + "." + id_;
    Debugf("Constructing endpoint from service name %s and region %s. Endpoint: %s",
           endpoint_service_name, id_, endpoint);
    return endpoint;
  }
  if (!endpoint_template.empty()) {
    auto parts = base::Split(endpoint_template, "//");
    if (parts.size() < 2) {
      return base::Error(
          "invalid serviceEndpointTemplates. ServiceEndpointTemplate should start with https://",
          base::ErrorKind::kInvalidArgument);
    }
    auto labels = base::Split(parts[1], ".");
    if (labels.size() < 2) {
      return base::Error("Endpoint service name not present in endpoint template",
                         base::ErrorKind::kInvalidArgument);
    }
    std::string endpoint = "https://" + labels[0] + "." + id_;
    Debugf("Constructing endpoint from service endpoint template %s and region %s. Endpoint: %s",
           endpoint_template, id_, endpoint);
    return endpoint;
  }
  return base::Error(
      "EndpointForTemplateDottedRegion function requires endpointServiceName or "
      "serviceEndpointTemplate, no endpointServiceName or serviceEndpointTemplate provided",
      base::ErrorKind::kInvalidArgument);
}

}  // namespace zorvex::sdk
