// Client endpoint overrides: the optional client-endpoint-overrides.yml, with which an operator
// replaces parts of the endpoints the updater would otherwise form from region and realm, or
// the metadata service's address. Loaded once per process and only read afterwards, except that
// an object-storage prefix without the "${namespace}" placeholder is dropped with its suffix the
// first time it is asked for.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/common/configutil/configutil.h"
#include "base/result.h"

namespace zorvex::overrides {

inline constexpr char kOverridesFileName[] = "client-endpoint-overrides.yml";
inline constexpr char kNamespacePlaceholder[] = "${namespace}";

struct ClientEndpointOverridesConfig {
  std::string BmStatsEndpointPrefix;
  std::string TelemetryEndpointPrefix;
  std::string InstanceAgentEndpointPrefix;
  std::string IaasEndpointPrefix;
  std::string ObjectStorageEndpointPrefix;
  std::string ObjectStorageEndpointSuffix;
  std::string ComputeEndpointPrefix;
  std::string AuthEndpointPrefix;
  std::string AuthEndpointSuffix;
  std::string ArtifactRepoServiceEndpointPrefix;
  std::string SecretServiceEndpointPrefix;
  std::string MetadataIp;
  bool SingleStack = false;
};

// The file's keys, in the record's order.
void DescribeClientEndpointOverridesConfig(configutil::Fields& f, ClientEndpointOverridesConfig& c);

// Where the file is looked for: the fixed location, then the working directory, then the
// running executable's directory. A directory that cannot be found is left out.
struct OverridesLocations {
  std::string fixed_path = "/etc/zorvex-cloud-agent/client-endpoint-overrides.yml";
  // Default: the process's working directory.
  std::function<base::Result<std::string>()> working_dir;
  // Default: the path of the running executable.
  std::function<base::Result<std::string>()> executable;
};

std::vector<std::string> CandidatePaths(const OverridesLocations& where);

// One loaded overrides record. The object-storage pair is guarded because the accessors may
// clear it while job threads read the record.
class EndpointOverrides {
 public:
  explicit EndpointOverrides(ClientEndpointOverridesConfig config = {})
      : config_(std::move(config)) {}

  // Tries the candidates in order and keeps the first that decodes; when none does, logs so and
  // keeps an empty record (fields set by a candidate that failed part-way stay).
  static std::shared_ptr<EndpointOverrides> Load(const OverridesLocations& where = {});

  // A copy of the record as it stands, the object-storage pair after any clearing.
  ClientEndpointOverridesConfig Config() const;

  // The object-storage prefix when it begins with "${namespace}". Otherwise the prefix and the
  // suffix are dropped for good and the result is empty.
  std::string GetObjectStorageEndpointPrefix();
  // The object-storage suffix when the prefix begins with "${namespace}"; otherwise the pair is
  // dropped for good and the result is empty.
  std::string GetObjectStorageEndpointSuffix();

 private:
  void ClearObjectStorageLocked();

  mutable std::mutex mu_;
  ClientEndpointOverridesConfig config_;
};

// The process-wide overrides, loaded from the system's locations on the first call.
EndpointOverrides& SharedEndpointOverrides();
ClientEndpointOverridesConfig GetClientEndpointOverridesConfig();
std::string GetObjectStorageEndpointPrefix();
std::string GetObjectStorageEndpointSuffix();

}  // namespace zorvex::overrides
