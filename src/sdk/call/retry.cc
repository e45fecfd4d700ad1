/*
 * Runs a service operation's attempts under a retry policy. Retry first rejects policies that
 * ValidatePolicy finds unusable. RunAttempts then takes the effective policy from
 * DeterminePolicyToUse. Before each attempt it rewinds a seekable binary body, after each it asks
 * ShouldRetryOperation, and between attempts it waits NextDuration unless that wait would pass the
 * context's deadline. The latest HTTP response is passed back by reference, so Retry can still
 * attach it when an attempt throws or the context has ended.
 */
#include "sdk/call/retry.h"

#include <cstdio>
#include <exception>

#include "base/format.h"
#include "base/stacktrace.h"
#include "sdk/core/log.h"

namespace zorvex::sdk {

using std::chrono::nanoseconds;

namespace {

// Only a policy with an ordinary half (NonEventuallyConsistentPolicy) is checked for bounds. If
// either half allows unlimited attempts, it needs a positive cumulative back-off, because that
// field then stands in as its total wait when the window is compared.
base::Status ValidatePolicy(const RetryPolicy& p) {
  // The problems joined by ", ". A plain string rather than a vector of texts: GCC 12 at -O2
  // reports a false -Wfree-nonheap-object for the vector once this is inlined into Retry.
  std::string problems;
  auto add = [&problems](std::string_view problem) {
    if (!problems.empty()) problems += ", ";
    problems += problem;
  };
  if (!p.ShouldRetryOperation) add("ShouldRetryOperation may not be nil");
  if (!p.NextDuration) add("NextDuration may not be nil");
  if (p.NonEventuallyConsistentPolicy) {
    if (p.MaximumNumberAttempts == 0 && p.MaximumCumulativeBackoffWithoutJitter <= 0) {
      add("If eventual consistency is handled, and the MaximumNumberAttempts of the EC retry "
          "policy is 0 (unlimited attempts), then the MaximumCumulativeBackoffWithoutJitter of "
          "the EC retry policy must be positive; used WithUnlimitedAttempts instead");
    }
    const RetryPolicy& o = *p.NonEventuallyConsistentPolicy;
    if (o.MaximumNumberAttempts == 0 && o.MaximumCumulativeBackoffWithoutJitter <= 0) {
      add("If eventual consistency is handled, and the MaximumNumberAttempts of the non-EC "
          "retry policy is 0 (unlimited attempts), then the MaximumCumulativeBackoffWithoutJitter "
          "of the non-EC retry policy must be positive; used WithUnlimitedAttempts instead");
    }
  }
  if (problems.empty()) return base::OkStatus();
  return base::Error(std::move(problems), base::ErrorKind::kInvalidArgument);
}

// Returns the first result the policy does not retry, an error that stops retrying early, or the
// last attempt's result once the attempts are used up.
OperationResult RunAttempts(const ContextPtr& ctx, const KYVRequest& request,
                            const KYVOperation& operation, const RetryPolicy& policy,
                            const RetryOptions& options, std::shared_ptr<Response>& latest) {
  const auto& clock = options.clock ? *options.clock : *base::RealClock();
  RealContextSleeper context_sleeper;
  ContextSleeper& sleeper = options.sleeper ? *options.sleeper : context_sleeper;
  // Only a KYVRetryableRequest can carry a binary body; for any other request the cast is null and
  // no body is sent.
  auto* retryable = dynamic_cast<const KYVRetryableRequest*>(&request);
  std::shared_ptr<KYVReadSeekCloser> body = retryable ? retryable->BinaryRequestBody() : nullptr;
  // Closes the body on every way out of this function, an exception included.
  struct CloseBody {
    std::shared_ptr<KYVReadSeekCloser> body;
    ~CloseBody() {
      if (body) (void)body->Close();
    }
  } close_body{body};

  bool seekable = false;
  int64_t position = 0;
  // With a single attempt allowed no rewind is ever needed, so seekability is not probed. A failed
  // Seek to read the current position counts as not seekable.
  if (body && policy.MaximumNumberAttempts != 1) {
    seekable = body->Seekable();
    if (seekable) {
      auto pos = body->Seek(0, SEEK_CUR);
      if (pos.ok())
        position = *pos;
      else
        seekable = false;
    }
  }

  // Without a DeterminePolicyToUse the policy runs as given, with no window and a back-off factor
  // of 1.0.
  PolicyChoice choice = policy.DeterminePolicyToUse ? policy.DeterminePolicyToUse(policy)
                                                    : PolicyChoice{policy, std::nullopt, 1.0};
  const RetryPolicy& effective = choice.policy;
  Debugf("Retry policy to use: %v", effective);

  // The header follows the caller's policy, not the effective one: "false" only when it allows
  // exactly one attempt.
  std::map<std::string, std::string> extra_headers = {
      {"wmk-client-retries", policy.MaximumNumberAttempts == 1 ? "false" : "true"}};

  base::SystemTime start = clock.Now();
  OperationResult last = std::shared_ptr<KYVResponse>();
  // MaximumNumberAttempts 0 means unlimited; the loop then ends only through a return.
  for (uint32_t n = 1; effective.MaximumNumberAttempts == 0 || n <= effective.MaximumNumberAttempts;
       n++) {
    Debugf("operation attempt #%v", n);
    std::shared_ptr<KYVReadSeekCloser> attempt_body = body;
    if (seekable) {
      // Each attempt gets a fresh reader over the same stream, sought back to the starting
      // position, so a retry resends the whole body.
      attempt_body = NewKYVReadSeekCloser(body->stream());
      (void)attempt_body->Seek(position, SEEK_SET);
    }
    last = operation(ctx, request, attempt_body, extra_headers);
    KYVOperationResponse r;
    r.Result = last;
    // latest is set before anything later can return or throw, so Retry always holds the newest
    // response.
    latest = r.HTTPResponse();
    r.AttemptNumber = n;
    r.EndOfWindowTime = choice.end_of_window;
    r.BackoffScalingFactor = choice.backoff_scaling_factor;
    r.InitialAttemptTime = start;

    if (!effective.ShouldRetryOperation(r)) return last;
    // With unlimited attempts n never equals 0, so this never breaks.
    if (n == effective.MaximumNumberAttempts) break;  // used up: no wait after the last one
    // A body that cannot be rewound cannot be resent. A retry the policy asked for becomes an
    // error: kInvalidArgument after a successful attempt; after a failed one, "<cause>. <text>"
    // with the cause's kind and the cause attached.
    if (body && !seekable) {
      if (last.ok()) {
        return WithResponse(
            base::Error(std::string(kNonSeekableBodyText), base::ErrorKind::kInvalidArgument),
            r.HTTPResponse());
      }
      const base::Error& cause = last.error();
      return WithResponse(
          base::Error(base::Sprintf("%s. %s", cause.message(), kNonSeekableBodyText), cause.kind())
              .WithCause(cause),
          r.HTTPResponse());
    }
    nanoseconds wait = effective.NextDuration(r);
    // The deadline is compared on the monotonic clock. With 10 s left and a 12 s wait, the call
    // returns a kTimeout error at once instead of sleeping.
    if (auto deadline = ctx->Deadline(); deadline && clock.Monotonic() + wait > *deadline) {
      return WithResponse(base::Error(std::string(kDeadlineExceedsText), base::ErrorKind::kTimeout),
                          r.HTTPResponse());
    }
    Debugf("waiting %v before retrying operation", wait);
    // A failed sleep, such as the context ending, returns the sleeper's error with the latest
    // response.
    if (auto st = sleeper.Sleep(*ctx, wait); !st.ok()) return WithResponse(st.error(), latest);
  }
  // The latency is logged only when the attempts are used up, not on an earlier return.
  Debugf("Total Latency for this API call is: %v ms",
         std::chrono::duration_cast<std::chrono::milliseconds>(clock.Now() - start).count());
  return last;
}

}  // namespace

OperationResult Retry(const ContextPtr& ctx_in, const KYVRequest& request,
                      const KYVOperation& operation, const RetryPolicy& policy,
                      const RetryOptions& options) {
  // A null context is replaced by Background, so the code below never checks for null.
  ContextPtr ctx = ctx_in ? ctx_in : Context::Background();
  // An invalid policy fails before any attempt, so its error carries no response.
  if (auto st = ValidatePolicy(policy); !st.ok()) return st.error();

  std::shared_ptr<Response> latest;  // the HTTP response of the latest attempt
  OperationResult result = std::shared_ptr<KYVResponse>();
  try {
    result = RunAttempts(ctx, request, operation, policy, options, latest);
  } catch (...) {
    std::string report = base::Sprintf(
        "panicked while retrying operation. Panic was: %s\nStack: %s",
        base::FaultText(std::current_exception(), "unknown exception"), base::StackTrace(1024));
    Debugf("%s", report);
    result = base::Error(report);
  }
  // A context that ended during the attempts decides the result, whatever the last attempt
  // made of it: the caller asked to stop.
  if (ctx->Done()) return WithResponse(ctx->Err().error(), latest);
  // Reached only when the context has not ended, so an ended context always overrides the result.
  return result;
}

}  // namespace zorvex::sdk
