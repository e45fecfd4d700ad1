// The retry loop: runs a service operation's attempts under a retry policy (retry_policy.h)
// and the caller's context.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/result.h"
#include "sdk/call/retry_policy.h"
#include "sdk/core/context.h"
#include "sdk/core/operation.h"
#include "sdk/core/read_seek_closer.h"

namespace zorvex::sdk {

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

inline constexpr std::string_view kNonSeekableBodyText =
    "Unable to perform Retry on this request body type, which did not implement seek() interface";
inline constexpr std::string_view kDeadlineExceedsText =
    "now() + computed backoff duration exceeds request deadline";

}  // namespace zorvex::sdk
