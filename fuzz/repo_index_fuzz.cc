// The repository index documents fetched beside the packages: "config" (system key -> package
// id) and "index" (package id -> file name, digest, size, version). Each input is served as both.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>

#include "fuzz_support.h"
#include "metadata_getter.h"
#include "quiet_logs.h"
#include "updater/agent.h"

using namespace zorvex;

namespace {

struct Fixture {
  std::shared_ptr<fuzz::AnswerGetter> http = std::make_shared<fuzz::AnswerGetter>();
  std::shared_ptr<updater::agent> agent;

  Fixture() {
    fuzz::QuietProcessLog();
    auto config = std::make_shared<updater::UpdateConfig>();
    config->Agent.CacheDir.Linux = fuzz::ScratchDir() + "/cache";
    updater::AgentOptions options;
    options.osNameVersion = [] {
      return std::pair<std::string, std::string>("Zorvex Linux Server", "8.9");
    };
    options.indexHttp = http;
    options.intn = [](int64_t) { return int64_t{0}; };
    agent = updater::newAgent(config, options);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture* f = new Fixture();
  f->http->body = std::string(fuzz::Text(data, size));
  const std::string repo = "https://objectstorage.xx-fuzz-1.example/n/ns/b/bucket/o";
  std::map<std::string, std::string> config;
  (void)f->agent->upgradeJob().discovery().getJSON("config", repo, &config);
  std::map<std::string, updater::pkgInfo> index;
  (void)f->agent->upgradeJob().discovery().getJSON("index", repo, &index);
  return 0;
}
