// updater.yml as the operator wrote it, found through the agent-config option.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "quiet_logs.h"
#include "updater/config.h"

using namespace zorvex;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (fuzz::QuietProcessLog(), true);
  (void)quiet;
  const std::string dir = fuzz::ScratchDir();
  fuzz::PutFile(dir + "/updater.yml", fuzz::Text(data, size));
  updater::ConfigLocations where;
  where.agent_config = dir + "/updater.yml";
  where.fixed_path = dir + "/absent/updater.yml";
  where.override_path = dir + "/absent/updater_override.yml";
  // Neither directory holds an updater.yml.
  where.executable = [dir] { return base::Result<std::string>(dir + "/bin/updater"); };
  where.working_dir = [dir] { return base::Result<std::string>(dir + "/cwd"); };
  auto config = updater::LoadAgentConfig(where);
  if (config.ok()) {
    // What is decoded is written back in schema order; it must decode again.
    updater::UpdateConfig copy = **config;
    std::string encoded = configutil::EncodeDocument(
        [&](configutil::Fields& f) { updater::DescribeUpdateConfig(f, copy); });
    updater::UpdateConfig again;
    base::Status st = configutil::DecodeDocument(
        encoded, [&](configutil::Fields& f) { updater::DescribeUpdateConfig(f, again); });
    if (!st.ok()) __builtin_trap();
  }
  return 0;
}
