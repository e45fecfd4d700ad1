// Both jobs' client getters at once: the heartbeat job builds its client while the upgrade job
// builds its own and the object storage client. Each build publishes the metadata base (and the
// agent the authentication address) while the other thread's instance-principal provider reads
// them; run under ThreadSanitizer, this shows the published values are guarded and the process
// environment is never written, and that the one provider they share is made and renewed once.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "agent/common/clients/factory.h"
#include "factory_fixture.h"
#include "sdk/auth/settings.h"

namespace zorvex::clients {
namespace {

TEST(FactoryConcurrencyTest, BothJobsGettersAtOnce) {
  testutil::FactoryInstance instance;
  Factory factory(instance.Options());
  auto metadata = instance.Metadata();
  constexpr int kRounds = 2;
  std::atomic<int> failures{0};

  std::thread heartbeat_job([&] {
    for (int i = 0; i < kRounds; i++) {
      factory.SetAuthEndpoint(metadata.get());
      // What SetAuthEndpoint publishes when an endpoint results (here the fake service's).
      sdk::auth::SetAuthClientRegionUrl(instance.auth_url());
      if (!factory.NewHeartbeatClient(metadata.get()).ok()) failures++;
    }
  });
  std::thread upgrade_job([&] {
    for (int i = 0; i < kRounds; i++) {
      if (!factory.NewUpdateClient(metadata.get()).ok()) failures++;
      if (!factory.NewObjectStorageClient(metadata.get()).ok()) failures++;
    }
  });
  heartbeat_job.join();
  upgrade_job.join();
  EXPECT_EQ(failures.load(), 0);
  // Both jobs' clients share one instance-principal provider: its first token is fetched once,
  // whichever job asks first, and the other waits for it.
  EXPECT_EQ(instance.instance().auth().tokens_issued(), 1);
  EXPECT_EQ(sdk::MetadataBaseURL(), "http://" + instance.overrides_config_.MetadataIp + "/wmk/v2");
}

}  // namespace
}  // namespace zorvex::clients
