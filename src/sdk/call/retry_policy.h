// Retry policies of whole service operations: whether to try again after an attempt's outcome
// and how long to wait (exponential back-off with jitter, and a slower schedule while a recent
// write is still spreading through the service, see consistency_window.h). The loop that runs
// the attempts under a policy is in retry.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>

#include "base/clock.h"
#include "base/process_wide.h"
#include "base/random.h"
#include "base/result.h"
#include "sdk/call/consistency_window.h"
#include "sdk/core/http.h"
#include "sdk/core/operation.h"

namespace zorvex::sdk {

// The outcome of one attempt or of a whole retried operation: the typed response, or the error
// (which carries the HTTP response when one came, see ResponseOf).
using OperationResult = base::Result<std::shared_ptr<KYVResponse>>;

// What the policy functions see after each attempt.
struct KYVOperationResponse {
  OperationResult Result = std::shared_ptr<KYVResponse>();
  uint32_t AttemptNumber = 0;  // 1 for the first attempt
  std::optional<base::SystemTime> EndOfWindowTime;
  double BackoffScalingFactor = 1.0;
  base::SystemTime InitialAttemptTime{};

  // The typed response of a successful attempt, else null.
  std::shared_ptr<KYVResponse> Response() const { return Result.ok() ? *Result : nullptr; }
  // The attempt's error, else null.
  const base::Error* Error() const { return Result.ok() ? nullptr : &Result.error(); }
  // The HTTP response of the attempt, whether it succeeded or not; null when none came.
  std::shared_ptr<sdk::Response> HTTPResponse() const;
};

struct RetryPolicy;
struct PolicyChoice;

struct RetryPolicy {
  uint32_t MaximumNumberAttempts = 0;  // 0: unlimited
  std::function<bool(const KYVOperationResponse&)> ShouldRetryOperation;
  std::function<std::chrono::nanoseconds(const KYVOperationResponse&)> NextDuration;
  double MinSleepBetween = 0;  // seconds
  double MaxSleepBetween = 0;  // seconds
  double ExponentialBackoffBase = 0;
  std::function<PolicyChoice(const RetryPolicy&)> DeterminePolicyToUse;
  std::shared_ptr<const RetryPolicy> NonEventuallyConsistentPolicy;
  double MaximumCumulativeBackoffWithoutJitter = 0;  // seconds

  std::string String() const;
};

// The policy a call runs under, with the consistency window and the back-off scaling factor.
struct PolicyChoice {
  RetryPolicy policy;
  std::optional<base::SystemTime> end_of_window;
  double backoff_scaling_factor = 1.0;
};

// Seams of the policies: the clock the window is compared with, the uniform [0, 1) jitter
// source, and the consistency window. Null members take the process-wide defaults.
struct RetrySeams {
  std::shared_ptr<base::Clock> clock;
  std::function<double()> random;
  std::shared_ptr<EcContext> ec_context;
};

RetryPolicy NoRetryPolicy();
RetryPolicy DefaultRetryPolicyWithoutEventualConsistency(const RetrySeams& seams = {});
RetryPolicy DefaultRetryPolicy(const RetrySeams& seams = {});
// Wraps an ordinary policy for eventual consistency (a wrapping policy is returned unchanged).
RetryPolicy EventuallyConsistentRetryPolicy(const RetryPolicy& policy,
                                            const RetrySeams& seams = {});

bool DefaultShouldRetryOperation(const KYVOperationResponse& r);
// `err` is null for a call without an error.
bool IsErrorRetryableByDefault(const base::Error* err);
bool IsNetworkError(const base::Error& err);

// b^(n-1) raised to at least `min` and lowered to at most `max` (seconds).
double BackoffWithoutJitter(uint32_t attempt, double min, double max, double base);
// Sum of the back-off without jitter over attempts 1..(attempts-1), each truncated to whole
// seconds; the cumulative cap for unlimited attempts.
double MaxCumulativeBackoffWithoutJitter(const RetryPolicy& policy);

using RetryPolicyOption = std::function<void(RetryPolicy&)>;
RetryPolicy NewRetryPolicyWithOptions(std::initializer_list<RetryPolicyOption> options,
                                      const RetrySeams& seams = {});
RetryPolicyOption ReplaceWithValuesFromRetryPolicy(RetryPolicy policy);
RetryPolicyOption WithMaximumNumberAttempts(uint32_t attempts);
RetryPolicyOption WithShouldRetryOperation(
    std::function<bool(const KYVOperationResponse&)> predicate);
RetryPolicyOption WithNextDuration(
    std::function<std::chrono::nanoseconds(const KYVOperationResponse&)> next);
RetryPolicyOption WithSleepBetween(std::chrono::nanoseconds min, std::chrono::nanoseconds max);
RetryPolicyOption WithExponentialBackoffBase(double base);
RetryPolicyOption WithDeterminePolicyToUse(std::function<PolicyChoice(const RetryPolicy&)> fn);
RetryPolicyOption WithNonEventuallyConsistentPolicy(std::shared_ptr<const RetryPolicy> policy);
RetryPolicyOption WithEventualConsistency(const RetrySeams& seams = {});

// The SDK's pseudo-random source: the jitter of the default policies. Every new base client
// seeds it again; it is the SDK's own, apart from the process's other random numbers.
using RandomSource = base::RandomSource;

// The process-wide source and its accessor.
base::ProcessWide<RandomSource>& ProcessRandomSource();
inline void SeedRetryRandom(uint64_t seed) { ProcessRandomSource().Get()->Seed(seed); }
inline double RetryRandomFraction() { return ProcessRandomSource().Get()->Fraction(); }

}  // namespace zorvex::sdk
