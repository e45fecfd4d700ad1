// Retry policies around whole service operations: whether to try again, how long to wait
// (exponential back-off with jitter, and a slower schedule while a recent write is still
// spreading through the service), and the loop that runs the attempts under the caller's context.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <shared_mutex>
#include <string>
#include <utility>

#include "base/clock.h"
#include "base/process_wide.h"
#include "base/random.h"
#include "base/result.h"
#include "sdk/common/context.h"
#include "sdk/common/http.h"
#include "sdk/common/marshal.h"
#include "sdk/common/read_seek_closer.h"

namespace zorvex::sdk {

// A typed response of a service operation.
class KYVResponse {
 public:
  virtual ~KYVResponse() = default;
  virtual std::shared_ptr<Response> HTTPResponse() const = 0;
};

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

// The end of the current eventual-consistency window, process-wide. Mode "inprocess" keeps it
// in memory; mode "file" reads it as the modification time of a file (missing: no window),
// under an advisory lock on the file name plus ".lock".
class EcContext {
 public:
  // From a KYV_LUM_SDK_EC_CONFIG value ("inprocess" or "file,/path").
  static std::shared_ptr<EcContext> FromConfig(std::string_view config);

  std::optional<base::SystemTime> GetEndOfWindow() const;
  base::Status SetEndOfWindow(std::optional<base::SystemTime> end);
  bool file_mode() const { return !path_.empty(); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  mutable std::shared_mutex mu_;
  std::optional<base::SystemTime> end_;  // in-process mode, guarded by mu_
};

// The process-wide window that every call shares, made on first use from
// KYV_LUM_SDK_EC_CONFIG, and its accessor.
base::ProcessWide<EcContext>& ProcessEcContext();
inline std::shared_ptr<EcContext> GetEcContext() { return ProcessEcContext().Get(); }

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

// A request that may carry a binary body and its own retry policy.
class KYVRetryableRequest : public KYVRequest {
 public:
  // The binary body, or null.
  virtual std::shared_ptr<KYVReadSeekCloser> BinaryRequestBody() const { return nullptr; }
  virtual std::optional<sdk::RetryPolicy> RetryPolicy() const { return std::nullopt; }
};

// One attempt: builds the HTTP request from the record (with the extra headers) and calls the
// service.
using KYVOperation =
    std::function<OperationResult(const ContextPtr& ctx, const KYVRequest& request,
                                  const std::shared_ptr<KYVReadSeekCloser>& binary_body,
                                  const std::map<std::string, std::string>& extra_headers)>;

struct RetryOptions {
  std::shared_ptr<base::Clock> clock;  // null: the real clock
  // Waits between attempts; null: a RealContextSleeper (the context's end ends the wait).
  std::shared_ptr<ContextSleeper> sleeper;
};

// Runs the operation under the policy until it says stop, the attempts are used up, the next
// wait would pass the context's deadline, or the context ends. The attempts run on the
// caller's thread; every wait in them (back-off, transport, the refreshable-credential waits)
// ends with the context, and a context that has ended by then makes the result its error, with
// the latest attempt's response inside.
OperationResult Retry(const ContextPtr& ctx, const KYVRequest& request,
                      const KYVOperation& operation, const RetryPolicy& policy,
                      const RetryOptions& options = {});

// The SDK's pseudo-random source: the jitter of the default policies. Every new base client
// seeds it again; it is the SDK's own, apart from the process's other random numbers.
using RandomSource = base::RandomSource;

// The process-wide source and its accessor.
base::ProcessWide<RandomSource>& ProcessRandomSource();
inline void SeedRetryRandom(uint64_t seed) { ProcessRandomSource().Get()->Seed(seed); }
inline double RetryRandomFraction() { return ProcessRandomSource().Get()->Fraction(); }

inline constexpr std::string_view kNonSeekableBodyText =
    "Unable to perform Retry on this request body type, which did not implement seek() interface";
inline constexpr std::string_view kDeadlineExceedsText =
    "now() + computed backoff duration exceeds request deadline";

}  // namespace zorvex::sdk
