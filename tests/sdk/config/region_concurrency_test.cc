// The process-wide region tables under concurrent resolution, learning and endpoint building
// (also run under ThreadSanitizer).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "sdk/config/region.h"
#include "testing/fake_env.h"
#include "testing/scoped_env.h"
#include "testing/scoped_process_wide.h"
#include "testing/temp_dir.h"

namespace zorvex::sdk {
namespace {

// Eight threads each run 200 rounds that mix lookups, learning, endpoint building and a service
// check on one registry; wrong answers are counted in wrong rather than asserted inside the
// threads.
TEST(RegionConcurrency, ResolveLearnAndBuildEndpointsAtOnce) {
  testing::TempDir home;
  home.WriteFile(".kyv/regions-config.json",
                 R"([{"realmKey":"vyr60","realmDomainComponent":"sixty.example.test",
                      "regionKey":"sxa","regionIdentifier":"sx-alpha-1"}])");
  testing::FakeEnv env{{"KYV_REGION_METADATA",
                        R"({"realmKey":"vyr61","realmDomainComponent":"s1.example.test",
                            "regionKey":"sxb","regionIdentifier":"sx-beta-1"})"},
                       {"KYV_METADATA_BASE_URL", "http://127.0.0.1:1/wmk/v2"}};
  // The registry reads the home folder and variables through these hooks and is installed as the
  // process-wide one, so the free functions below use it.
  RegionRegistry::Options options;
  options.home_folder = [&home] { return home.path(); };
  options.env = env.Lookup();
  auto registry = std::make_shared<RegionRegistry>(options);
  testing::ScopedProcessWide<RegionRegistry> installed(ProcessRegionRegistry(), registry);

  constexpr int kThreads = 8;
  constexpr int kRounds = 200;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; i++) {
        // (t + i) % 5 rotates each thread through all five actions, offset by its index, so
        // different threads run different actions at the same time; thread 3 starts with case 3.
        switch ((t + i) % 5) {
          case 0:
            if (StringToRegion("IAD").str() != "re-vovuved-1") wrong++;
            break;
          case 1:
            // Either source may be the one that teaches the region; the answer is the same.
            if (StringToRegion("sx-alpha-1").str() != "sx-alpha-1") wrong++;
            break;
          case 2:
            if (StringToRegion("sxb").str() != "sx-beta-1") wrong++;
            break;
          case 3:
            // Each thread adds the same record on every such round; a known region is not added
            // again, so each thread contributes exactly one region.
            registry->AddRegionMetadata({"vyr62", "s2.example.test", "sc" + std::to_string(t),
                                         "sx-gamma-" + std::to_string(t)});
            break;
          case 4:
            if (Region("re-vovuved-1").Endpoint("auth") != "auth.re-vovuved-1.zorvexcloud.com") {
              wrong++;
            }
            (void)CheckForEnabledServices("objectstorage");
            break;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  // 73 built-in regions, sx-alpha-1 and sx-beta-1 learned from the two sources, and one sx-gamma
  // region per thread: 73 + 2 + 8 = 83.
  EXPECT_EQ(registry->RegionCount(), 73u + 2 + kThreads);
  EXPECT_EQ(Region("sx-gamma-3").RealmID().value(), "vyr62");
}

}  // namespace
}  // namespace zorvex::sdk
