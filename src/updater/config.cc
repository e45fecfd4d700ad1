/*
 * Finds, decodes and shares the updater configuration. LoadAgentConfig tries candidate files in
 * order, keeps the first that decodes, then takes an override file's upgrade timing into it and
 * writes the merged record back to the fixed path. The Describe functions give configutil the
 * schema for both the reading and that rewrite. GetAgentConfig wraps the load in a process-wide
 * AgentConfigOnce whose first candidate is the path given to SetAgentConfigPath, so that path has
 * to be set before the first GetAgentConfig.
 */
#include "updater/config.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "agent/common/logger/logger.h"
#include "base/oserror.h"
#include "base/process_wide.h"
#include "base/strings.h"

namespace zorvex::updater {
namespace {

void DescribeDirConfig(configutil::Fields& f, DirConfig& d) {
  f.Text("linux", d.Linux);
  f.Text("windows", d.Windows);
}

void DescribeRepo(configutil::Fields& f, instanceagent::Repo& r) {
  f.OptionalText("id", r.Id);
  f.OptionalText("url", r.Url);
  f.OptionalText("region", r.Region);
}

void DescribeLocalNextPkg(configutil::Fields& f, LocalNextPkgCfg& p) {
  f.Text("filename", p.FileName);
  f.Text("version", p.Version);
}

void DescribeDebugInfo(configutil::Fields& f, DebugInfo& d) {
  f.OptionalRecord("local_next_pkg", d.LocalNextPkg, DescribeLocalNextPkg);
}

// The same description serves loadConfig when each candidate is read and configutil::UpdateConfig
// when the merged record is written back, so a field added here takes part in both.
void DescribeAgent(configutil::Fields& f, UpdaterAgentCfg& a) {
  f.Record("log_dir", a.LogDir, DescribeDirConfig);
  f.Int64("heartbeat_interval", a.HeartbeatInterval);
  f.Int64("heartbeat_init_delay", a.HeartbeatInitDelay);
  f.Int64("heartbeat_init_jitter", a.HeartbeatInitJitter);
  f.Int64("upgrade_interval", a.UpgradeInterval);
  f.Int64("upgrade_init_delay", a.UpgradeInitDelay);
  f.Int64("upgrade_init_jitter", a.UpgradeInitJitter);
  f.Record("cache_dir", a.CacheDir, DescribeDirConfig);
  f.List("repos", a.Repos, DescribeRepo);
  f.OptionalRecord("debug", a.Debug, DescribeDebugInfo);
}

base::Result<std::string> ProcessExecutable() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  if (n < 0) return base::PathError("readlink", "/proc/self/exe", errno);
  return std::string(buf, static_cast<size_t>(n));
}

base::Result<std::string> ProcessWorkingDir() {
  char buf[PATH_MAX];
  // getcwd fails when, for instance, the working directory was removed or its path does not fit in
  // PATH_MAX; the load then fails unless the caller supplied working_dir.
  if (::getcwd(buf, sizeof buf) == nullptr) {
    return base::Error("getwd: " + base::ErrnoText(errno), base::ErrorKind::kIo);
  }
  return std::string(buf);
}

// The agent configuration path the command line gave.
base::ProcessWide<base::Setting<std::string>>& AgentConfigPath() {
  static auto* setting = new base::ProcessWide<base::Setting<std::string>>(  // never destroyed
      base::NewSetting<std::string>);
  return *setting;
}

}  // namespace

void DescribeUpdateConfig(configutil::Fields& f, UpdateConfig& c) {
  f.Record("agent", c.Agent, DescribeAgent);
}

std::optional<UpdateConfig> isConfigMergeNeeded(const std::string& path) {
  struct stat st {};
  // A file that cannot be stat'ed gives none, which LoadAgentConfig takes as no override to merge.
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  UpdateConfig cfg;
  if (!configutil::loadConfig(path, cfg, DescribeUpdateConfig).ok()) return std::nullopt;
  return cfg;
}

UpdateConfig& mergeUpdaterConfig(UpdateConfig& main, const UpdateConfig& override_cfg) {
  logger::Print("Updating Upgrade Interval from the override yaml file");
  main.Agent.UpgradeInterval = override_cfg.Agent.UpgradeInterval;
  main.Agent.UpgradeInitDelay = override_cfg.Agent.UpgradeInterval;
  return main;
}

base::Result<std::shared_ptr<const UpdateConfig>> LoadAgentConfig(const ConfigLocations& where) {
  // Both paths are resolved before any candidate is tried, so a failure here fails the load even
  // when the command-line path alone would have decoded.
  auto cwd = where.working_dir ? where.working_dir() : ProcessWorkingDir();
  if (!cwd.ok()) return std::move(cwd).error();
  auto exe = where.executable ? where.executable() : ProcessExecutable();
  if (!exe.ok()) return std::move(exe).error();

  std::vector<std::string> candidates;
  // Candidate order: command-line path, fixed path, updater.yml beside the executable, updater.yml
  // in the working directory; an executable at /opt/z/bin/updater gives /opt/z/bin/updater.yml.
  if (!where.agent_config.empty()) candidates.push_back(where.agent_config);
  candidates.push_back(where.fixed_path);
  candidates.push_back(base::JoinPath({base::DirName(*exe), "updater.yml"}));
  candidates.push_back(base::JoinPath({*cwd, "updater.yml"}));

  // Every candidate decodes into the same record: fields a failed candidate set before its
  // error stay unless a later candidate sets them again.
  auto cfg = std::make_shared<UpdateConfig>();
  std::optional<base::Error> last_error;
  for (const auto& path : candidates) {
    auto status = configutil::loadConfig(path, *cfg, DescribeUpdateConfig);
    if (status.ok()) {
      last_error.reset();
      break;
    }
    last_error = status.error();
  }
  if (last_error) return std::move(*last_error);

  auto override_cfg = isConfigMergeNeeded(where.override_path);
  if (!override_cfg) return std::shared_ptr<const UpdateConfig>(std::move(cfg));
  logger::Print("Loading config from updater.d directory");
  mergeUpdaterConfig(*cfg, *override_cfg);
  // The merged record goes to the fixed path whichever candidate it came from, so later loads
  // without a command-line path find it there first.
  auto stored = configutil::UpdateConfig(where.fixed_path, *cfg, DescribeUpdateConfig);
  if (!stored.ok()) return stored.error();
  return std::shared_ptr<const UpdateConfig>(std::move(cfg));
}

base::Result<std::shared_ptr<const UpdateConfig>> AgentConfigOnce::Get() {
  std::call_once(once_, [this] { result_.emplace(LoadAgentConfig(where_)); });
  return *result_;
}

void SetAgentConfigPath(std::string path) { AgentConfigPath().Get()->Set(std::move(path)); }

base::Result<std::shared_ptr<const UpdateConfig>> GetAgentConfig() {
  // Loaded once, from the path set before the first call; never destroyed, as jobs may still
  // ask while the process exits.
  static auto* once = new base::ProcessWide<AgentConfigOnce>([] {
    ConfigLocations where;
    where.agent_config = AgentConfigPath().Get()->Get().value_or("");
    return std::make_shared<AgentConfigOnce>(std::move(where));
  });
  return once->Get()->Get();
}

}  // namespace zorvex::updater
