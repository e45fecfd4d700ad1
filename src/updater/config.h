// The updater configuration (updater.yml): job timings, log and cache directories, fallback
// repositories and debug settings. Loaded once per process, then shared read-only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/common/configutil/configutil.h"
#include "agent/kyv/instanceagent/repo.h"
#include "base/result.h"

namespace zorvex::updater {

struct DirConfig {
  std::string Linux;
  std::string Windows;
};

struct LocalNextPkgCfg {
  std::string FileName;  // key "filename"
  std::string Version;
};

struct DebugInfo {
  std::optional<LocalNextPkgCfg> LocalNextPkg;  // key "local_next_pkg"
};

struct UpdaterAgentCfg {
  DirConfig LogDir;
  int64_t HeartbeatInterval = 0;
  int64_t HeartbeatInitDelay = 0;
  int64_t HeartbeatInitJitter = 0;
  int64_t UpgradeInterval = 0;
  int64_t UpgradeInitDelay = 0;
  int64_t UpgradeInitJitter = 0;
  DirConfig CacheDir;
  std::vector<instanceagent::Repo> Repos;
  std::optional<DebugInfo> Debug;
};

struct UpdateConfig {
  UpdaterAgentCfg Agent;

  const std::string& getLogDir() const { return Agent.LogDir.Linux; }
  const std::string& getCacheDir() const { return Agent.CacheDir.Linux; }
};

// The schema of updater.yml, field by field in file order; used both to read and to rewrite it.
void DescribeUpdateConfig(configutil::Fields& f, UpdateConfig& c);

// Where the configuration is looked for. The defaults are the system's own locations; the
// executable path and working directory are asked of the process when not given.
struct ConfigLocations {
  // The `agent-config` command-line value; tried first when not empty.
  std::string agent_config;
  std::string fixed_path = "/etc/zorvex-cloud-agent/updater.yml";
  std::string override_path = "/etc/zorvex-cloud-agent/overrides/updater_override.yml";
  std::function<base::Result<std::string>()> executable;
  std::function<base::Result<std::string>()> working_dir;
};

// Loads the configuration from the first candidate that decodes, merges the override file and,
// when an override applies, rewrites the fixed-location file. Reads the files on every call.
base::Result<std::shared_ptr<const UpdateConfig>> LoadAgentConfig(const ConfigLocations& where);

// Loads once: the first Get loads, concurrent first callers wait for it, and every later call
// returns the same result (a failed first load stays failed).
class AgentConfigOnce {
 public:
  explicit AgentConfigOnce(ConfigLocations where) : where_(std::move(where)) {}
  base::Result<std::shared_ptr<const UpdateConfig>> Get();

 private:
  ConfigLocations where_;
  std::once_flag once_;
  std::optional<base::Result<std::shared_ptr<const UpdateConfig>>> result_;
};

// Sets the `agent-config` command-line value used by the first GetAgentConfig.
void SetAgentConfigPath(std::string path);

// The process-wide configuration, loaded on the first call from the system's locations.
base::Result<std::shared_ptr<const UpdateConfig>> GetAgentConfig();

// The configuration in the file at `path`, or none when the file does not exist or does not
// decode.
std::optional<UpdateConfig> isConfigMergeNeeded(const std::string& path);

// Takes the override's upgrade_interval as both the upgrade period and the first upgrade's delay.
UpdateConfig& mergeUpdaterConfig(UpdateConfig& main, const UpdateConfig& override_cfg);

// Points the process log at <log_dir>/updater.log when the configuration names a log directory.
void initLogger(const UpdateConfig* config);

}  // namespace zorvex::updater
