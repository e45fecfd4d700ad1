// The updater configuration (updater.yml): job timings, log and cache directories, fallback
// repositories and debug settings. Loaded once per process, then shared read-only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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

}  // namespace zorvex::updater
