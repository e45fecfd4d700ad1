/*
 * Fetches and caches the instance's metadata documents and answers questions about the instance
 * from them. BaseClient reads the raw document from a configured file on every call. Without a
 * file, it fetches the document over HTTP from the metadata service, first by the v2 path with a
 * bearer header and then by the v1 path, and keeps the body until kFreshFor has passed. Client and
 * IdentityClient hold the shared mutex, get the raw text through GetLocked and decode it into a
 * record they keep between calls, so each decode builds on the earlier one. The getters turn any
 * failure into an empty text or DesiredState::kUnknown.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "agent/common/logger/logger.h"
#include "agent/common/overrides/overrides.h"
#include "agent/kyv/instancemetadata/instancemetadata.h"
#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "base/oserror.h"
#include "base/process_wide.h"
#include "base/strings.h"

#ifndef ZORVEX_METADATA_ADDRESS
#define ZORVEX_METADATA_ADDRESS "169.254.169.254"
#endif

namespace zorvex::instancemetadata {
namespace {

// The metadata configuration path the command line gave.
base::ProcessWide<base::Setting<std::string>>& ConfigPath() {
  // The setting is created on first use and shared by the whole process; SetMetadataConfigPath
  // writes it and MetadataConfigPath reads it.
  static base::ProcessWide<base::Setting<std::string>> setting(base::NewSetting<std::string>);
  return setting;
}

}  // namespace

// The static keeps the returned reference valid; the value can be replaced at build time by
// defining ZORVEX_METADATA_ADDRESS.
const std::string& DefaultMetadataAddress() {
  static const std::string address = ZORVEX_METADATA_ADDRESS;
  return address;
}

// Only clients constructed afterwards see the new path, because BaseClient copies it in its
// constructor.
void SetMetadataConfigPath(std::string path) { ConfigPath().Get()->Set(std::move(path)); }

// Gives "" when the path was never set, and BaseClient then reads the metadata over HTTP instead
// of from a file.
std::string MetadataConfigPath() { return ConfigPath().Get()->Get().value_or(""); }

std::string DesiredState::String() const {
  switch (value_) {
    case kEnable:
      return "Enable";
    case kDisable:
      return "Disable";
    case kUnknown:
      return "Unknown";
    default:
      // A value outside the three named states is printed with its number, for example 7 gives
      // "unknown state: 7".
      return base::Sprintf("unknown state: %d", value_);
  }
}

// Each missing option falls back to a default: the process-wide file path, a curl getter limited
// by kRequestTimeout and the document byte limit, and the real clock. expiry_time_ reads clock_,
// so clock_ must be declared before it in the class.
BaseClient::BaseClient(std::string imds_endpoint, ClientOptions options)
    : metadata_file_(options.metadata_file ? *options.metadata_file : MetadataConfigPath()),
      metadata_ip_(std::move(options.metadata_ip)),
      http_(options.http
                ? std::move(options.http)
                : std::make_shared<CurlHttpGetter>(CurlGetterOptions{
                      .timeout = kRequestTimeout, .maxBodyBytes = base::kDocumentLimits.maxBytes})),
      clock_(options.clock ? std::move(options.clock) : base::RealClock()),
      expiry_time_(clock_->Monotonic()),
      imds_endpoint_(std::move(imds_endpoint)) {}

// Client::Get and IdentityClient::Get take mu_ themselves and call GetLocked. Calling this Get
// from there would try to lock mu_ a second time.
base::Result<std::string> BaseClient::Get() {
  std::lock_guard lock(mu_);
  return GetLocked();
}

// The caller must hold mu_. A configured file is read again on every call. Over HTTP, a refresh
// happens only when nothing is held or the monotonic expiry has passed.
base::Result<std::string> BaseClient::GetLocked() {
  base::Status st = base::OkStatus();
  if (!metadata_file_.empty()) {
    st = ReadFile();
  } else if (metadata_.empty() || clock_->Monotonic() >= expiry_time_) {
    st = Refresh();
  }
  // A failed read or refresh is dropped while earlier content exists, and the stale content is
  // returned. For example, if the service is down after a successful fetch, callers keep the old
  // document and the error shows only in the logs.
  if (!st.ok() && metadata_.empty()) return st.error();
  return metadata_;
}

// stat runs first so that a missing file gives a path error carrying errno. On any failure
// metadata_ keeps its earlier content.
base::Status BaseClient::ReadFile() {
  struct stat st {};
  if (::stat(metadata_file_.c_str(), &st) != 0) {
    base::Error err = base::PathError("stat", metadata_file_, errno);
    logger::Printf("metadata file doesn't exist, %v", metadata_file_);
    return err;
  }
  auto content = base::ReadFile(metadata_file_, base::kDocumentLimits.maxBytes);
  if (!content.ok()) {
    logger::Printf("failed to read instance metadata from file %s", metadata_file_);
    return content.error();
  }
  metadata_ = std::move(*content);
  return base::OkStatus();
}

// Any answer other than 200 becomes a kService error. Request-building errors, which have the
// invalid-argument kind, are logged apart from transport errors. The status line is passed through
// CutText before it is logged.
base::Result<HttpResponse> BaseClient::Attempt(const std::string& url, bool with_authorization) {
  HttpHeaders headers;
  if (with_authorization) headers.emplace_back("Authorization", "Bearer Zorvex");
  auto response = http_->Get(url, headers);
  if (!response.ok()) {
    if (response.error().kind() == base::ErrorKind::kInvalidArgument) {
      logger::Printf("failed to create request for %v", url);
    } else {
      logger::Printf("failed to get response from %v, err: %v", url, response.error());
    }
    return response.error();
  }
  if (response->status_code != 200) {
    std::string text = base::Sprintf("failed to get metadata from %v , status %v", url,
                                     base::CutText(response->status));
    logger::Print(text);
    return base::Error(std::move(text), base::ErrorKind::kService);
  }
  logger::Printf("fetched metadata from %v , status %v", url, base::CutText(response->status));
  return response;
}

base::Status BaseClient::Refresh() {
  // The host comes first from the option, then from the override configuration's MetadataIp, then
  // from the default. An option that is set but empty also ends at the default.
  std::string host =
      metadata_ip_ ? *metadata_ip_ : overrides::GetClientEndpointOverridesConfig().MetadataIp;
  if (host.empty()) host = DefaultMetadataAddress();

  auto response = Attempt(base::Sprintf("http://%s/wmk/v2/%s", host, imds_endpoint_), true);
  if (!response.ok()) {
    // Any failure of version 2 (refused header, unknown path, time limit) gets one version 1 try.
    response = Attempt(base::Sprintf("http://%s/wmk/v1/%s", host, imds_endpoint_), false);
    if (!response.ok()) return response.error();
  }
  // A 200 answer whose body could not be read still fails. It leaves metadata_ and the expiry
  // unchanged, so the next Get tries again.
  if (!response->body.ok()) return response->body.error();
  metadata_ = std::move(response->body).value();
  // The expiry moves forward only after a successful fetch, so failures are retried on every call.
  expiry_time_ = clock_->Monotonic() + kFreshFor;
  return base::OkStatus();
}

Client::Client(ClientOptions options) : BaseClient("instance/", std::move(options)) {}

// The decode writes into the record kept from earlier calls. If decoding fails, the error is
// returned, but fields already written stay and later decodes build on them.
base::Result<InstanceMetadata> Client::Get() {
  std::lock_guard lock(mu_);
  auto raw = GetLocked();
  if (!raw.ok()) return raw.error();
  if (!instance_metadata_) instance_metadata_.emplace();
  base::Status decoded = DecodeInto(*raw, &*instance_metadata_);
  if (!decoded.ok()) {
    logger::Print(decoded.error().message());
    return decoded.error();
  }
  return *instance_metadata_;
}

// Any failure gives "", which a caller cannot tell apart from a field that is present but empty.
std::string Client::GetId() {
  auto md = Get();
  return md.ok() ? md->ID : std::string();
}

std::string Client::GetCompartmentId() {
  auto md = Get();
  return md.ok() ? md->CompartmentID : std::string();
}

std::string Client::GetAvailabilityDomain() {
  auto md = Get();
  return md.ok() ? md->AvailabilityDomain : std::string();
}

std::string Client::GetShape() {
  auto md = Get();
  return md.ok() ? md->Shape : std::string();
}

// When the document has no regionInfo, this gives "" just as a failure does.
std::string Client::GetRegion() {
  auto md = Get();
  return md.ok() && md->RegionInfo ? md->RegionInfo->RegionIdentifier : std::string();
}

std::string Client::GetRealmKey() {
  auto md = Get();
  return md.ok() && md->RegionInfo ? md->RegionInfo->RealmKey : std::string();
}

namespace {

// The pointer to a member chooses which flag to read. Missing metadata or a missing agentConfig
// gives kUnknown; otherwise a set flag gives kDisable and a clear one gives kEnable.
DesiredState FromDisabled(const base::Result<InstanceMetadata>& md, bool AgentConfig::*disabled) {
  if (!md.ok() || !md->AgentConfig) return DesiredState::kUnknown;
  return (*md->AgentConfig).*disabled ? DesiredState::kDisable : DesiredState::kEnable;
}

}  // namespace

DesiredState Client::GetMonitoringState() {
  return FromDisabled(Get(), &AgentConfig::MonitoringDisabled);
}

DesiredState Client::GetManagementState() {
  return FromDisabled(Get(), &AgentConfig::ManagementDisabled);
}

DesiredState Client::AreAllPluginsDisabled() {
  return FromDisabled(Get(), &AgentConfig::AllPluginsDisabled);
}

// The internal name is mapped to its display name; for example "runcommand" is looked up as "Run
// Command". An unknown name maps to "", which matches only entries with an empty Name. The first
// matching entry whose state is "ENABLED" or "DISABLED" decides the result, and matching entries
// with any other state are skipped.
DesiredState Client::GetPluginState(const std::string& plugin_name) {
  const auto& names = PluginDisplayNames();
  auto found = names.find(plugin_name);
  const std::string display_name = found == names.end() ? std::string() : found->second;
  logger::Printf("publicName %s for plugin %s", display_name, plugin_name);
  auto md = Get();
  if (!md.ok() || !md->AgentConfig) return DesiredState::kUnknown;
  for (const auto& plugin : md->AgentConfig->PluginsConfig) {
    if (plugin.Name != display_name) continue;
    if (plugin.DesiredState == "ENABLED") return DesiredState::kEnable;
    if (plugin.DesiredState == "DISABLED") return DesiredState::kDisable;
  }
  return DesiredState::kUnknown;
}

IdentityClient::IdentityClient(ClientOptions options)
    : BaseClient("identity/", std::move(options)) {}

base::Result<IdentityMetadata> IdentityClient::Get() {
  std::lock_guard lock(mu_);
  auto raw = GetLocked();
  if (!raw.ok()) return raw.error();
  if (!identity_metadata_) identity_metadata_.emplace();
  base::Status decoded = DecodeInto(*raw, &*identity_metadata_);
  if (!decoded.ok()) {
    logger::Print(decoded.error().message());
    return decoded.error();
  }
  return *identity_metadata_;
}

// Every one of the four bundles must be non-empty; if any is empty, the result is "" with an ok
// status. Otherwise they are joined in this fixed order with newlines and trimmed of surrounding
// space.
base::Result<std::string> IdentityClient::GetRestrictedRealmCertificates() {
  auto md = Get();
  if (!md.ok()) return md.error();
  const std::string* bundles[] = {&md->CustomerCABundlePem, &md->IdentityCABundlePem,
                                  &md->InternalCABundlePem, &md->TransitionalCABundlePem};
  std::string joined;
  for (const std::string* bundle : bundles) {
    if (bundle->empty()) return std::string();
    if (!joined.empty()) joined += '\n';
    joined += *bundle;
  }
  return std::string(base::TrimSpace(joined));
}

std::shared_ptr<Client> NewClient(ClientOptions options) {
  return std::make_shared<Client>(std::move(options));
}

std::shared_ptr<IdentityClient> NewIdentityClient(ClientOptions options) {
  return std::make_shared<IdentityClient>(std::move(options));
}

// The keys are the internal plugin names that GetPluginState takes, and the values are the names
// it compares with the document's pluginsConfig entries.
const std::map<std::string, std::string>& PluginDisplayNames() {
  static const std::map<std::string, std::string> names = {
      {"bastion", "Bastion"},
      {"runcommand", "Run Command"},
      {"monitoring", "Instance Monitoring"},
      {"osmanagement", "OS Management"},
      {"customlogs", "Custom Logs Monitoring"},
      {"vulnerabilityscan", "Vulnerability Scanning"},
      {"blockvolume", "Block Volume Management"},
      {"javaruntime", "Java Runtime Management"},
      {"managementagent", "Management Agent"},
      {"autopatch", "Automatic OS Patching"},
      {"fleetmanagement", "Fleet Management"},
      {"databasemanagement", "Database Management"},
      {"workloadprotection", "Workload Protection"},
      {"gpumonitoring", "GPU Monitoring"},
      {"gpurepair", "GPU Health Repair"},
      {"diskhealth", "Disk Health Monitoring"},
  };
  return names;
}

}  // namespace zorvex::instancemetadata
