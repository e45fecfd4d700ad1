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
#include "sdk/core/context.h"
#include "sdk/core/http.h"
#include "sdk/transport/transport.h"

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

// Every metadata request of the instance-principal path is bounded by this time limit, so that a
// metadata service that accepts and never answers cannot hold the federation lock for long.
inline constexpr std::chrono::seconds kAuthRequestTimeout{10};
// The token request's own limit: the SDK's ordinary one. A token costs the authentication
// service a certificate chain check and a signature, and a fleet's renewals come together after
// a restart or an outage: a limit shorter than a loaded service's answer gives up a request the
// service still completes and sends another, so the slower the service, the more work it is
// given, and few tokens are ever taken.
inline constexpr std::chrono::seconds kTokenRequestTimeout{60};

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
  std::chrono::nanoseconds token_request_timeout = kTokenRequestTimeout;
  EnvLookup env = base::LookupEnv;
  // Given the authentication-service client's dispatcher before each token renewal, so that its
  // TLS trust follows a renewed realm CA bundle; a failure keeps the trust it had. Empty: the
  // trust set at creation stays. The creation hook is not the one to give here: it refreshes
  // the realm certificate cache, whose age tells the agent when to rebuild its clients.
  DispatcherModifier renewal_modifier;
};

// The options with their defaults filled in.
AuthOptions Completed(AuthOptions options);

}  // namespace zorvex::sdk::auth
