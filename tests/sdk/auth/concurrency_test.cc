// Callers on several threads while tokens expire and renew: one renewal for all callers of an
// expired token, one failure for the callers queued behind a failed renewal, and every
// signature made with the session key of the token its key id names.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <mutex>
#include <thread>

#include "auth_test_util.h"
#include "sdk/auth/federation_client.h"
#include "sdk/core/http.h"
#include "sdk/records/marshal.h"
#include "sdk/signing/signer.h"
#include "testing/wait_until.h"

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

// A renewal that fails answers the caller queued behind it on the lock (the two jobs start
// together) with its own failure, without a second renewal; a caller that comes after it ended
// starts a new one. The first token request answers 503; the wait before its retry, which runs
// under the federation lock, lasts until the second caller is queued on that lock; the retry is
// refused (401) and the renewal fails.
TEST(InstancePrincipalConcurrency, CallersQueuedBehindAFailedRenewalShareItsFailure) {
  testutil::Instance instance;
  std::atomic<x509FederationClient*> federation{nullptr};
  std::promise<void> renewing;
  std::atomic<int> waits{0};
  std::atomic<bool> queued_seen{false};
  AuthOptions options = instance.Options();
  options.wait = [&](const ContextPtr& ctx, std::chrono::nanoseconds) -> base::Status {
    if (++waits != 1 || federation.load() == nullptr) return ctx->Err();
    renewing.set_value();
    testing::WaitUntil([&] { return federation.load()->QueuedCallers() >= 1; },
                       std::chrono::seconds(10));
    queued_seen = federation.load()->QueuedCallers() == 1;
    return ctx->Err();
  };
  auto provider =
      newInstancePrincipalConfigurationProvider("", instance.TrustAuthService(), options);
  ASSERT_TRUE(provider.ok()) << provider.error().message();
  federation = (*provider)->keyProvider()->FederationClient.get();
  instance.auth().FailNext({503, 401});

  base::Result<std::string> first = base::Error("not run");
  base::Result<std::string> second = base::Error("not run");
  std::thread renewer([&] { first = (*provider)->KeyID(); });
  renewing.get_future().wait();
  std::thread queued([&] { second = (*provider)->KeyID(); });
  renewer.join();
  queued.join();
  ASSERT_TRUE(queued_seen) << "the second caller never queued on the lock";
  ASSERT_FALSE(first.ok());
  ASSERT_FALSE(second.ok());
  EXPECT_THAT(first.error().message(),
              ::testing::HasSubstr("error 401 Unauthorized returned by auth service"));
  EXPECT_EQ(second.error().message(), first.error().message());
  EXPECT_EQ(instance.auth().requests(), 2);  // the one renewal's two token requests
  EXPECT_EQ(waits.load(), 1);

  // The service has recovered: the next caller starts from the start and gets a token.
  auto later = (*provider)->KeyID();
  ASSERT_TRUE(later.ok()) << later.error().message();
  EXPECT_EQ(*later, "ST$" + instance.auth().last_token());
  EXPECT_EQ(instance.auth().requests(), 3);
  EXPECT_EQ(instance.auth().tokens_issued(), 1);
}

// The request as a service receives it: method, target and the signed headers.
httplib::Request AsReceived(const Request& signed_request) {
  httplib::Request received;
  received.method = signed_request.method;
  received.target = signed_request.url.EscapedPath();
  received.path = received.target;
  received.set_header("date", signed_request.header.Get("Date"));
  received.set_header("host", signed_request.url.host);
  received.set_header("Authorization", signed_request.header.Get("Authorization"));
  return received;
}

// Threads sign requests while the clock runs past one short-lived token after another. Each
// signature is checked, with OpenSSL alone, under the session key bound by the token its key id
// carries: a key taken before a renewal and an identifier taken after it would not verify.
TEST(InstancePrincipalConcurrency, EverySignatureMatchesTheTokenItNamesAcrossRenewals) {
  testutil::Instance instance;
  instance.auth().set_token_lifetime(std::chrono::seconds(40));
  auto provider = instance.NewProvider();
  ASSERT_TRUE(provider.ok()) << provider.error().message();
  auto signer = DefaultRequestSigner(*provider);

  constexpr int kThreads = 4;
  constexpr int kRenewals = 8;
  std::atomic<bool> done{false};
  std::atomic<int> signed_requests{0};
  std::mutex mu;
  std::vector<std::string> failures;
  std::latch start(kThreads + 1);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      while (!done.load()) {
        Request request = MakeDefaultHTTPRequest("GET", "/20180530/ping");
        request.url.scheme = "https";
        request.url.host = "service.example.test";
        request.header.Set("Date", "Thu, 17 Dec 2026 10:00:00 GMT");
        std::string why;
        if (auto st = signer->Sign(request); !st.ok()) {
          why = "signing failed: " + st.error().message();
        } else if (auto refused = testing::VerifyTokenSignedRequest(AsReceived(request))) {
          why = *refused;
        }
        signed_requests++;
        if (!why.empty()) {
          std::lock_guard<std::mutex> lock(mu);
          failures.push_back(why);
        }
      }
    });
  }
  start.arrive_and_wait();
  for (int renewal = 0; renewal < kRenewals; ++renewal) {
    // Each step leaves the current token within its last half-life: the next use renews it.
    // The clock moves only between renewals, since it also measures the token request's limit.
    const int before = instance.auth().tokens_issued();
    instance.clock().Advance(std::chrono::seconds(25));
    while (instance.auth().tokens_issued() == before) std::this_thread::yield();
    EXPECT_TRUE((*provider)->KeyID().ok());  // waits for the renewal to finish
  }
  done = true;
  for (auto& t : threads) t.join();
  EXPECT_GE(instance.auth().tokens_issued(), kRenewals);
  EXPECT_GT(signed_requests.load(), kRenewals);
  EXPECT_TRUE(failures.empty()) << failures.size() << " bad signatures, first: " << failures[0];
}

}  // namespace
}  // namespace zorvex::sdk::auth
