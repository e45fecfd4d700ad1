// The retry policies: whether an attempt's outcome is worth another one and how long to wait
// before it (see retry_policy.h).
#include "sdk/call/retry_policy.h"

#include <algorithm>
#include <cmath>
#include <random>

#include "base/format.h"
#include "base/timefmt.h"
#include "sdk/core/log.h"
#include "sdk/core/transport_error.h"
#include "sdk/records/service_error.h"

namespace zorvex::sdk {

namespace {

using std::chrono::nanoseconds;

// Default back-off for attempt n is 2^(n-1) seconds, capped at 30: 1, 2, 4, 8, 16, 30, 30.
constexpr double kDefaultMaxSleep = 30;
constexpr double kDefaultBase = 2;
// Eventual-consistency back-off is 3.52^(n-1) seconds, capped at 45: 1, 3.52, 12.39, 43.61, then
// 45.
constexpr double kEcMaxSleep = 45;
constexpr double kEcBase = 3.52;
// Eight attempts have seven waits; MaxCumulativeBackoffWithoutJitter of the default policy is
// 1+2+4+8+16+30+30 = 91 s.
constexpr uint32_t kDefaultAttempts = 8;
constexpr uint32_t kEcAttempts = 9;

// Truncates to whole milliseconds: 1.2345 s becomes 1234 ms.
nanoseconds SecondsToDuration(double seconds) {
  // Whole milliseconds.
  auto ms = static_cast<int64_t>(std::floor(seconds * 1000.0));
  return std::chrono::milliseconds(ms);
}

// The test seams with defaults filled in; the closures below capture a copy of this struct.
struct ResolvedSeams {
  std::shared_ptr<base::Clock> clock;
  std::function<double()> random;
  std::shared_ptr<EcContext> ec;
};

ResolvedSeams Resolve(const RetrySeams& seams) {
  ResolvedSeams r;
  r.clock = seams.clock ? seams.clock : base::RealClock();
  r.random = seams.random ? seams.random : RetryRandomFraction;
  r.ec = seams.ec_context;  // resolved lazily: the process-wide context is made on first use
  return r;
}

std::shared_ptr<EcContext> EcOf(const ResolvedSeams& s) { return s.ec ? s.ec : GetEcContext(); }

// 0 when the outcome carries no HTTP response, as after a transport failure.
int StatusOf(const KYVOperationResponse& r) {
  auto http = r.HTTPResponse();
  return http ? http->status_code : 0;
}

// Both must hold: an ok result with a non-2xx status does not count as success.
bool SucceededWith2xx(const KYVOperationResponse& r) {
  int status = StatusOf(r);
  return r.Result.ok() && status >= 200 && status <= 299;
}

PolicyChoice UseUnchanged(const RetryPolicy& p) { return PolicyChoice{p, std::nullopt, 1.0}; }

// A match needs the exact status and code pair, so "ResourceAlreadyExists" under 404 does not
// match.
bool AffectedByEventualConsistency(int status, const std::string& code) {
  static const std::pair<int, const char*> kCodes[] = {
      {400, "RelatedResourceNotAuthorizedOrNotFound"}, {404, "NotAuthorizedOrNotFound"},
      {409, "NotAuthorizedOrResourceAlreadyExists"},   {409, "ResourceAlreadyExists"},
      {400, "InsufficientServicePermissions"},         {400, "ResourceDisabled"},
  };
  for (const auto& [s, c] : kCodes) {
    if (s == status && code == c) return true;
  }
  return false;
}

// The order matters. A 2xx success stops, and anything retryable by default retries whatever the
// window. A service error retries only when its pair is in the table and the window end captured
// at the start of Retry is not yet past. Everything else stops, so the window passing during the
// retries ends them.
std::function<bool(const KYVOperationResponse&)> EcShouldRetry(const ResolvedSeams& seams) {
  return [seams](const KYVOperationResponse& r) {
    if (SucceededWith2xx(r)) {
      Debugf("EC.ShouldRetryOperation, status = %v, 2xx, returning false", StatusOf(r));
      return false;
    }
    if (IsErrorRetryableByDefault(r.Error())) return true;
    const ServiceError* se = r.Error() ? IsServiceError(*r.Error()) : nullptr;
    if (se == nullptr) return false;
    base::SystemTime now = seams.clock->Now();
    std::string window = r.EndOfWindowTime
                             ? base::FormatTime(*r.EndOfWindowTime, base::kMessageTimeLayout, false)
                             : std::string("<nil>");
    std::string now_text = base::FormatTime(now, base::kMessageTimeLayout, false);
    if (r.EndOfWindowTime && *r.EndOfWindowTime >= now) {
      if (AffectedByEventualConsistency(se->GetHTTPStatusCode(), se->GetCode())) {
        Debugf(
            "EC.ShouldRetryOperation, affected by EC, EC is present: endOfWindowTime = %v, now = "
            "%v",
            window, now_text);
        return true;
      }
      return false;
    }
    Debugf(
        "EC.ShouldRetryOperation, no EC or in the past, returning false: endOfWindowTime = %v, now "
        "= %v",
        window, now_text);
    return false;
  };
}

// The EC curve is scaled by the factor but never falls below the ordinary policy's wait for the
// same attempt. For example, attempt 3 with factor 0.5 gives max(12.3904*0.5, 4) = 6.1952 s.
double EcBackoff(uint32_t attempt, double factor, const RetryPolicy* ordinary) {
  double f = BackoffWithoutJitter(attempt, 0, kEcMaxSleep, kEcBase) * factor;
  double g = ordinary
                 ? BackoffWithoutJitter(attempt, ordinary->MinSleepBetween,
                                        ordinary->MaxSleepBetween, ordinary->ExponentialBackoffBase)
                 : 0;
  return std::max(f, g);
}

// For the default EC policy the eight waits sum to 1+3.52+12.39+43.614+4*45 = 240.524 s, each
// truncated to milliseconds and unscaled.
double EcMaxCumulativeBackoff(const RetryPolicy& ec) {
  if (ec.MaximumNumberAttempts == 0) return ec.MaximumCumulativeBackoffWithoutJitter;
  double total = 0;
  for (uint32_t n = 1; n < ec.MaximumNumberAttempts; n++) {
    total +=
        std::floor(EcBackoff(n, 1.0, ec.NonEventuallyConsistentPolicy.get()) * 1000.0) / 1000.0;
  }
  return total;
}

// Three cases. With no window, or a window already past, the ordinary policy runs unchanged. When
// the window ends within the ordinary policy's total wait, the ordinary timing runs with the EC
// retry rule. Otherwise the EC policy runs with its waits scaled by the time left over its
// unscaled total. With defaults, a window 481 s away gives about 481/240.524 = 2.0, and one 60 s
// away takes the ordinary timing because 91 >= 60.
std::function<PolicyChoice(const RetryPolicy&)> DecideByWindow(const ResolvedSeams& seams) {
  return [seams](const RetryPolicy& self) -> PolicyChoice {
    // self may be either half: an EC policy yields its ordinary half, and any other policy stands
    // for itself.
    const RetryPolicy ordinary =
        self.NonEventuallyConsistentPolicy ? *self.NonEventuallyConsistentPolicy : self;
    base::SystemTime now = seams.clock->Now();
    auto end = EcOf(seams)->GetEndOfWindow();
    if (!end) {
      Debugf("Use default timing and strategy, no EC window set");
      return PolicyChoice{ordinary, std::nullopt, 1.0};
    }
    if (*end < now) {
      Debugf("Use default timing and strategy, end of EC window is in the past");
      return PolicyChoice{ordinary, std::nullopt, 1.0};
    }
    auto to_end = std::chrono::duration_cast<nanoseconds>(*end - now);
    double d = std::chrono::duration<double>(to_end).count();
    double max_cumulative = MaxCumulativeBackoffWithoutJitter(ordinary);
    Debugf("durationToEndOfWindow = %v, maxCumulativeBackoffWithoutJitter = %v", to_end,
           SecondsToDuration(max_cumulative));
    if (max_cumulative >= d) {
      Debugf("Use default timing, end of EC window is sooner than default retries");
      RetryPolicy p = ordinary;
      p.ShouldRetryOperation = EcShouldRetry(seams);
      return PolicyChoice{p, end, 1.0};
    }
    double ec_max = EcMaxCumulativeBackoff(self);
    // A zero total falls back to 1.0 to avoid dividing by zero. Windows between the two totals
    // (say 120 s) give factors below 1, and EcBackoff then keeps each wait at least the ordinary
    // one.
    double factor = ec_max > 0 ? d / ec_max : 1.0;
    Debugf(
        "Use eventually consistent timing, durationToEndOfWindow = %v, "
        "maximumCumulativeBackoffWithoutJitter = %v, backoffScalingFactor = %.2f",
        to_end, SecondsToDuration(ec_max), factor);
    return PolicyChoice{self, end, factor};
  };
}

// Table entries decide first; otherwise any status from 500 to 504 retries. So 501
// "MethodNotImplemented" does not retry, but 501 with any other code does, and 409 or 429 retry
// only with their listed codes.
bool IsRetriableServiceError(const ServiceError& se) {
  struct Entry {
    int status;
    const char* code;
    bool retry;
  };
  static const Entry kTable[] = {
      {409, "IncorrectState", true},
      {429, "TooManyRequests", true},
      {501, "MethodNotImplemented", false},
  };
  for (const auto& e : kTable) {
    if (e.status == se.GetHTTPStatusCode() && se.GetCode() == e.code) return e.retry;
  }
  return se.GetHTTPStatusCode() >= 500 && se.GetHTTPStatusCode() <= 504;
}

}  // namespace

// A failed result yields the response attached to its error; a successful one yields null when it
// holds no response.
std::shared_ptr<Response> KYVOperationResponse::HTTPResponse() const {
  if (!Result.ok()) return ResponseOf(Result.error());
  return *Result ? (*Result)->HTTPResponse() : nullptr;
}

base::ProcessWide<RandomSource>& ProcessRandomSource() {
  static base::ProcessWide<RandomSource> source([] { return std::make_shared<RandomSource>(); });
  return source;
}

std::string RetryPolicy::String() const {
  return base::Sprintf(
      "{MaximumNumberAttempts=%v, MinSleepBetween=%v, MaxSleepBetween=%v, "
      "ExponentialBackoffBase=%v, NonEventuallyConsistentPolicy=%v}",
      MaximumNumberAttempts, MinSleepBetween, MaxSleepBetween, ExponentialBackoffBase,
      NonEventuallyConsistentPolicy);
}

// min is applied before max, so when min exceeds max the result is max.
double BackoffWithoutJitter(uint32_t attempt, double min, double max, double base) {
  double s = std::pow(base, static_cast<double>(attempt) - 1.0);
  s = std::max(s, min);
  return std::min(s, max);
}

// Counts the waits between attempts, one fewer than the attempts, each truncated to whole seconds.
// With unlimited attempts the configured limit is returned instead.
double MaxCumulativeBackoffWithoutJitter(const RetryPolicy& policy) {
  if (policy.MaximumNumberAttempts == 0) return policy.MaximumCumulativeBackoffWithoutJitter;
  double total = 0;
  for (uint32_t n = 1; n < policy.MaximumNumberAttempts; n++) {
    total += std::floor(BackoffWithoutJitter(n, policy.MinSleepBetween, policy.MaxSleepBetween,
                                             policy.ExponentialBackoffBase));
  }
  return total;
}

// The reset and timeout flags come from the detail As finds; the broken-connection text is
// searched through the whole cause chain.
bool IsNetworkError(const base::Error& err) {
  if (const auto* d = err.As<TransportErrorDetail>()) {
    if (d->connection_reset || d->timeout) return true;
  }
  for (const base::Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->message().find(kConnectionBrokenText) != std::string::npos) return true;
  }
  return false;
}

bool IsErrorRetryableByDefault(const base::Error* err) {
  if (err == nullptr) return false;
  if (IsNetworkError(*err)) return true;
  if (const auto* d = err->As<TransportErrorDetail>(); d != nullptr && d->unexpected_eof) {
    return true;
  }
  if (const ServiceError* se = IsServiceError(*err)) return IsRetriableServiceError(*se);
  return false;
}

bool DefaultShouldRetryOperation(const KYVOperationResponse& r) {
  if (SucceededWith2xx(r)) return false;
  return IsErrorRetryableByDefault(r.Error());
}

// One attempt, never retried, zero wait; DeterminePolicyToUse keeps it as is.
RetryPolicy NoRetryPolicy() {
  RetryPolicy p;
  p.MaximumNumberAttempts = 1;
  p.ShouldRetryOperation = [](const KYVOperationResponse&) { return false; };
  p.NextDuration = [](const KYVOperationResponse&) { return nanoseconds::zero(); };
  p.DeterminePolicyToUse = UseUnchanged;
  return p;
}

RetryPolicy DefaultRetryPolicyWithoutEventualConsistency(const RetrySeams& seams) {
  ResolvedSeams s = Resolve(seams);
  RetryPolicy p;
  p.MaximumNumberAttempts = kDefaultAttempts;
  p.ShouldRetryOperation = DefaultShouldRetryOperation;
  p.NextDuration = [random = s.random](const KYVOperationResponse& r) {
    double sleep = BackoffWithoutJitter(r.AttemptNumber, 0, kDefaultMaxSleep, kDefaultBase);
    // The random seam's value is added as seconds of jitter before the milliseconds are truncated.
    return SecondsToDuration(sleep + random());
  };
  p.MinSleepBetween = 0;
  p.MaxSleepBetween = kDefaultMaxSleep;
  p.ExponentialBackoffBase = kDefaultBase;
  p.DeterminePolicyToUse = UseUnchanged;
  return p;
}

// A policy that already has an ordinary half is returned unchanged, so wrapping twice changes
// nothing. Otherwise the given policy becomes the ordinary half and the EC policy allows nine
// attempts.
RetryPolicy EventuallyConsistentRetryPolicy(const RetryPolicy& policy, const RetrySeams& seams) {
  if (policy.NonEventuallyConsistentPolicy) return policy;
  ResolvedSeams s = Resolve(seams);
  auto ordinary = std::make_shared<const RetryPolicy>(policy);
  RetryPolicy p;
  p.MaximumNumberAttempts = kEcAttempts;
  p.ShouldRetryOperation = EcShouldRetry(s);
  p.NextDuration = [random = s.random, ordinary](const KYVOperationResponse& r) {
    // The scaling factor arrives in each attempt's response, set from the PolicyChoice made once
    // per Retry.
    double sleep = EcBackoff(r.AttemptNumber, r.BackoffScalingFactor, ordinary.get());
    nanoseconds next = SecondsToDuration(sleep + random());
    Debugf(
        "EventuallyConsistentRetryPolicy.NextDuration for attempt %v: sleepTime = %.1fs, "
        "nextDuration = %v",
        r.AttemptNumber, sleep, next);
    return next;
  };
  p.MinSleepBetween = 0;
  p.MaxSleepBetween = kEcMaxSleep;
  p.ExponentialBackoffBase = kEcBase;
  p.DeterminePolicyToUse = DecideByWindow(s);
  p.NonEventuallyConsistentPolicy = ordinary;
  return p;
}

RetryPolicy DefaultRetryPolicy(const RetrySeams& seams) {
  return EventuallyConsistentRetryPolicy(DefaultRetryPolicyWithoutEventualConsistency(seams),
                                         seams);
}

RetryPolicy NewRetryPolicyWithOptions(std::initializer_list<RetryPolicyOption> options,
                                      const RetrySeams& seams) {
  RetryPolicy p = DefaultRetryPolicy(seams);
  // Options apply in order onto DefaultRetryPolicy, so later ones override earlier ones.
  // ReplaceWithValuesFromRetryPolicy replaces everything, the EC wrapping included.
  for (const auto& option : options) option(p);
  return p;
}

RetryPolicyOption ReplaceWithValuesFromRetryPolicy(RetryPolicy policy) {
  return [policy = std::move(policy)](RetryPolicy& p) { p = policy; };
}

RetryPolicyOption WithMaximumNumberAttempts(uint32_t attempts) {
  return [attempts](RetryPolicy& p) { p.MaximumNumberAttempts = attempts; };
}

RetryPolicyOption WithShouldRetryOperation(
    std::function<bool(const KYVOperationResponse&)> predicate) {
  return [predicate = std::move(predicate)](RetryPolicy& p) { p.ShouldRetryOperation = predicate; };
}

RetryPolicyOption WithNextDuration(
    std::function<std::chrono::nanoseconds(const KYVOperationResponse&)> next) {
  return [next = std::move(next)](RetryPolicy& p) { p.NextDuration = next; };
}

RetryPolicyOption WithSleepBetween(std::chrono::nanoseconds min, std::chrono::nanoseconds max) {
  return [min, max](RetryPolicy& p) {
    // Durations truncate to whole seconds, so 1500 ms becomes 1.
    p.MinSleepBetween =
        static_cast<double>(std::chrono::duration_cast<std::chrono::seconds>(min).count());
    p.MaxSleepBetween =
        static_cast<double>(std::chrono::duration_cast<std::chrono::seconds>(max).count());
  };
}

RetryPolicyOption WithExponentialBackoffBase(double base) {
  return [base](RetryPolicy& p) { p.ExponentialBackoffBase = base; };
}

RetryPolicyOption WithDeterminePolicyToUse(std::function<PolicyChoice(const RetryPolicy&)> fn) {
  return [fn = std::move(fn)](RetryPolicy& p) { p.DeterminePolicyToUse = fn; };
}

RetryPolicyOption WithNonEventuallyConsistentPolicy(std::shared_ptr<const RetryPolicy> policy) {
  return [policy = std::move(policy)](RetryPolicy& p) { p.NonEventuallyConsistentPolicy = policy; };
}

RetryPolicyOption WithEventualConsistency(const RetrySeams& seams) {
  // Wraps the policy as built so far. Options after it change the EC policy, not the ordinary half
  // it captured.
  return [seams](RetryPolicy& p) { p = EventuallyConsistentRetryPolicy(p, seams); };
}

}  // namespace zorvex::sdk
