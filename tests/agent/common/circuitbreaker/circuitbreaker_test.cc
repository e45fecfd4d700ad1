/*
 * Tests the circuit breaker and its per-name registry against a fake clock and an injected jitter
 * source. The tests cover the trip after consecutive failures, an open period of timeout plus
 * jitter measured on the monotonic clock, and the half-open trial limit. They also cover counts
 * that expire with their generation, the texts of refusal errors, thrown faults and concurrent
 * use. BreakerTest's jitter function records each bound it is asked for and answers with the
 * jitter field, so each test sets the open period exactly. The default breaker, as shown here,
 * trips on the third failure in a row, stays open 30 minutes plus up to 59 seconds, and starts a
 * new generation of counts every 2 hours.
 */
#include "agent/common/circuitbreaker/circuitbreaker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "testing/fake_clock.h"
#include "testing/log_capture.h"

namespace zorvex::circuitbreaker {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using ::testing::HasSubstr;

// Ok and Fail give the two outcomes a request can return; Fail's text becomes the breaker's last
// error.
base::Result<int> Ok(int v = 1) { return v; }
base::Result<int> Fail(const std::string& text = "service down") { return base::Error(text); }

class BreakerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Expiry dates print in the local zone; pin it so the texts are exact.
    setenv("TZ", "UTC", 1);
    // tzset makes the C library reread TZ, so the wall times in error texts format in UTC.
    tzset();
  }

  Env env() {
    // The lambda captures this, so a change to jitter later in a test also applies to breakers
    // built earlier from this Env.
    return Env{clock, [this](int64_t n) {
                 jitterBounds.push_back(n);
                 return jitter;
               }};
  }

  std::shared_ptr<testing::FakeClock> clock = std::make_shared<testing::FakeClock>();
  int64_t jitter = 0;
  // One entry per jitter request, holding the bound asked for; the open-period test expects
  // exactly {60} per trip.
  std::vector<int64_t> jitterBounds;
};

// The fake clock starts at 2024/05/01 13:45:10 UTC.

TEST(StateTest, TextForms) {
  EXPECT_EQ(base::Sprintf("%v", StateClosed), "closed");
  EXPECT_EQ(base::Sprintf("%v", StateHalfOpen), "halfOpen");
  EXPECT_EQ(base::Sprintf("%v", StateOpen), "open");
  // A value outside the three states prints its number rather than failing.
  EXPECT_EQ(base::Sprintf("%v", State{7}), "unknown state: 7");
}

// Two failures, one success, then three failures: the success resets ConsecutiveFailures to 0, so
// only the later run of three trips the breaker.
TEST_F(BreakerTest, DefaultBreakerTripsOnThirdFailureInARow) {
  testing::LogCapture log;
  CircuitBreakers registry(env());
  auto cb = registry.GetDefaultCircuitBreaker("heartbeat");

  EXPECT_FALSE(cb->Execute([] { return Fail(); }).ok());
  EXPECT_FALSE(cb->Execute([] { return Fail(); }).ok());
  auto ok = cb->Execute([] { return Ok(5); });
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 5);
  EXPECT_EQ(cb->Counts().ConsecutiveFailures, 0u);
  EXPECT_EQ(cb->State(), StateClosed);

  EXPECT_FALSE(cb->Execute([] { return Fail(); }).ok());
  EXPECT_FALSE(cb->Execute([] { return Fail(); }).ok());
  EXPECT_EQ(cb->State(), StateClosed);
  // The "ready to trip" log appears only on the tripping failure, not before it.
  EXPECT_FALSE(log.Contains("ready to trip"));

  auto third = cb->Execute([] { return Fail("503 from service"); });
  ASSERT_FALSE(third.ok());
  // The tripping call returns the request's own error; only later calls get the open-circuit
  // error.
  EXPECT_EQ(third.error().message(), "503 from service") << "the request's own error passes";
  EXPECT_EQ(cb->State(), StateOpen);
  EXPECT_THAT(log.Messages(), ::testing::Contains("circuitbreaker:[heartbeat] is ready to trip"));
}

TEST_F(BreakerTest, OpenBreakerRefusesWithoutRunningTheRequest) {
  CircuitBreakers registry(env());
  auto cb = registry.GetDefaultCircuitBreaker("updateInfo");
  for (int i = 0; i < 3; ++i) (void)cb->Execute([] { return Fail("connection refused"); });
  ASSERT_EQ(cb->State(), StateOpen);

  // With jitter 0 the trip at 13:45:10 opens for 30 minutes, so ten minutes later the call is
  // refused and the next attempt reads 14:15:10.
  clock->Advance(minutes(10));
  bool ran = false;
  auto r = cb->Execute([&] {
    ran = true;
    return Ok();
  });
  EXPECT_FALSE(ran);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "circuitbreaker:[updateInfo] is open, last err:connection refused, "
            "next attempt at:2024/05/01 14:15:10");
  // The kCircuitOpen kind lets a caller tell a refusal apart from a failed request.
  EXPECT_TRUE(r.error().Is(base::ErrorKind::kCircuitOpen));
  EXPECT_EQ(cb->OpenError().message(), r.error().message());
}

TEST_F(BreakerTest, OpenPeriodIsTimeoutPlusJitter) {
  struct Case {
    int64_t jitter;
    nanoseconds open;
  };
  // Jitter 0 gives exactly 30 minutes and jitter 59 gives 30m59s, so jitter is added as seconds
  // below the bound of 60.
  for (const Case& c : {Case{0, minutes(30)}, Case{59, minutes(30) + seconds(59)}}) {
    SCOPED_TRACE(c.jitter);
    jitter = c.jitter;
    jitterBounds.clear();
    CircuitBreakers registry(env());
    auto cb = registry.GetDefaultCircuitBreaker("heartbeat");
    for (int i = 0; i < 3; ++i) (void)cb->Execute([] { return Fail(); });
    EXPECT_EQ(jitterBounds, std::vector<int64_t>{60});

    clock->Advance(c.open);
    // The expiry instant itself still counts as open; half-open starts 1ns later.
    EXPECT_EQ(cb->State(), StateOpen) << "still open at the expiry itself";
    clock->Advance(nanoseconds(1));
    EXPECT_EQ(cb->State(), StateHalfOpen);
  }
}

// The open period is measured on the monotonic clock: a step of the wall clock (time
// synchronisation after boot) neither stretches it nor ends it early. The text still names the
// time of day of its end, as the wall clock shows it now.
TEST_F(BreakerTest, WallClockStepsNeitherStretchNorShortenTheOpenPeriod) {
  CircuitBreakers registry(env());
  auto cb = registry.GetDefaultCircuitBreaker("heartbeat");
  for (int i = 0; i < 3; ++i) (void)cb->Execute([] { return Fail(); });
  ASSERT_EQ(cb->State(), StateOpen);

  // A +24h wall step moves only the printed date, to 2024/05/02 14:15:10. The later -25h wall step
  // plus 30 monotonic minutes ends the period exactly on time.
  clock->StepWall(hours(24));
  EXPECT_EQ(cb->State(), StateOpen) << "a forward step ended the open period";
  EXPECT_THAT(cb->OpenError().message(), HasSubstr("next attempt at:2024/05/02 14:15:10"));
  clock->StepWall(-hours(25));
  clock->Advance(minutes(30));
  EXPECT_EQ(cb->State(), StateOpen);
  clock->Advance(nanoseconds(1));
  EXPECT_EQ(cb->State(), StateHalfOpen) << "a backward step stretched the open period";
}

TEST_F(BreakerTest, DefaultJitterStaysWithinAMinute) {
  // The process's own random source: every open period lies in [30m, 30m59s].
  for (int i = 0; i < 20; ++i) {
    // A null jitter function makes the breaker use the process's own random source.
    CircuitBreakers registry(Env{clock, nullptr});
    auto cb = registry.GetDefaultCircuitBreaker("heartbeat");
    for (int j = 0; j < 3; ++j) (void)cb->Execute([] { return Fail(); });
    clock->Advance(minutes(30));
    EXPECT_EQ(cb->State(), StateOpen);
    // 30m + 59s + 1ns is past the longest possible period, so every run must be half-open by then.
    clock->Advance(seconds(59) + nanoseconds(1));
    EXPECT_EQ(cb->State(), StateHalfOpen);
  }
}

TEST_F(BreakerTest, HalfOpenLetsTwoTrialCallsThroughAndClosesOnTwoSuccesses) {
  std::vector<std::string> changes;
  // Arguments as the other tests use them: name, 2 half-open trials, a 2h generation, a 30m
  // timeout, trip after more than 2 failures, no timeout function, and a state-change callback.
  auto cb = NewCircuitBreaker(
      "heartbeat", 2, hours(2), minutes(30),
      [](const Counts& c) { return c.ConsecutiveFailures > 2; }, nullptr,
      [&](const std::string& name, State from, State to) {
        changes.push_back(base::Sprintf("%s:%v->%v", name, from, to));
      },
      false, env());
  for (int i = 0; i < 3; ++i) (void)cb->Execute([] { return Fail(); });
  clock->Advance(minutes(31));

  // Two trial calls still in flight: a third is refused with the half-open expiry (zero time).
  std::string refused;
  // Nested calls: the outer and middle calls are the two trials, still running when the innermost
  // call asks, so it is refused; its text shows the zero time as its expiry.
  auto outer = cb->Execute([&] {
    return cb->Execute([&] {
      auto third = cb->Execute([] { return Ok(); });
      if (!third.ok()) refused = third.error().message();
      return Ok();
    });
  });
  EXPECT_TRUE(outer.ok());
  EXPECT_EQ(refused,
            "circuitbreaker:[heartbeat] too many requests. next attempt at:0001/01/01 00:00:00");
  EXPECT_EQ(cb->State(), StateClosed) << "two successes in a row close it";
  // The callback sees each change once, in order, with the breaker's name.
  EXPECT_EQ(changes, (std::vector<std::string>{"heartbeat:closed->open", "heartbeat:open->halfOpen",
                                               "heartbeat:halfOpen->closed"}));
}

TEST_F(BreakerTest, HalfOpenFailureReopens) {
  CircuitBreakers registry(env());
  auto cb = registry.GetDefaultCircuitBreaker("heartbeat");
  for (int i = 0; i < 3; ++i) (void)cb->Execute([] { return Fail(); });
  // Advancing 31 minutes passes the 30-minute open period, so the breaker is half-open.
  clock->Advance(minutes(31));

  EXPECT_TRUE(cb->Execute([] { return Ok(); }).ok());
  EXPECT_EQ(cb->State(), StateHalfOpen) << "one success is not enough";
  EXPECT_FALSE(cb->Execute([] { return Fail("still down"); }).ok());
  // The failure reopens the breaker at 14:16:10, and 30 more minutes give 14:46:10.
  EXPECT_EQ(cb->State(), StateOpen);
  EXPECT_EQ(cb->OpenError().message(),
            "circuitbreaker:[heartbeat] is open, last err:still down, "
            "next attempt at:2024/05/01 14:46:10");
}

TEST_F(BreakerTest, FailuresSpreadOverMoreThanAGenerationNeverTrip) {
  CircuitBreakers registry(env());
  auto cb = registry.GetDefaultCircuitBreaker("heartbeat");
  (void)cb->Execute([] { return Fail(); });
  (void)cb->Execute([] { return Fail(); });
  // At exactly 2h the generation is still current; 1ns later the next call starts a new one, so
  // the third failure counts as the first.
  clock->Advance(hours(2));
  EXPECT_EQ(cb->Counts().ConsecutiveFailures, 2u) << "the generation ends only after 2 hours";
  clock->Advance(nanoseconds(1));
  (void)cb->Execute([] { return Fail(); });
  EXPECT_EQ(cb->State(), StateClosed);
  EXPECT_EQ(cb->Counts().ConsecutiveFailures, 1u);
  EXPECT_EQ(cb->Counts().Requests, 1u);
}

TEST_F(BreakerTest, OutcomeOfAnEarlierGenerationIsIgnored) {
  CircuitBreakers registry(env());
  auto cb = registry.GetDefaultCircuitBreaker("heartbeat");

  // The closed generation expires while the call runs.
  (void)cb->Execute([&] {
    // The call's generation ends while the call runs, so its failure is counted nowhere.
    clock->Advance(hours(3));
    return Fail();
  });
  EXPECT_EQ(cb->Counts().TotalFailures, 0u);
  EXPECT_EQ(cb->Counts().Requests, 0u);

  // The breaker opens while a slow call runs; its late success changes nothing, and as the last
  // call to return it leaves no error behind.
  auto slow = cb->Execute([&] {
    // The three inner failures open the breaker while the outer call is still running; the outer
    // success belongs to the earlier closed generation and is dropped.
    for (int i = 0; i < 3; ++i) (void)cb->Execute([] { return Fail(); });
    return Ok();
  });
  EXPECT_TRUE(slow.ok());
  EXPECT_EQ(cb->State(), StateOpen);
  EXPECT_THAT(cb->OpenError().message(), HasSubstr("is open, last err:<nil>, next attempt at:"));
}

TEST_F(BreakerTest, ZeroSettingsTakeDefaults) {
  // These settings show the defaults: 0 trials means one, a 0 interval means counts never expire,
  // a negative timeout means 60s, and a null trip rule trips on the sixth failure in a row.
  auto cb = NewCircuitBreaker("plain", 0, nanoseconds(0), nanoseconds(-5), nullptr, nullptr,
                              nullptr, true, env());
  clock->Advance(hours(1000));
  for (int i = 0; i < 5; ++i) (void)cb->Execute([] { return Fail(); });
  clock->Advance(hours(1000));
  EXPECT_EQ(cb->State(), StateClosed) << "no interval: tallies never expire";
  (void)cb->Execute([] { return Fail(); });
  EXPECT_EQ(cb->State(), StateOpen) << "the sixth failure in a row trips";
  // With these settings the jitter source is never asked.
  EXPECT_TRUE(jitterBounds.empty());

  clock->Advance(seconds(60));
  EXPECT_EQ(cb->State(), StateOpen);
  clock->Advance(nanoseconds(1));
  EXPECT_EQ(cb->State(), StateHalfOpen);

  // One trial call; its success closes the breaker.
  std::string refused;
  (void)cb->Execute([&] {
    // The outer call is the one allowed trial, so this nested second call is refused.
    auto second = cb->Execute([] { return Ok(); });
    if (!second.ok()) refused = second.error().message();
    return Ok();
  });
  EXPECT_THAT(refused, HasSubstr("too many requests"));
  EXPECT_EQ(cb->State(), StateClosed);
}

TEST_F(BreakerTest, TimeoutFollowsTheResult) {
  std::vector<int> seen;
  base::Duration onFailure{0};
  // One trial and a trip rule that always answers true, so every failure opens the breaker; the
  // timeout function picks each open period from the result.
  auto cb = NewCircuitBreaker(
      "t", 1, nanoseconds(0), minutes(30), [](const Counts&) { return true; },
      [&](const std::any& result) -> base::Duration {
        // A success reaches the function as a std::any holding a const int*; any other content
        // takes the onFailure branch.
        if (auto* v = std::any_cast<const int*>(&result)) {
          seen.push_back(**v);
          return seconds(**v);
        }
        return onFailure;
      },
      nullptr, true, env());

  EXPECT_TRUE(cb->Execute([] { return Ok(42); }).ok());
  EXPECT_EQ(seen, std::vector<int>{42});

  // A zero answer means 60 seconds.
  (void)cb->Execute([] { return Fail(); });
  // onFailure is still 0 here, which the breaker turns into 60s.
  clock->Advance(seconds(60) + nanoseconds(1));
  EXPECT_EQ(cb->State(), StateHalfOpen);

  onFailure = seconds(7);
  (void)cb->Execute([] { return Fail(); });
  clock->Advance(seconds(7));
  EXPECT_EQ(cb->State(), StateOpen);
  clock->Advance(nanoseconds(1));
  EXPECT_EQ(cb->State(), StateHalfOpen);
}

TEST_F(BreakerTest, StatusRequestsWork) {
  CircuitBreakers registry(env());
  auto cb = registry.GetDefaultCircuitBreaker("heartbeat");
  // A request returning base::Status is counted like a Result request.
  base::Status s = cb->Execute([]() -> base::Status { return base::OkStatus(); });
  EXPECT_TRUE(s.ok());
  EXPECT_EQ(cb->Counts().TotalSuccesses, 1u);
}

TEST_F(BreakerTest, FaultCountsAsFailureAndGoesOn) {
  testing::LogCapture log;
  CircuitBreakers registry(env());
  auto cb = registry.GetDefaultCircuitBreaker("heartbeat");
  (void)cb->Execute([] { return Fail("earlier"); });
  (void)cb->Execute([] { return Fail("earlier"); });

  // The thrown fault counts as the third failure in a row and is rethrown to the caller.
  EXPECT_THROW((void)cb->Execute([]() -> base::Result<int> { throw std::runtime_error("kaboom"); }),
               std::runtime_error);
  EXPECT_EQ(cb->State(), StateOpen) << "the fault was the third failure in a row";
  EXPECT_THAT(cb->OpenError().message(), HasSubstr("last err:earlier,"))
      << "a fault leaves the last error alone";
  auto messages = log.Messages();
  auto it = std::find(messages.begin(), messages.end(),
                      "fatal error kaboom in heartbeat Execute will panic");
  ASSERT_NE(it, messages.end());
  // The log line naming the fault is followed by a non-empty call-stack line.
  ASSERT_NE(it + 1, messages.end()) << "the call stack follows";
  EXPECT_FALSE((it + 1)->empty());
}

TEST_F(BreakerTest, RegistryKeepsOneBreakerPerName) {
  CircuitBreakers registry(env());
  auto a = registry.GetDefaultCircuitBreaker("heartbeat");
  (void)a->Execute([] { return Fail(); });
  auto again = registry.GetDefaultCircuitBreaker("heartbeat");
  // The same name returns the same shared breaker, with its counts kept.
  EXPECT_EQ(a, again);
  EXPECT_EQ(again->Counts().TotalFailures, 1u);
  EXPECT_NE(registry.GetDefaultCircuitBreaker("updateInfo"), a);
  EXPECT_EQ(registry.GetDefaultCircuitBreaker("updateInfo")->Name(), "updateInfo");
}

TEST_F(BreakerTest, ConcurrentFirstUseAndCalls) {
  CircuitBreakers registry(env());
  constexpr int kThreads = 8;
  constexpr int kCalls = 200;
  std::vector<std::shared_ptr<CircuitBreaker>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        // Even i asks for updateInfo, so each thread's first breaker is updateInfo's.
        auto cb = registry.GetDefaultCircuitBreaker(i % 2 ? "heartbeat" : "updateInfo");
        if (i == 0) seen[t] = cb;
        (void)cb->Execute([] { return Ok(); });
        (void)cb->OpenError();
      }
    });
  }
  for (auto& t : threads) t.join();
  std::set<CircuitBreaker*> distinct;
  for (const auto& cb : seen) distinct.insert(cb.get());
  EXPECT_EQ(distinct.size(), 1u) << "every thread got the one updateInfo breaker";
  auto hb = registry.GetDefaultCircuitBreaker("heartbeat")->Counts();
  auto ui = registry.GetDefaultCircuitBreaker("updateInfo")->Counts();
  // 8 threads times 200 calls give 1600 successes, split across the two breakers and none lost to
  // races.
  EXPECT_EQ(hb.TotalSuccesses + ui.TotalSuccesses, static_cast<uint32_t>(kThreads * kCalls));
}

}  // namespace
}  // namespace zorvex::circuitbreaker
