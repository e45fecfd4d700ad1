// Region metadata from its three outside sources, each given the input: the regions-config.json
// list of the home folder (and the developer-tool configuration beside it), the
// KYV_REGION_METADATA variable, and the metadata service's regionInfo answer.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/strings.h"
#include "fuzz_support.h"
#include "sdk/config/region.h"
#include "sdk/core/http.h"

using namespace zorvex;

namespace {

class FixedAnswerDispatcher final : public sdk::HTTPRequestDispatcher {
 public:
  explicit FixedAnswerDispatcher(std::string body) : body_(std::move(body)) {}
  base::Result<std::shared_ptr<sdk::Response>> Do(sdk::Request&) override {
    auto r = std::make_shared<sdk::Response>();
    r->status_code = 200;
    r->status = "200 OK";
    r->body = sdk::MakeStringBody(body_);
    r->content_length = static_cast<int64_t>(body_.size());
    return r;
  }

 private:
  std::string body_;
};

void Ask(sdk::RegionRegistry& registry, std::string_view text) {
  sdk::Region region = registry.StringToRegion(text);
  (void)registry.RealmID(region);
  (void)registry.SecondLevelDomain(region);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(fuzz::Text(data, size));
  const std::string home = fuzz::ScratchDir();
  static const bool prepared = [&] {
    std::filesystem::create_directories(home + "/.kyv");
    setenv("KYV_DEVELOPER_TOOL_CONFIGURATION_FILE_PATH", (home + "/.kyv/dev-tool.json").c_str(), 1);
    return true;
  }();
  (void)prepared;
  // Only a file that names itself a developer-tool configuration is one: otherwise most inputs
  // would end the look-up there.
  fuzz::PutFile(home + "/.kyv/dev-tool.json",
                input.find("\"provider\"") != std::string::npos ? input : "");
  fuzz::PutFile(home + "/.kyv/regions-config.json", input);
  // An environment value ends at its first NUL byte.
  setenv("KYV_REGION_METADATA", input.c_str(), 1);

  sdk::RegionRegistry::Options options;
  options.home_folder = [home] { return home; };
  options.metadata_dispatcher = std::make_shared<FixedAnswerDispatcher>(input);
  sdk::RegionRegistry registry(options);
  registry.EnableInstanceMetadataServiceLookup();
  Ask(registry, "xx-fuzz-1");
  (void)registry.CheckForEnabledServices("objectstorage");

  auto record = sdk::RegionMetadataFromJSON(input);
  if (record) {
    if (record->RegionIdentifier.empty() ||
        record->RegionIdentifier != base::ToLower(record->RegionIdentifier)) {
      __builtin_trap();
    }
    Ask(registry, record->RegionKey);
  }
  return 0;
}
