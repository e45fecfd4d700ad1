#include "sdk/call/retry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "sdk/call/circuit_breaker.h"
#include "sdk/pipeline_test_util.h"
#include "sdk/records/service_error.h"
#include "sdk/transport/curl_dispatcher.h"
#include "testing/fake_clock.h"
#include "testing/local_http_server.h"
#include "testing/scoped_process_wide.h"
#include "testing/temp_dir.h"
#include "testing/test_pki.h"

namespace zorvex::sdk {
namespace {

using pipetest::HTTPResponseHolder;
using pipetest::PlainRequest;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

base::Error ServiceFailure(int status, const std::string& code) {
  auto r = std::make_shared<Response>();
  r->status_code = status;
  r->status = std::to_string(status);
  r->body = MakeStringBody("{\"code\":\"" + code + "\",\"message\":\"m\"}");
  return NewServiceFailureFromResponse(r);
}

std::shared_ptr<KYVResponse> Status(int status) {
  auto r = std::make_shared<Response>();
  r->status_code = status;
  r->body = MakeStringBody("");
  return std::make_shared<HTTPResponseHolder>(r);
}

OperationResult Answer(int status, const std::string& code = "") {
  if (status < 400) return Status(status);
  return ServiceFailure(status, code);
}

// A scripted operation: one result per attempt, recording the extra headers it saw.
struct Script {
  std::vector<OperationResult> results;
  std::vector<std::map<std::string, std::string>> headers;
  std::vector<std::string> bodies;
  size_t next = 0;

  KYVOperation Operation() {
    return
        [this](const ContextPtr&, const KYVRequest&, const std::shared_ptr<KYVReadSeekCloser>& body,
               const std::map<std::string, std::string>& extra) {
          headers.push_back(extra);
          if (body) {
            auto all = ReadAll(*body);
            bodies.push_back(all.ok() ? *all : "<error>");
          }
          if (next >= results.size()) return results.back();
          return results[next++];
        };
  }
};

struct Seams {
  std::shared_ptr<testing::FakeClock> clock = std::make_shared<testing::FakeClock>();
  std::shared_ptr<pipetest::RecordingContextSleeper> sleeper =
      std::make_shared<pipetest::RecordingContextSleeper>(clock.get());
  std::shared_ptr<EcContext> ec = EcContext::FromConfig("inprocess");
  double jitter = 0.25;

  RetrySeams retry() {
    return RetrySeams{clock, [this] { return jitter; }, ec};
  }
  RetryOptions options() { return RetryOptions{clock, sleeper}; }
};

// The status of the HTTP response a result carries, successful or not; 0 without one.
int StatusOf(const OperationResult& r) {
  std::shared_ptr<Response> http = r.ok() ? (*r)->HTTPResponse() : ResponseOf(r.error());
  return http ? http->status_code : 0;
}

TEST(RetryTest, NoRetryPolicyReturnsAtOnceAndSaysSo) {
  Seams s;
  Script script{{Answer(503, "ServiceUnavailable")}};
  PlainRequest req;
  auto r = Retry(Context::Background(), req, script.Operation(), NoRetryPolicy(), s.options());
  EXPECT_EQ(StatusOf(r), 503);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(script.headers.size(), 1u);
  EXPECT_EQ(script.headers[0].at("wmk-client-retries"), "false");
  EXPECT_TRUE(s.sleeper->waits().empty());
}

TEST(RetryTest, DefaultPolicyRetriesA503) {
  Seams s;
  Script script{{Answer(503, "ServiceUnavailable"), Answer(200)}};
  PlainRequest req;
  auto r = Retry(Context::Background(), req, script.Operation(), DefaultRetryPolicy(s.retry()),
                 s.options());
  EXPECT_EQ(StatusOf(r), 200);
  EXPECT_TRUE(r.ok());
  EXPECT_THAT(s.sleeper->waits(), ElementsAre(milliseconds(1250)));
  EXPECT_EQ(script.headers[0].at("wmk-client-retries"), "true");
}

TEST(RetryTest, BackOffScheduleOfTheDefaultPolicy) {
  Seams s;
  s.jitter = 0.9999;  // truncated to whole milliseconds
  Script script{{Answer(503, "ServiceUnavailable")}};
  PlainRequest req;
  auto r = Retry(Context::Background(), req, script.Operation(), DefaultRetryPolicy(s.retry()),
                 s.options());
  EXPECT_EQ(StatusOf(r), 503);
  EXPECT_EQ(script.headers.size(), 8u);
  std::vector<nanoseconds> want;
  for (int secs : {1, 2, 4, 8, 16, 30, 30}) want.push_back(seconds(secs) + milliseconds(999));
  EXPECT_THAT(s.sleeper->waits(), ElementsAreArray(want));
}

TEST(RetryTest, WhichErrorsAreRetriedByDefault) {
  struct Case {
    std::string name;
    std::optional<base::Error> error;  // none: a call that succeeded
    bool retry;
  };
  TransportErrorDetail reset, timeout, broken, eof, tls;
  reset.connection_reset = true;
  timeout.timeout = true;
  eof.unexpected_eof = true;
  tls.tls = true;
  const std::vector<Case> cases = {
      {"none", std::nullopt, false},
      {"409 IncorrectState", ServiceFailure(409, "IncorrectState"), true},
      {"409 Conflict", ServiceFailure(409, "Conflict"), false},
      {"429 TooManyRequests", ServiceFailure(429, "TooManyRequests"), true},
      {"429 other", ServiceFailure(429, "Other"), false},
      {"500", ServiceFailure(500, "InternalServerError"), true},
      {"501 MethodNotImplemented", ServiceFailure(501, "MethodNotImplemented"), false},
      {"501 other", ServiceFailure(501, "Other"), true},
      {"504", ServiceFailure(504, "GatewayTimeout"), true},
      {"505", ServiceFailure(505, "HTTPVersionNotSupported"), false},
      {"404", ServiceFailure(404, "NotAuthorizedOrNotFound"), false},
      {"reset", pipetest::TransportFailure("read: connection reset by peer", reset), true},
      {"timeout", pipetest::TransportFailure("timed out", timeout), true},
      {"broken", base::Error(std::string("x: ") + std::string(kConnectionBrokenText)), true},
      {"unexpected EOF", pipetest::TransportFailure("unexpected EOF", eof), true},
      {"certificate", pipetest::TransportFailure("certificate verify failed", tls), false},
      {"plain", base::Error("something else"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsErrorRetryableByDefault(c.error ? &*c.error : nullptr), c.retry);
  }
}

TEST(RetryTest, RealTransportFailures) {
  // A reset is retried; a certificate the client does not trust is not.
  auto dispatcher = *CurlDispatcher::Create(TLSConfig{}, [] {
    TransportSettings t;
    t.getenv = [](std::string_view) { return std::string(); };
    return t;
  }());
  testing::RawTCPServer resetting(testing::RawTCPServer::ResetAfterRequest);
  testing::TestCA ca;
  testing::LocalHTTPServer untrusted(ca.IssueServer());
  untrusted.server().Get("/x", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("x", "text/plain");
  });
  untrusted.Start();

  for (const auto& [url, want_attempts] : std::vector<std::pair<std::string, size_t>>{
           {resetting.base_url() + "/x", 3}, {untrusted.base_url() + "/x", 1}}) {
    SCOPED_TRACE(url);
    Seams s;
    size_t attempts = 0;
    KYVOperation op = [&, url = url](const ContextPtr& ctx, const KYVRequest&,
                                     const std::shared_ptr<KYVReadSeekCloser>&,
                                     const std::map<std::string, std::string>&) {
      attempts++;
      Request r;
      r.url = *URL::Parse(url);
      r.context = ctx;
      auto resp = dispatcher->Do(r);
      if (!resp.ok()) return OperationResult(resp.error());
      return OperationResult(std::make_shared<HTTPResponseHolder>(*resp));
    };
    PlainRequest req;
    auto policy = NewRetryPolicyWithOptions(
        {ReplaceWithValuesFromRetryPolicy(DefaultRetryPolicyWithoutEventualConsistency(s.retry())),
         WithMaximumNumberAttempts(3)},
        s.retry());
    auto r = Retry(Context::Background(), req, op, policy, s.options());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(attempts, want_attempts) << r.error().message();
  }
}

TEST(RetryTest, DeadlineStopsTheLoopBeforeALongWait) {
  Seams s;
  Script script{{Answer(503, "ServiceUnavailable")}};
  PlainRequest req;
  auto ctx =
      Context::WithDeadline(Context::Background(), s.clock->Monotonic() + seconds(3), s.clock);
  auto policy = NewRetryPolicyWithOptions(
      {ReplaceWithValuesFromRetryPolicy(DefaultRetryPolicyWithoutEventualConsistency()),
       WithNextDuration([](const KYVOperationResponse&) { return nanoseconds(seconds(4)); })},
      s.retry());
  auto r = Retry(ctx, req, script.Operation(), policy, s.options());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "now() + computed backoff duration exceeds request deadline");
  EXPECT_EQ(StatusOf(r), 503);
  EXPECT_TRUE(s.sleeper->waits().empty());
  EXPECT_EQ(script.headers.size(), 1u);
}

TEST(RetryTest, ContextEndReturnsTheLatestResponse) {
  Seams s;
  auto ctx = Context::WithCancel(Context::Background());
  int attempts = 0;
  KYVOperation op = [&](const ContextPtr&, const KYVRequest&,
                        const std::shared_ptr<KYVReadSeekCloser>&,
                        const std::map<std::string, std::string>&) {
    if (++attempts == 2) ctx->Cancel();
    return Answer(503, "ServiceUnavailable");
  };
  PlainRequest req;
  auto r = Retry(ctx, req, op, DefaultRetryPolicy(s.retry()), s.options());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "context canceled");
  EXPECT_EQ(StatusOf(r), 503);
  EXPECT_EQ(attempts, 2);
}

TEST(RetryTest, UnlimitedAttemptsRunUntilThePredicateSaysNo) {
  Seams s;
  Script script{{Answer(503, "X"), Answer(503, "X"), Answer(503, "X"), Answer(503, "X"),
                 Answer(503, "X"), Answer(503, "X"), Answer(503, "X"), Answer(503, "X"),
                 Answer(503, "X"), Answer(503, "X"), Answer(200)}};
  PlainRequest req;
  auto policy = NewRetryPolicyWithOptions(
      {ReplaceWithValuesFromRetryPolicy(DefaultRetryPolicyWithoutEventualConsistency(s.retry())),
       WithMaximumNumberAttempts(0)},
      s.retry());
  auto r = Retry(Context::Background(), req, script.Operation(), policy, s.options());
  EXPECT_EQ(StatusOf(r), 200);
  EXPECT_EQ(script.headers.size(), 11u);
}

TEST(RetryTest, InvalidPoliciesAreRefused) {
  Script script{{Answer(200)}};
  PlainRequest req;
  RetryPolicy empty;
  auto r = Retry(Context::Background(), req, script.Operation(), empty);
  EXPECT_EQ(r.error().message(),
            "ShouldRetryOperation may not be nil, NextDuration may not be nil");

  auto unlimited = NewRetryPolicyWithOptions({WithMaximumNumberAttempts(0)});
  auto r2 = Retry(Context::Background(), req, script.Operation(), unlimited);
  EXPECT_THAT(r2.error().message(),
              ::testing::StartsWith("If eventual consistency is handled, and the "
                                    "MaximumNumberAttempts of the EC retry policy is 0"));
  EXPECT_TRUE(script.headers.empty());
}

TEST(RetryTest, BinaryBodiesAreRewoundOrRefused) {
  Seams s;
  {
    // A seekable body starts every attempt where the first began.
    PlainRequest req;
    auto data = MakeStringBody("0123456789");
    (void)data->Seek(3, SEEK_SET);
    req.body = NewKYVReadSeekCloser(data);
    Script script{{Answer(503, "X"), Answer(503, "X"), Answer(200)}};
    auto r = Retry(Context::Background(), req, script.Operation(), DefaultRetryPolicy(s.retry()),
                   s.options());
    EXPECT_EQ(StatusOf(r), 200);
    EXPECT_THAT(script.bodies, ElementsAre("3456789", "3456789", "3456789"));
    EXPECT_TRUE(req.body->closed());
  }
  {
    PlainRequest req;
    auto stream = std::make_shared<pipetest::ForwardBody>("once");
    req.body = NewKYVReadSeekCloser(stream);
    Script script{{Answer(503, "ServiceUnavailable"), Answer(200)}};
    auto r = Retry(Context::Background(), req, script.Operation(), DefaultRetryPolicy(s.retry()),
                   s.options());
    EXPECT_EQ(script.headers.size(), 1u);
    EXPECT_THAT(
        r.error().message(),
        ::testing::EndsWith(". Unable to perform Retry on this request body type, which did "
                            "not implement seek() interface"));
    EXPECT_EQ(stream->closes, 1);
  }
}

TEST(RetryTest, AThrowingOperationIsReported) {
  PlainRequest req;
  KYVOperation op = [](const ContextPtr&, const KYVRequest&,
                       const std::shared_ptr<KYVReadSeekCloser>&,
                       const std::map<std::string, std::string>&) -> OperationResult {
    throw std::runtime_error("boom");
  };
  auto r = Retry(Context::Background(), req, op, NoRetryPolicy());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(ResponseOf(r.error()), nullptr);
  EXPECT_THAT(r.error().message(),
              ::testing::StartsWith("panicked while retrying operation. Panic was: boom\nStack: "));
}

TEST(EventualConsistencyTest, WindowDecidesPolicyAndPredicate) {
  Seams s;
  auto policy = DefaultRetryPolicy(s.retry());
  auto now = s.clock->Now();

  // No window, or one in the past: the ordinary policy; a 404 is final.
  for (std::optional<base::SystemTime> end :
       {std::optional<base::SystemTime>(), std::optional(now - seconds(1))}) {
    ASSERT_TRUE(s.ec->SetEndOfWindow(end).ok());
    auto choice = policy.DeterminePolicyToUse(policy);
    EXPECT_EQ(choice.policy.MaximumNumberAttempts, 8u);
    EXPECT_FALSE(choice.end_of_window.has_value());
    Script script{{Answer(404, "NotAuthorizedOrNotFound"), Answer(200)}};
    PlainRequest req;
    auto r = Retry(Context::Background(), req, script.Operation(), policy, s.options());
    EXPECT_EQ(StatusOf(r), 404);
  }

  // A window sooner than the ordinary retries (91 s of back-off): ordinary timing, EC predicate.
  ASSERT_TRUE(s.ec->SetEndOfWindow(now + seconds(60)).ok());
  auto near = policy.DeterminePolicyToUse(policy);
  EXPECT_EQ(near.policy.MaximumNumberAttempts, 8u);
  EXPECT_EQ(near.backoff_scaling_factor, 1.0);
  {
    Script script{{Answer(404, "NotAuthorizedOrNotFound"), Answer(409, "ResourceAlreadyExists"),
                   Answer(404, "OtherCode")}};
    PlainRequest req;
    auto r = Retry(Context::Background(), req, script.Operation(), policy, s.options());
    EXPECT_EQ(script.headers.size(), 3u);
    EXPECT_THAT(s.sleeper->waits(), ElementsAre(milliseconds(1250), milliseconds(2250)));
  }

  // A window further away: the slower schedule, scaled to reach it.
  s.clock->Set(now);
  ASSERT_TRUE(s.ec->SetEndOfWindow(now + seconds(600)).ok());
  auto far = policy.DeterminePolicyToUse(policy);
  EXPECT_EQ(far.policy.MaximumNumberAttempts, 9u);
  EXPECT_NEAR(far.backoff_scaling_factor, 600.0 / 240.524, 1e-9);
  KYVOperationResponse op;
  op.BackoffScalingFactor = far.backoff_scaling_factor;
  op.AttemptNumber = 3;  // 3.52^2 = 12.3904 s before scaling
  EXPECT_EQ(
      far.policy.NextDuration(op),
      milliseconds(static_cast<int64_t>(std::floor((12.3904 * 600.0 / 240.524 + 0.25) * 1000))));
  op.BackoffScalingFactor = 0.01;  // the ordinary back-off is the floor
  op.AttemptNumber = 6;
  EXPECT_EQ(far.policy.NextDuration(op), milliseconds(30250));
}

// Always draws the middle of the range.
class MiddleRandom final : public RandomSource {
 public:
  void Seed(uint64_t) override {}
  double Fraction() override { return 0.5; }
};

TEST(EventualConsistencyTest, DefaultsComeFromTheProcessWideWindowAndRandomSource) {
  testing::ScopedProcessWide<RandomSource> random(ProcessRandomSource(),
                                                  std::make_shared<MiddleRandom>());
  auto ec = EcContext::FromConfig("inprocess");
  testing::ScopedProcessWide<EcContext> window(ProcessEcContext(), ec);
  auto clock = std::make_shared<testing::FakeClock>();
  auto policy = DefaultRetryPolicy(RetrySeams{clock, nullptr, nullptr});

  auto ordinary = policy.DeterminePolicyToUse(policy);
  EXPECT_EQ(ordinary.policy.MaximumNumberAttempts, 8u);
  KYVOperationResponse op;
  op.AttemptNumber = 1;
  EXPECT_EQ(ordinary.policy.NextDuration(op), milliseconds(1500));
  // Creating a client seeds the process-wide source: here the injected one.
  (void)DefaultBaseClientWithSigner(nullptr, [](std::string_view) { return std::string(); });
  EXPECT_EQ(RetryRandomFraction(), 0.5);
  EXPECT_EQ(DefaultAuthClientCircuitBreakerSetting().openStateWindow, seconds(40));

  ASSERT_TRUE(ec->SetEndOfWindow(clock->Now() + seconds(600)).ok());
  EXPECT_EQ(GetEcContext(), ec);
  EXPECT_EQ(policy.DeterminePolicyToUse(policy).policy.MaximumNumberAttempts, 9u);
}

TEST(EventualConsistencyTest, ConfigurationModes) {
  testing::TempDir dir;
  pipetest::ScopedSDKLog log(kLogInfo);
  EXPECT_FALSE(EcContext::FromConfig("inprocess")->file_mode());
  EXPECT_FALSE(EcContext::FromConfig("")->file_mode());
  EXPECT_FALSE(EcContext::FromConfig("bogus")->file_mode());
  EXPECT_FALSE(EcContext::FromConfig("file")->file_mode());
  EXPECT_THAT(log.All(),
              HasSubstr("KYV_LUM_SDK_EC_CONFIG: Unknown ec mode 'bogus', assuming 'inprocess'"));
  EXPECT_THAT(log.All(),
              HasSubstr("KYV_LUM_SDK_EC_CONFIG: Expected file name after comma for 'File' "
                        "mode ('file,/path/to/file'), was: 'file'"));

  std::string path = dir.Join("ec-window");
  auto ec = EcContext::FromConfig("FILE," + path);
  ASSERT_TRUE(ec->file_mode());
  EXPECT_FALSE(ec->GetEndOfWindow().has_value());
  auto end = base::SystemTime(seconds(1900000000) + milliseconds(250));
  ASSERT_TRUE(ec->SetEndOfWindow(end).ok());
  // Another process (here: another context on the same file) sees the same window.
  EXPECT_EQ(EcContext::FromConfig("file," + path)->GetEndOfWindow(), end);
  ASSERT_TRUE(ec->SetEndOfWindow(std::nullopt).ok());
  EXPECT_FALSE(ec->GetEndOfWindow().has_value());
}

TEST(RetryPolicyTest, OptionsAndTextForm) {
  auto p = NewRetryPolicyWithOptions({WithMaximumNumberAttempts(3),
                                      WithSleepBetween(milliseconds(1500), seconds(10)),
                                      WithExponentialBackoffBase(1.5)});
  EXPECT_EQ(p.MaximumNumberAttempts, 3u);
  EXPECT_EQ(p.MinSleepBetween, 1.0);
  EXPECT_EQ(p.MaxSleepBetween, 10.0);
  EXPECT_EQ(p.ExponentialBackoffBase, 1.5);
  EXPECT_NE(p.NonEventuallyConsistentPolicy, nullptr);
  EXPECT_EQ(DefaultRetryPolicyWithoutEventualConsistency().String(),
            "{MaximumNumberAttempts=8, MinSleepBetween=0, MaxSleepBetween=30, "
            "ExponentialBackoffBase=2, NonEventuallyConsistentPolicy=<nil>}");
  EXPECT_EQ(MaxCumulativeBackoffWithoutJitter(DefaultRetryPolicyWithoutEventualConsistency()),
            91.0);
  auto plain = NewRetryPolicyWithOptions(
      {ReplaceWithValuesFromRetryPolicy(DefaultRetryPolicyWithoutEventualConsistency()),
       WithEventualConsistency()});
  EXPECT_EQ(plain.MaximumNumberAttempts, 9u);
  EXPECT_EQ(EventuallyConsistentRetryPolicy(plain).NonEventuallyConsistentPolicy,
            plain.NonEventuallyConsistentPolicy);
}

}  // namespace
}  // namespace zorvex::sdk
