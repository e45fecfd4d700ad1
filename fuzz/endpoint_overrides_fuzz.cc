// client-endpoint-overrides.yml, with the object-storage pair read the way the clients read it.
#include <cstddef>
#include <cstdint>

#include "agent/common/overrides/overrides.h"
#include "fuzz_support.h"
#include "quiet_logs.h"

using namespace zorvex;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The static initialiser runs QuietProcessLog once per process, on the first input, not on every
  // run.
  static const bool quiet = (fuzz::QuietProcessLog(), true);
  (void)quiet;
  // Load reads a path, so each input overwrites the same file in the process's scratch directory.
  const std::string path = fuzz::ScratchDir() + "/client-endpoint-overrides.yml";
  fuzz::PutFile(path, fuzz::Text(data, size));
  overrides::OverridesLocations where;
  where.fixed_path = path;
  where.working_dir = [] { return base::Result<std::string>(base::Error("no working dir")); };
  where.executable = [] { return base::Result<std::string>(base::Error("no executable")); };
  auto loaded = overrides::EndpointOverrides::Load(where);
  (void)loaded->Config();
  std::string prefix = loaded->GetObjectStorageEndpointPrefix();
  std::string suffix = loaded->GetObjectStorageEndpointSuffix();
  // Traps when a non-empty prefix does not start with kNamespacePlaceholder; the suffix is read
  // but not checked.
  if (!prefix.empty() && prefix.rfind(overrides::kNamespacePlaceholder, 0) != 0) __builtin_trap();
  return 0;
}
