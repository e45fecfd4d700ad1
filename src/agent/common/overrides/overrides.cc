/*
 * Loads the optional client endpoint overrides and shares them across the process. Load tries a
 * fixed path, then the overrides file name in the working directory, then beside the executable.
 * It keeps the first file that loadConfig reads with the key bindings below; if none loads, it
 * logs the locations and keeps the default config. The object storage getters may clear the prefix
 * and suffix in the shared copy under mu_, so later Config calls also see them cleared.
 */
#include "agent/common/overrides/overrides.h"

#include "agent/common/logger/logger.h"
#include "base/process.h"
#include "base/process_wide.h"
#include "base/strings.h"

namespace zorvex::overrides {

// Binds each configuration key to its field; loadConfig uses these bindings to fill the config.
void DescribeClientEndpointOverridesConfig(configutil::Fields& f,
                                           ClientEndpointOverridesConfig& c) {
  f.Text("bmStatsEndpointPrefix", c.BmStatsEndpointPrefix);
  f.Text("telemetryEndpointPrefix", c.TelemetryEndpointPrefix);
  f.Text("instanceAgentEndpointPrefix", c.InstanceAgentEndpointPrefix);
  f.Text("iaasEndpointPrefix", c.IaasEndpointPrefix);
  f.Text("objectStorageEndpointPrefix", c.ObjectStorageEndpointPrefix);
  f.Text("objectStorageEndpointSuffix", c.ObjectStorageEndpointSuffix);
  f.Text("computeEndpointPrefix", c.ComputeEndpointPrefix);
  f.Text("authEndpointPrefix", c.AuthEndpointPrefix);
  f.Text("authEndpointSuffix", c.AuthEndpointSuffix);
  f.Text("artifactRepoServiceEndpointPrefix", c.ArtifactRepoServiceEndpointPrefix);
  f.Text("secretServiceEndpointPrefix", c.SecretServiceEndpointPrefix);
  f.Text("metadataIp", c.MetadataIp);
  f.Bool("singleStack", c.SingleStack);
}

std::vector<std::string> CandidatePaths(const OverridesLocations& where) {
  std::vector<std::string> paths{where.fixed_path};
  // The hooks in where replace the working-directory and executable lookups. A lookup that fails
  // just drops its candidate, while fixed_path is always tried first.
  auto working_dir = where.working_dir ? where.working_dir() : base::Getwd();
  if (working_dir.ok()) paths.push_back(base::JoinPath({*working_dir, kOverridesFileName}));
  auto executable = where.executable ? where.executable() : base::Executable();
  if (executable.ok()) {
    paths.push_back(base::JoinPath({base::DirName(*executable), kOverridesFileName}));
  }
  return paths;
}

std::shared_ptr<EndpointOverrides> EndpointOverrides::Load(const OverridesLocations& where) {
  std::vector<std::string> candidates = CandidatePaths(where);
  ClientEndpointOverridesConfig config;
  bool loaded = false;
  for (const auto& path : candidates) {
    // The first candidate that loads wins, and later ones are not read.
    if (configutil::loadConfig(path, config, DescribeClientEndpointOverridesConfig).ok()) {
      loaded = true;
      break;
    }
  }
  if (!loaded) {
    logger::Printf(
        "client-endpoint-overrides.yml file not at locations: %v. That's fine using the usual "
        "default endpoints.\n",
        candidates);
  }
  return std::make_shared<EndpointOverrides>(std::move(config));
}

ClientEndpointOverridesConfig EndpointOverrides::Config() const {
  std::lock_guard lock(mu_);
  return config_;
}

void EndpointOverrides::ClearObjectStorageLocked() {
  config_.ObjectStorageEndpointPrefix.clear();
  config_.ObjectStorageEndpointSuffix.clear();
}

std::string EndpointOverrides::GetObjectStorageEndpointPrefix() {
  std::lock_guard lock(mu_);
  const std::string& prefix = config_.ObjectStorageEndpointPrefix;
  // A prefix that does not start with kNamespacePlaceholder is dropped together with the suffix,
  // for this call and every later one. An empty prefix is returned as it is.
  if (!prefix.empty() && !base::HasPrefix(prefix, kNamespacePlaceholder)) {
    ClearObjectStorageLocked();
    return {};
  }
  return prefix;
}

std::string EndpointOverrides::GetObjectStorageEndpointSuffix() {
  std::lock_guard lock(mu_);
  // The suffix survives only alongside a prefix that starts with the placeholder. Otherwise both
  // are cleared and the now empty suffix is returned.
  if (!base::HasPrefix(config_.ObjectStorageEndpointPrefix, kNamespacePlaceholder)) {
    ClearObjectStorageLocked();
  }
  return config_.ObjectStorageEndpointSuffix;
}

EndpointOverrides& SharedEndpointOverrides() {
  // Function-local static: every free function below reaches this one EndpointOverrides, loaded by
  // Load from its default locations.
  static base::ProcessWide<EndpointOverrides> shared([] { return EndpointOverrides::Load(); });
  return *shared.Get();
}

ClientEndpointOverridesConfig GetClientEndpointOverridesConfig() {
  return SharedEndpointOverrides().Config();
}

std::string GetObjectStorageEndpointPrefix() {
  return SharedEndpointOverrides().GetObjectStorageEndpointPrefix();
}

std::string GetObjectStorageEndpointSuffix() {
  return SharedEndpointOverrides().GetObjectStorageEndpointSuffix();
}

}  // namespace zorvex::overrides
