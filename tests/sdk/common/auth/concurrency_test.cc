// Callers on several threads while the token is expired: one renewal, one token for all.
#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "auth_test_util.h"

namespace zorvex::sdk::auth {
namespace {

TEST(InstancePrincipalConcurrency, ExpiredTokenIsRenewedOnceForAllCallers) {
  testutil::Instance instance;
  auto provider = instance.NewProvider();
  ASSERT_TRUE(provider.ok()) << provider.error().message();
  ASSERT_TRUE((*provider)->KeyID().ok());
  instance.clock().Advance(std::chrono::seconds(3600));

  constexpr int kThreads = 2;
  std::latch start(kThreads);
  std::vector<std::string> key_ids(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      auto key_id = (*provider)->KeyID();
      if (key_id.ok()) key_ids[static_cast<size_t>(i)] = *key_id;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(instance.auth().tokens_issued(), 2);
  EXPECT_FALSE(key_ids[0].empty());
  EXPECT_EQ(key_ids[0], key_ids[1]);
  EXPECT_EQ(key_ids[0], "ST$" + instance.auth().last_token());
}

}  // namespace
}  // namespace zorvex::sdk::auth
