#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/kyv/instancemetadata/instancemetadata.h"
#include "testing/fake_clock.h"
#include "testing/log_capture.h"

namespace zorvex::instancemetadata {
namespace {

using namespace std::chrono_literals;

// Serves a new instance document on every request: id, compartment and region all carry the
// same generation number, so a record mixed from two documents shows.
class GenerationGetter final : public HttpGetter {
 public:
  base::Result<HttpResponse> Get(const std::string& url, const HttpHeaders& headers) override {
    int n = ++generation;
    HttpResponse r;
    r.status_code = 200;
    r.status = "200 OK";
    std::string g = std::to_string(n);
    r.body = R"({"id":"i-)" + g + R"(","compartmentId":"c-)" + g + R"(","freeformTags":{"g)" + g +
             R"(":")" + g + R"("},"regionInfo":{"realmKey":"r-)" + g +
             R"(","regionIdentifier":"r-)" + g + R"("}})";
    return r;
  }
  std::atomic<int> generation{0};
};

TEST(SharedClientTest, JobsCallingAtOnceSeeWholeRecordsAndOneRefreshPerMinute) {
  testing::LogCapture log;  // keeps the fetch lines off the test output
  auto getter = std::make_shared<GenerationGetter>();
  auto clock = std::make_shared<testing::FakeClock>();
  ClientOptions options;
  options.metadata_file = "";
  options.metadata_ip = "192.0.2.1";
  options.http = getter;
  options.clock = clock;
  auto client = NewClient(options);

  std::atomic<int> mixed{0};
  std::vector<std::thread> jobs;
  for (int t = 0; t < 4; ++t) {
    jobs.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        if (t == 0 && i % 20 == 0) clock->Advance(61s);
        auto md = client->Get();
        if (!md.ok()) {
          ++mixed;
          continue;
        }
        std::string g = md->ID.substr(2);
        if (md->CompartmentID != "c-" + g || !md->RegionInfo ||
            md->RegionInfo->RegionIdentifier != "r-" + g || md->FreeformTags.count("g" + g) != 1) {
          ++mixed;
        }
        (void)client->GetRegion();
        (void)client->GetPluginState("bastion");
      }
    });
  }
  for (auto& j : jobs) j.join();

  EXPECT_EQ(mixed.load(), 0);
  // Ten clock steps of 61 s (plus the first fetch) at most: never a refresh per caller.
  EXPECT_GE(getter->generation.load(), 1);
  EXPECT_LE(getter->generation.load(), 11);
  // Tags of every generation accumulate in the kept record.
  EXPECT_EQ(client->Get()->FreeformTags.size(), static_cast<size_t>(getter->generation.load()));
}

}  // namespace
}  // namespace zorvex::instancemetadata
