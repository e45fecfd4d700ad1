// A call whose context is cancelled while an attempt is blocked returns the context's error at
// once, whichever wait the attempt is in: the wait between refreshable-credential attempts, the
// back-off between attempts, or an exchange with a server that never answers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "base/clock.h"
#include "sdk/call/base_client.h"
#include "sdk/call/retry.h"
#include "sdk/core/context.h"
#include "sdk/pipeline_test_util.h"
#include "sdk/records/service_error.h"
#include "testing/local_http_server.h"

namespace zorvex::sdk {
namespace {

using pipetest::HTTPResponseHolder;
using pipetest::PlainRequest;
using pipetest::RecordingContextSleeper;
using pipetest::ScriptedDispatcher;
using pipetest::TestProvider;
using std::chrono::hours;
using std::chrono::seconds;
using ::testing::ElementsAre;

// An operation that sends one GET through the client, noting the thread it ran on.
KYVOperation CallThrough(const BaseClient& client, std::vector<std::thread::id>& threads) {
  // Captures client and threads by reference, so both must outlive every call made through Retry;
  // the recorded thread ids show each attempt runs on the caller's thread.
  return [&client, &threads](const ContextPtr& ctx, const KYVRequest& request,
                             const std::shared_ptr<KYVReadSeekCloser>&,
                             const std::map<std::string, std::string>& extra) -> OperationResult {
    threads.push_back(std::this_thread::get_id());
    Request http;
    // A request that cannot be built is returned as the attempt's error without anything being
    // sent.
    if (auto st = request.HTTPRequest("GET", "/o/x", nullptr, extra, http); !st.ok()) {
      return st.error();
    }
    auto result = client.Call(ctx, http);
    if (!result.ok()) return result.error();
    return std::shared_ptr<KYVResponse>(std::make_shared<HTTPResponseHolder>(*result));
  };
}

// Builds a client that signs with the given provider and sends to `host` under the v1 base path.
BaseClient ClientFor(const std::shared_ptr<TestProvider>& provider, const std::string& host) {
  BaseClient client = DefaultBaseClientWithSigner(DefaultRequestSigner(provider),
                                                  [](std::string_view) { return std::string(); });
  client.Host = host;
  client.BasePath = "v1";
  return client;
}

// Two attempts with a one-hour back-off, so a test that returns promptly can only have ended
// through cancellation.
RetryPolicy TwoAttemptsAnHourApart() {
  RetryPolicy policy = DefaultRetryPolicyWithoutEventualConsistency();
  policy.MaximumNumberAttempts = 2;
  policy.NextDuration = [](const KYVOperationResponse&) {
    return std::chrono::nanoseconds(hours(1));
  };
  return policy;
}

// Cancellation must surface as kCanceled with the context's own message, not as the last service
// error.
void ExpectCanceled(const OperationResult& r) {
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(base::ErrorKind::kCanceled)) << r.error().message();
  EXPECT_EQ(r.error().message(), "context canceled");
}

// A refreshable provider plus a 401 makes the client wait on client.sleeper before trying again;
// three 401s are scripted but only one should be sent.
TEST(RetryCancelTest, CancelDuringTheRefreshableCredentialWait) {
  auto provider = std::make_shared<TestProvider>();
  provider->refreshable = true;
  auto dispatcher = std::make_shared<ScriptedDispatcher>();
  for (int i = 0; i < 3; i++) dispatcher->ThenStatus(401, R"({"code":"NotAuthenticated"})");
  BaseClient client = ClientFor(provider, "svc.example.com");
  client.HTTPClient = dispatcher;
  // Blocking sleepers keep a wait in progress long enough for the canceller thread to cancel
  // during it.
  auto wait_401 = std::make_shared<RecordingContextSleeper>(nullptr, /*blocking=*/true);
  client.sleeper = wait_401;
  auto backoff = std::make_shared<RecordingContextSleeper>(nullptr, /*blocking=*/true);

  auto ctx = Context::WithCancel(Context::Background());
  // Cancels only after the first credential wait has been recorded, so the cancellation lands
  // inside that wait.
  std::thread canceller([&] {
    wait_401->AwaitWaits(1);
    ctx->Cancel();
  });
  std::vector<std::thread::id> threads;
  PlainRequest request;
  auto r = Retry(ctx, request, CallThrough(client, threads), TwoAttemptsAnHourApart(),
                 RetryOptions{nullptr, backoff});
  canceller.join();

  ExpectCanceled(r);
  // The returned error still carries the 401 response of the attempt that was made.
  ASSERT_NE(ResponseOf(r.error()), nullptr);
  EXPECT_EQ(ResponseOf(r.error())->status_code, 401);
  EXPECT_EQ(dispatcher->sent().size(), 1u);  // no attempt after the cancellation
  // One 1 s credential wait and no back-off show the cancellation ended the call before Retry
  // reached its own wait.
  EXPECT_THAT(wait_401->waits(), ElementsAre(seconds(1)));
  EXPECT_TRUE(backoff->waits().empty());
  EXPECT_THAT(threads, ElementsAre(std::this_thread::get_id()));
}

// Every attempt fails with a 503 service error, so Retry enters its one-hour back-off, where the
// cancellation arrives.
TEST(RetryCancelTest, CancelDuringTheBackOff) {
  auto backoff = std::make_shared<RecordingContextSleeper>(nullptr, /*blocking=*/true);
  auto ctx = Context::WithCancel(Context::Background());
  std::thread canceller([&] {
    backoff->AwaitWaits(1);
    ctx->Cancel();
  });
  int attempts = 0;
  KYVOperation operation = [&](const ContextPtr&, const KYVRequest&,
                               const std::shared_ptr<KYVReadSeekCloser>&,
                               const std::map<std::string, std::string>&) -> OperationResult {
    attempts++;
    auto response = std::make_shared<Response>();
    response->status_code = 503;
    response->status = "503";
    response->body = MakeStringBody(R"({"code":"ServiceUnavailable","message":"m"})");
    return NewServiceFailureFromResponse(response);
  };
  PlainRequest request;
  auto r = Retry(ctx, request, operation, TwoAttemptsAnHourApart(), RetryOptions{nullptr, backoff});
  canceller.join();

  ExpectCanceled(r);
  ASSERT_NE(ResponseOf(r.error()), nullptr);
  EXPECT_EQ(ResponseOf(r.error())->status_code, 503);
  EXPECT_EQ(attempts, 1);
  EXPECT_THAT(backoff->waits(), ElementsAre(hours(1)));
}

// An already-cancelled context ends an hour's sleep at once, a cancel from another thread wakes
// it, and a zero sleep on a background context succeeds.
TEST(RetryCancelTest, TheRealSleeperEndsWithItsContext) {
  RealContextSleeper sleeper;
  auto ended = Context::WithCancel(Context::Background());
  ended->Cancel();
  auto st = sleeper.Sleep(*ended, hours(1));
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Is(base::ErrorKind::kCanceled));

  auto ctx = Context::WithCancel(Context::Background());
  // The cancel may land before or during Sleep; both orders must return kCanceled.
  std::thread canceller([&] { ctx->Cancel(); });
  st = sleeper.Sleep(*ctx, hours(1));
  canceller.join();
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Is(base::ErrorKind::kCanceled));

  EXPECT_TRUE(sleeper.Sleep(*Context::Background(), std::chrono::nanoseconds(0)).ok());
}

// The server reads the request head, signals its arrival, then holds the connection for up to 60 s
// without answering.
TEST(RetryCancelTest, CancelDuringAnExchangeWithASilentServer) {
  base::StopSignal arrived;
  base::StopSignal release;
  testing::RawTCPServer server([&](int fd) {
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      // Stops reading on a closed connection or an error.
      if (n <= 0) break;
      head.append(buf, static_cast<size_t>(n));
    }
    // Raised only after the whole head was read, so the cancel lands while the client is waiting
    // for a reply.
    arrived.Raise();
    release.WaitFor(seconds(60));  // never answers while the test runs
    ::close(fd);
  });
  auto provider = std::make_shared<TestProvider>();
  BaseClient client = ClientFor(provider, server.base_url());
  auto backoff = std::make_shared<RecordingContextSleeper>(nullptr, /*blocking=*/true);

  auto ctx = Context::WithCancel(Context::Background());
  std::thread canceller([&] {
    arrived.Wait();
    ctx->Cancel();
  });
  std::vector<std::thread::id> threads;
  PlainRequest request;
  auto r = Retry(ctx, request, CallThrough(client, threads), TwoAttemptsAnHourApart(),
                 RetryOptions{nullptr, backoff});
  canceller.join();
  // Lets the handler close the socket so the server can shut down once the test is done.
  release.Raise();

  ExpectCanceled(r);
  // Exactly one connection shows no second attempt was made after the cancellation.
  EXPECT_EQ(server.accepted(), 1);
  EXPECT_TRUE(backoff->waits().empty());
  EXPECT_THAT(threads, ElementsAre(std::this_thread::get_id()));
}

}  // namespace
}  // namespace zorvex::sdk
