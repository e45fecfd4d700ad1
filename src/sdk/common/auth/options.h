// Seams shared by the instance-principal provider and its federation client: the context that
// bounds their work (the process's stop), the clock of token validity, the waits between
// attempts, the random jitter, the per-request time limit and the environment.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "sdk/common/context.h"
#include "sdk/common/http.h"
#include "sdk/common/transport.h"

namespace zorvex::sdk::auth {

// Changes a dispatcher (in place or by returning another one) before it is used: the hook by
// which the client factory adds a realm's CA certificates.
using DispatcherModifier = std::function<base::Result<std::shared_ptr<HTTPRequestDispatcher>>(
    std::shared_ptr<HTTPRequestDispatcher>)>;

// Gives `dispatcher` to each modifier in turn (empty ones skipped) and returns the result; the
// first failure is returned as it is.
base::Result<std::shared_ptr<HTTPRequestDispatcher>> ApplyDispatcherModifiers(
    std::shared_ptr<HTTPRequestDispatcher> dispatcher,
    const std::vector<DispatcherModifier>& modifiers);

// Waits `d`, or less when `ctx` ends first; then returns the context's error.
using InterruptibleWait =
    std::function<base::Status(const ContextPtr& ctx, std::chrono::nanoseconds d)>;

// Waits on the context itself: a cancelled context (the process stopping) ends the wait at once.
base::Status WaitOnContext(const ContextPtr& ctx, std::chrono::nanoseconds d);

// Every request of the instance-principal path is bounded by this time limit, so that a
// metadata or authentication service that accepts and never answers cannot hold the
// federation lock for long.
inline constexpr std::chrono::seconds kAuthRequestTimeout{10};

struct AuthOptions {
  // Ends every wait and request of this path when it ends: the process's stop. Background when
  // null.
  ContextPtr context;
  // Token validity and the times in the logs.
  std::shared_ptr<base::Clock> clock = base::RealClock();
  InterruptibleWait wait = WaitOnContext;
  // A uniform value in [0, 1): the jitter of the region attempts' back-off.
  std::function<double()> random_fraction;
  std::chrono::nanoseconds request_timeout = kAuthRequestTimeout;
  EnvLookup env = base::LookupEnv;
};

// The options with their defaults filled in.
AuthOptions Completed(AuthOptions options);

}  // namespace zorvex::sdk::auth
