// The configuration file of API-key runs: profiles of "key = value" lines.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "sdk/config/config_provider.h"

using namespace zorvex;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The same input is parsed under two profile names, so both the DEFAULT section and a named one
  // are reached.
  for (const char* profile : {"DEFAULT", "other"}) {
    auto info = sdk::parseConfigFile(fuzz::Text(data, size), profile);
    // Paths are expanded only from a successful parse, with the home directory fixed at
    // /home/fuzz.
    if (!info.ok()) continue;
    (void)sdk::ExpandConfigPath(info->KeyFilePath, [] { return std::string("/home/fuzz"); });
    (void)sdk::ExpandConfigPath(info->SecurityTokenFilePath,
                                [] { return std::string("/home/fuzz"); });
  }
  return 0;
}
