// The override file beside updater.yml: merged into the configuration, which is then rewritten
// at its fixed location.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "quiet_logs.h"
#include "updater/config.h"

using namespace zorvex;

namespace {

constexpr std::string_view kMain =
    "agent:\n"
    "  log_dir:\n"
    "    linux: /var/log/zorvex-cloud-agent\n"
    "  heartbeat_interval: 300\n"
    "  upgrade_interval: 3600\n"
    "  upgrade_init_delay: 600\n";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (fuzz::QuietProcessLog(), true);
  (void)quiet;
  const std::string dir = fuzz::ScratchDir();
  fuzz::PutFile(dir + "/updater.yml", kMain);
  fuzz::PutFile(dir + "/updater_override.yml", fuzz::Text(data, size));
  updater::ConfigLocations where;
  where.fixed_path = dir + "/updater.yml";
  where.override_path = dir + "/updater_override.yml";
  // Neither directory holds an updater.yml.
  where.executable = [dir] { return base::Result<std::string>(dir + "/bin/updater"); };
  where.working_dir = [dir] { return base::Result<std::string>(dir + "/cwd"); };
  auto config = updater::LoadAgentConfig(where);
  // The main file decodes whatever the override holds, and stays decodable after a rewrite.
  if (!config.ok() || !updater::isConfigMergeNeeded(where.fixed_path)) __builtin_trap();
  return 0;
}
