/*
 * Tests the circuit breaker at two levels: the BreakerCore state machine by itself, and the SDK
 * breaker installed in a BaseClient whose send step is fed by a scripted dispatcher. Both fixtures
 * share a FakeClock with the breaker, so advancing it moves the breaker between closed, open and
 * half-open and ages its counting window and failure history. The SDK tests check which replies
 * count as failures, the refusal text built from recorded failures, how history is trimmed, and
 * how settings come from defaults, options and environment variables.
 */
#include "sdk/call/circuit_breaker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>

#include "base/timefmt.h"
#include "sdk/core/log.h"
#include "sdk/sdk_test_util.h"
#include "testing/fake_clock.h"
#include "testing/scoped_env.h"

namespace zorvex::sdk {
namespace {

using testing::FakeClock;
using ::testing::HasSubstr;
using testing::ScopedEnv;
using ::testing::StartsWith;

// ---- the state machine alone ----

class BreakerCoreTest : public ::testing::Test {
 protected:
  // Builds a core with a 120 s counting window and a 30 s open period that trips once at least
  // `minimum` requests were seen and the failure share reaches `ratio`; with Make(3, 0.65), 2
  // failures of 3 gives 0.667 and trips, while 1 of 2 is under the minimum.
  BreakerCore Make(uint32_t minimum, double ratio) {
    BreakerCore::Settings s;
    s.name = "core";
    s.interval = std::chrono::seconds(120);
    s.timeout = std::chrono::seconds(30);
    s.ready_to_trip = [minimum, ratio](const BreakerCounts& c) {
      // The request-count test comes first, so `&&` short-circuits before the division can run
      // with zero requests.
      return c.Requests >= minimum && double(c.TotalFailures) / c.Requests >= ratio;
    };
    // Records every transition in order so a test can compare the whole sequence afterwards; it
    // captures `this`, so the core must not outlive the fixture.
    s.on_state_change = [this](const std::string&, BreakerState from, BreakerState to) {
      changes_.emplace_back(from, to);
    };
    // The core reads time from the fixture's clock, so clock_->Advance drives both the open
    // timeout and the window rollover.
    s.clock = clock_;
    return BreakerCore(s);
  }
  // Gets a guard from Allow and reports the outcome through Done with that same guard; the ASSERT
  // only leaves this helper, so use it only where the breaker is expected to admit.
  void Call(BreakerCore& b, bool success) {
    auto g = b.Allow();
    ASSERT_TRUE(g.ok()) << g.error().message();
    b.Done(*g, success);
  }
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  std::vector<std::pair<BreakerState, BreakerState>> changes_;
};

TEST_F(BreakerCoreTest, OpensThenOneTrialDecides) {
  BreakerCore b = Make(3, 0.65);
  Call(b, true);
  Call(b, false);
  EXPECT_EQ(b.State(), BreakerState::kClosed);  // 1 of 2: below the minimum
  Call(b, false);
  EXPECT_EQ(b.State(), BreakerState::kOpen);  // 2 of 3
  auto refused = b.Allow();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "circuit breaker is open");
  EXPECT_EQ(refused.error().kind(), base::ErrorKind::kCircuitOpen);

  // Exactly the 30 s timeout is enough; reading State() already reports half-open without any new
  // request.
  clock_->Advance(std::chrono::seconds(30));
  EXPECT_EQ(b.State(), BreakerState::kHalfOpen);
  auto trial = b.Allow();
  ASSERT_TRUE(trial.ok());
  // Half-open admits a single trial at a time, so a second Allow before the trial's Done is
  // refused.
  auto second = b.Allow();
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message(), "too many requests");
  b.Done(*trial, false);
  EXPECT_EQ(b.State(), BreakerState::kOpen);  // failed trial reopens for a whole window

  // After another full 30 s open period a single successful trial closes the breaker.
  clock_->Advance(std::chrono::seconds(30));
  Call(b, true);
  EXPECT_EQ(b.State(), BreakerState::kClosed);
  using S = BreakerState;
  EXPECT_EQ(changes_, (std::vector<std::pair<S, S>>{{S::kClosed, S::kOpen},
                                                    {S::kOpen, S::kHalfOpen},
                                                    {S::kHalfOpen, S::kOpen},
                                                    {S::kOpen, S::kHalfOpen},
                                                    {S::kHalfOpen, S::kClosed}}));
}

TEST_F(BreakerCoreTest, CountsEndWithTheCloseWindowAndLateOutcomesAreIgnored) {
  BreakerCore b = Make(3, 0.65);
  Call(b, false);
  Call(b, false);
  // 121 s is past the 120 s window, so the two earlier failures no longer count.
  clock_->Advance(std::chrono::seconds(121));
  Call(b, false);  // a new window: 1 request so far
  EXPECT_EQ(b.State(), BreakerState::kClosed);
  EXPECT_EQ(b.Counts().Requests, 1u);

  auto slow = b.Allow();
  ASSERT_TRUE(slow.ok());
  // The window rolls over while this guard is still outstanding, so its failure is dropped instead
  // of landing in the new window.
  clock_->Advance(std::chrono::seconds(121));
  b.Done(*slow, false);  // belongs to the window that has ended
  EXPECT_EQ(b.Counts().TotalFailures, 0u);
}

// ---- the SDK breaker in a client's send step ----

struct Reply {
  int status = 200;
  std::string code;
  std::string date;  // Date header; none when empty
  // When set, the dispatcher returns a transport error and builds no response at all.
  bool transport_failure = false;
};

// Hands out one scripted Reply per Do, a plain 200 once the queue is empty, and counts every call
// in `sent`, transport failures included.
class QueueDispatcher final : public HTTPRequestDispatcher {
 public:
  std::deque<Reply> replies;
  int sent = 0;
  base::Result<std::shared_ptr<Response>> Do(Request& request) override {
    sent++;
    Reply r = replies.empty() ? Reply{} : replies.front();
    if (!replies.empty()) replies.pop_front();
    if (r.transport_failure) {
      return base::Error("dial tcp: connection refused", base::ErrorKind::kTransport);
    }
    auto resp = std::make_shared<Response>();
    resp->status_code = r.status;
    resp->status = std::to_string(r.status) + " Status";
    resp->header.Set("Content-Type", "application/json");
    // Request ids follow the call count, so the first call is req-1; tests use these ids to match
    // history entries to calls.
    resp->header.Set("wmk-request-id", "req-" + std::to_string(sent));
    if (!r.date.empty()) resp->header.Set("Date", r.date);
    // A failing reply's body holds its code and "failure N", which the breaker history shows as
    // ErrorCode and ErrorMessage.
    resp->body =
        MakeStringBody(r.status == 200 ? std::string("{}")
                                       : R"({"code":")" + r.code + R"(","message":"failure )" +
                                             std::to_string(sent) + R"("})");
    resp->request = std::make_shared<Request>(request);
    return resp;
  }
};

// Leaves requests unsigned so they reach the dispatcher as built.
class NoSigner final : public HTTPRequestSigner {
 public:
  base::Status Sign(Request&) const override { return base::OkStatus(); }
};

// Wires the client to the scripted dispatcher and the shared fake clock; Host and BasePath
// reappear as the URL in the refusal text.
class SDKBreakerTest : public ::testing::Test {
 protected:
  SDKBreakerTest() {
    client_ = DefaultBaseClientWithSigner(std::make_shared<NoSigner>());
    client_.HTTPClient = dispatcher_;
    client_.Host = "auth.re-vovuved-1.zorvexcloud.com";
    client_.BasePath = "v1/x509";
    client_.clock = clock_;
  }
  // Formats the fake clock's time as an HTTP Date header value; the breaker uses that header to
  // judge how old a recorded failure is.
  std::string Now() { return base::FormatTime(clock_->Now(), base::kHTTPTimeFormat, true); }
  CallResult Call() {
    Request req;
    req.method = "POST";
    req.url.path = "/";
    return client_.Call(Context::Background(), req);
  }
  // Builds a breaker on the shared clock and replaces whatever breaker the client had, so the
  // loops below start every case fresh.
  void Install(CircuitBreakerSetting setting) {
    breaker_ = NewCircuitBreaker(std::move(setting), clock_);
    client_.Configuration.CircuitBreaker = breaker_;
  }

  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  std::shared_ptr<QueueDispatcher> dispatcher_ = std::make_shared<QueueDispatcher>();
  BaseClient client_;
  std::shared_ptr<KyvCircuitBreaker> breaker_;
};

// With the auth defaults, req-1 succeeds and the 503s of req-2 and req-3 trip the breaker at the
// third call.
TEST_F(SDKBreakerTest, AuthClientBreakerOpensAtSecondFailureOfThree) {
  auto setting = DefaultAuthClientCircuitBreakerSetting();
  setting.serviceName = "Authentication";
  Install(setting);
  dispatcher_->replies = {
      {200, "", Now()}, {503, "ServiceUnavailable", Now()}, {503, "ServiceUnavailable", Now()}};
  EXPECT_TRUE(Call().ok());
  EXPECT_EQ(ResponseOf(Call())->status_code, 503);
  EXPECT_EQ(breaker_->State(), BreakerState::kClosed);
  auto third = Call();
  EXPECT_EQ(ResponseOf(third)->status_code, 503);
  ASSERT_NE(IsServiceError(third.error()), nullptr);  // service errors pass through unchanged
  EXPECT_EQ(breaker_->State(), BreakerState::kOpen);

  auto refused = Call();
  EXPECT_EQ(dispatcher_->sent, 3);  // nothing reached the network
  EXPECT_EQ(ResponseOf(refused), nullptr);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(IsCircuitBreakerError(refused.error()));
  EXPECT_FALSE(IsCircuitBreakerError(third.error()));
  const std::string& text = refused.error().message();
  // Read from the breaker's own setting because the auth default picks its open window at random,
  // as PredefinedAndOptions checks.
  const double open = std::chrono::duration<double>(breaker_->Setting().openStateWindow).count();
  // The text names the breaker FederationClientCircuitBreaker from the auth defaults, uses
  // serviceName for the service, and lists both failures oldest first with their ids, codes and
  // messages.
  EXPECT_EQ(text,
            base::Sprintf(
                "circuit breaker is open, so this request was not sent to the Authentication "
                "service.\n\n The circuit breaker was opened because the Authentication service "
                "failed too many times recently. Because the circuit breaker has been opened, "
                "requests within a %.2f second window of when the circuit breaker opened will "
                "not be sent to the Authentication service.\n\nURL which circuit breaker "
                "prevented request to - auth.re-vovuved-1.zorvexcloud.com/v1/x509 \n Circuit "
                "Breaker Info \n Name - FederationClientCircuitBreaker \n State - open \n\n "
                "Errors from Authentication service which opened the circuit breaker:\n\n"
                "Wmk-Req-id - req-2\nErrorCode - 503 - ServiceUnavailable\nErrorMessage - "
                "failure 2\n\nWmk-Req-id - req-3\nErrorCode - 503 - ServiceUnavailable\n"
                "ErrorMessage - failure 3\n\n",
                open));
}

// Even with a minimum of 1 and a 10% threshold, ten transport errors neither trip the breaker nor
// leave any history, since no service reply exists to record.
TEST_F(SDKBreakerTest, TransportFailuresNeverOpen) {
  Install(NewCircuitBreakerSettingWithOptions(
      {WithName("t"), WithMinimumRequests(1), WithFailureRateThreshold(0.1)}));
  for (int i = 0; i < 10; i++) dispatcher_->replies.push_back({0, "", "", true});
  for (int i = 0; i < 10; i++) {
    auto r = Call();
    ASSERT_FALSE(r.ok());
    EXPECT_FALSE(IsCircuitBreakerError(r.error()));
  }
  EXPECT_EQ(breaker_->State(), BreakerState::kClosed);
  EXPECT_EQ(breaker_->GetHistory(), "");
}

// A status can fail by itself (429, 500) or only together with a code: 409 fails with
// IncorrectState but not with Conflict, and 404 and 401 do not fail.
TEST_F(SDKBreakerTest, SuccessRuleByStatusAndByStatusAndCode) {
  struct Case {
    int status;
    std::string code;
    bool opens;
  } cases[] = {
      {409, "IncorrectState", true}, {409, "Conflict", false}, {429, "TooMany", true},
      {500, "Internal", true},       {404, "NotFound", false}, {401, "NotAuthenticated", false},
  };
  for (const auto& c : cases) {
    // A minimum of 1 and a threshold of 1 make a single failing request enough to open.
    Install(NewCircuitBreakerSettingWithOptions(
        {WithName("rule"), WithMinimumRequests(1), WithFailureRateThreshold(1)}));
    dispatcher_->replies = {{c.status, c.code, Now()}};
    (void)Call();
    EXPECT_EQ(breaker_->State() == BreakerState::kOpen, c.opens) << c.status << " " << c.code;
    // Every non-200 service answer is kept for the refusal's text, failure or not.
    EXPECT_THAT(breaker_->GetHistory(), HasSubstr(c.code));
  }
}

// A minimum of 1000 keeps the breaker closed so all five calls are sent; with a history count of 3
// only req-3 to req-5 remain.
TEST_F(SDKBreakerTest, HistoryKeepsTheNewestWithinTheCloseWindow) {
  Install(NewCircuitBreakerSettingWithOptions(
      {WithName("h"), WithHistoryCount(3), WithMinimumRequests(1000)}));
  for (int i = 0; i < 5; i++) dispatcher_->replies.push_back({500, "E" + std::to_string(i), Now()});
  for (int i = 0; i < 5; i++) (void)Call();
  std::string history = breaker_->GetHistory();
  EXPECT_THAT(history, StartsWith("Wmk-Req-id - req-3\nErrorCode - 500 - E2\n"));
  EXPECT_THAT(history, HasSubstr("req-5"));
  EXPECT_THAT(history, ::testing::Not(HasSubstr("req-2")));

  // Older than the close window by the time the next failure comes: dropped with all before.
  const std::string old = Now();
  // Mid arrives 100 s after the first five and Last 30 s later, when those five are 130 s old,
  // past the 120 s window, while Mid is only 30 s old.
  clock_->Advance(std::chrono::seconds(100));
  dispatcher_->replies = {{500, "Mid", Now()}};
  (void)Call();
  clock_->Advance(std::chrono::seconds(30));
  dispatcher_->replies = {{500, "Last", Now()}};
  (void)Call();
  EXPECT_EQ(breaker_->GetHistory(),
            "Wmk-Req-id - req-6\nErrorCode - 500 - Mid\nErrorMessage - failure 6\n\n"
            "Wmk-Req-id - req-7\nErrorCode - 500 - Last\nErrorMessage - failure 7\n\n");

  // An answer without a readable date counts as old at once.
  dispatcher_->replies = {{500, "NoDate", ""}};
  (void)Call();
  // The dateless reply takes every earlier entry with it and is not kept either.
  EXPECT_EQ(breaker_->GetHistory(), "");
}

// The environment variable is cleared so historyCount shows the built-in 5.
TEST(SDKBreakerSettings, PredefinedAndOptions) {
  ScopedEnv unset("KYV_SDK_CIRCUITBREAKER_NUM_HISTORY_RESPONSE", std::nullopt);
  auto d = DefaultCircuitBreakerSetting();
  EXPECT_EQ(d.String(),
            "{name=DefaultCircuitBreaker, isEnabled=true, closeStateWindow=2m0s, "
            "openStateWindow=30s, failureRateThreshold=0.8, minimumRequests=10, "
            "successStatCodeMap=map[429:false 500:false 502:false 503:false 504:false], "
            "successStatErrCodeMap=map[{409 IncorrectState}:false], serviceName=, "
            "historyCount=5}");
  EXPECT_EQ(DefaultCircuitBreakerSettingWithServiceName("ObjectStorage").serviceName,
            "ObjectStorage");
  // Sampled 50 times: the auth open window is always a whole number of seconds from 30 to 49.
  for (int i = 0; i < 50; i++) {
    auto a = DefaultAuthClientCircuitBreakerSetting();
    EXPECT_GE(a.openStateWindow, std::chrono::seconds(30));
    EXPECT_LE(a.openStateWindow, std::chrono::seconds(49));
    EXPECT_EQ(a.openStateWindow % std::chrono::seconds(1), std::chrono::nanoseconds(0));
  }
  // Options start from defaults with an empty name; a disabled setting makes NewCircuitBreaker
  // return null.
  auto o = NewCircuitBreakerSettingWithOptions({WithServiceName("svc"), WithIsEnabled(false)});
  EXPECT_EQ(o.name, "");
  EXPECT_EQ(o.minimumRequests, 10u);
  EXPECT_EQ(o.serviceName, "svc");
  EXPECT_EQ(NewCircuitBreaker(o), nullptr);
}

// Only a fully numeric positive value is taken; zero, negative, non-numeric, empty or trailing
// text all give 5.
TEST(SDKBreakerSettings, HistoryCountFromEnvironment) {
  struct Case {
    const char* value;
    int count;
  } cases[] = {{"12", 12}, {"0", 5}, {"-3", 5}, {"ten", 5}, {"", 5}, {"7x", 5}};
  for (const auto& c : cases) {
    ScopedEnv e("KYV_SDK_CIRCUITBREAKER_NUM_HISTORY_RESPONSE", c.value);
    EXPECT_EQ(DefaultHistoryCount(), c.count) << c.value;
  }
  ScopedEnv e("KYV_SDK_CIRCUITBREAKER_NUM_HISTORY_RESPONSE", "9");
  // A history count of 0 falls back to the environment value, here 9.
  auto b = NewCircuitBreaker(NewCircuitBreakerSettingWithOptions({WithHistoryCount(0)}));
  EXPECT_EQ(b->Setting().numberOfRecordedHistoryResponse, 9);
}

// "yes" leaves the client's breaker as it was, "TRUE" replaces it with a new default breaker, and
// "false" removes it.
TEST(SDKBreakerSettings, ClientBreakerFromEnvironment) {
  BaseClient client = DefaultBaseClientWithSigner(std::make_shared<NoSigner>());
  auto own = NewCircuitBreaker(DefaultCircuitBreakerSettingWithServiceName("Own"));
  client.Configuration.CircuitBreaker = own;
  {
    ScopedEnv e("KYV_SDK_DEFAULT_CIRCUITBREAKER_ENABLED", "yes");
    ConfigCircuitBreakerFromEnvVar(client);
    EXPECT_EQ(client.Configuration.CircuitBreaker, own);
  }
  {
    ScopedEnv e("KYV_SDK_DEFAULT_CIRCUITBREAKER_ENABLED", "TRUE");
    ConfigCircuitBreakerFromEnvVar(client);
    auto* b = dynamic_cast<KyvCircuitBreaker*>(client.Configuration.CircuitBreaker.get());
    ASSERT_NE(b, nullptr);
    EXPECT_NE(client.Configuration.CircuitBreaker, own);
    EXPECT_EQ(b->Setting().name, "DefaultCircuitBreaker");
  }
  ScopedEnv e("KYV_SDK_DEFAULT_CIRCUITBREAKER_ENABLED", "false");
  ConfigCircuitBreakerFromEnvVar(client);
  EXPECT_EQ(client.Configuration.CircuitBreaker, nullptr);
}

}  // namespace
}  // namespace zorvex::sdk
