// The instance metadata client: the instance document ("instance/") and the identity document
// ("identity/") of the platform's metadata service, held for 60 seconds, or read from a local
// JSON file for development runs (the metadata-config option).
//
// One lock per client spans the freshness check, the refresh and the decoding, so the heartbeat
// and upgrade jobs may share a client; callers receive a copy of the decoded record, consistent
// as of their call.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/kyv/instancemetadata/http_getter.h"
#include "base/clock.h"
#include "base/result.h"

namespace zorvex::instancemetadata {

// The metadata service's link-local address, used when the metadataIp override is empty. Fixed
// for a deployment at build time (ZORVEX_METADATA_ADDRESS).
const std::string& DefaultMetadataAddress();

// The metadata-config option: when set (not empty), every client made afterwards with default
// options reads its documents from this file instead of asking the service.
void SetMetadataConfigPath(std::string path);
std::string MetadataConfigPath();

inline constexpr std::chrono::seconds kFreshFor{60};
inline constexpr std::chrono::seconds kRequestTimeout{10};

class DesiredState {
 public:
  enum Value : int { kEnable = 0, kDisable = 1, kUnknown = 2 };
  constexpr DesiredState(Value v) : value_(v) {}  // NOLINT(google-explicit-constructor)
  constexpr explicit DesiredState(int v) : value_(v) {}
  constexpr int value() const { return value_; }
  // "Enable", "Disable", "Unknown", or "unknown state: N".
  std::string String() const;
  friend constexpr bool operator==(DesiredState a, DesiredState b) { return a.value_ == b.value_; }

 private:
  int value_;
};

struct PluginsConfig {
  std::string Name;          // "name": the plugin's display name
  std::string DesiredState;  // "desiredState": "ENABLED" or "DISABLED"
};

struct AgentConfig {
  bool MonitoringDisabled = false;
  bool ManagementDisabled = false;
  bool AllPluginsDisabled = false;
  std::vector<instancemetadata::PluginsConfig> PluginsConfig;
};

struct RegionInfo {
  std::string RealmKey;
  std::string RealmDomainComponent;
  std::string RegionKey;
  std::string RegionIdentifier;
};

struct InstanceMetadata {
  std::string AvailabilityDomain;
  std::string FaultDomain;
  std::string CompartmentID;
  std::string ID;
  std::string Image;
  std::string Region;
  std::string CanonicalRegionName;
  std::string Shape;
  std::string State;
  std::string InstancePoolID;
  std::string DedicatedVmHostId;
  std::string DisplayName;
  std::string HostName;
  std::optional<instancemetadata::AgentConfig> AgentConfig;
  std::optional<instancemetadata::RegionInfo> RegionInfo;
  std::map<std::string, std::string> FreeformTags;
  std::string KyvAdName;
};

struct IdentityMetadata {
  std::string CertPem;
  std::string IntermediatePem;
  std::string KeyPem;
  std::string CustomerCABundlePem;
  std::string IdentityCABundlePem;
  std::string InternalCABundlePem;
  std::string TransitionalCABundlePem;
};

// Decodes a JSON document into `record`, keeping what the document does not mention: a missing
// key leaves its field as it was, a map gains the document's keys, a list is replaced, null
// clears. An invalid document changes nothing; a value of the wrong type is skipped and
// reported after the rest has been decoded.
base::Status DecodeInto(const std::string& document, InstanceMetadata* record);
base::Status DecodeInto(const std::string& document, IdentityMetadata* record);

// Plugin name of the agent -> the display name that "pluginsConfig" uses for it.
const std::map<std::string, std::string>& PluginDisplayNames();

struct ClientOptions {
  // The metadata file to read instead of the service; nullopt: MetadataConfigPath() at
  // construction.
  std::optional<std::string> metadata_file;
  // Host, optionally with a port, of the service; nullopt: the metadataIp endpoint override,
  // read at each refresh. Empty means DefaultMetadataAddress().
  std::optional<std::string> metadata_ip;
  // Default: libcurl with kRequestTimeout per request.
  std::shared_ptr<HttpGetter> http;
  // Default: the real clock.
  std::shared_ptr<base::Clock> clock;
};

class BaseClient {
 public:
  BaseClient(std::string imds_endpoint, ClientOptions options);
  virtual ~BaseClient() = default;
  BaseClient(const BaseClient&) = delete;
  BaseClient& operator=(const BaseClient&) = delete;

  // The held document, refreshed when stale. After a failed refresh (or a vanished file) the
  // document held before serves and the failure is only logged; the error comes back only when
  // no document is held yet.
  base::Result<std::string> Get();

 protected:
  // Requires mu_.
  base::Result<std::string> GetLocked();
  std::mutex mu_;

 private:
  base::Status ReadFile();
  base::Status Refresh();
  // One attempt against one API version; the answer with status 200, or the attempt's error.
  base::Result<HttpResponse> Attempt(const std::string& url, bool with_authorization);

  std::string metadata_file_;
  std::optional<std::string> metadata_ip_;
  std::shared_ptr<HttpGetter> http_;
  std::shared_ptr<base::Clock> clock_;
  base::SystemTime expiry_time_;
  std::string imds_endpoint_;
  std::string metadata_;
};

// The instance document's client.
class Client final : public BaseClient {
 public:
  explicit Client(ClientOptions options = {});

  // The kept record after decoding the current document into it.
  base::Result<InstanceMetadata> Get();

  // Empty text when no record can be had.
  std::string GetId();
  std::string GetCompartmentId();
  std::string GetAvailabilityDomain();
  std::string GetShape();
  std::string GetRegion();  // "regionIdentifier" of "regionInfo"
  std::string GetRealmKey();

  DesiredState GetMonitoringState();
  DesiredState GetManagementState();
  DesiredState AreAllPluginsDisabled();
  DesiredState GetPluginState(const std::string& plugin_name);

 private:
  std::optional<InstanceMetadata> instance_metadata_;
};

// The identity document's client.
class IdentityClient final : public BaseClient {
 public:
  explicit IdentityClient(ClientOptions options = {});

  base::Result<IdentityMetadata> Get();

  // The four CA bundles of a restricted realm joined by line feeds, or empty when any of them
  // is missing.
  base::Result<std::string> GetRestrictedRealmCertificates();

 private:
  std::optional<IdentityMetadata> identity_metadata_;
};

std::shared_ptr<Client> NewClient(ClientOptions options = {});
std::shared_ptr<IdentityClient> NewIdentityClient(ClientOptions options = {});

}  // namespace zorvex::instancemetadata
