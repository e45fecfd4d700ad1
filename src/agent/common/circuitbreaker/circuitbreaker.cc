/*
 * Implements a three-state call breaker whose time-driven changes happen lazily. Every entry point
 * takes mu_ and asks currentState, which turns an expired closed period into a fresh generation
 * and an expired open period into half-open. Execute brackets a call with beforeRequest, which
 * refuses or counts it and hands back the generation, then recordResult and afterRequest. Outcomes
 * from an older generation are dropped. Each state change starts a generation, clears the tallies
 * and sets the next expiry. CircuitBreakers keeps one default breaker per name, all sharing one
 * Env.
 */
#include "agent/common/circuitbreaker/circuitbreaker.h"

#include <chrono>
#include <cstdlib>

#include "agent/common/logger/logger.h"
#include "base/random.h"
#include "base/stacktrace.h"
#include "base/timefmt.h"

namespace zorvex::circuitbreaker {

namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

constexpr base::Duration kDefaultTimeout = seconds(60);
constexpr int64_t kJitterSeconds = 60;
constexpr std::string_view kExpiryLayout = "2006/01/02 15:04:05";

// Empty Env members are replaced by the real clock and random source, so callers may leave either
// unset.
Env withDefaults(Env env) {
  if (!env.clock) env.clock = base::RealClock();
  if (!env.intn) env.intn = base::RandomIntn;
  return env;
}

// The end of the open period is measured on the monotonic clock and shown as the time of day it
// falls at now. No end prints as the first day of year one, the text operators know from the
// agent's earlier releases.
std::string formatExpiry(const std::optional<base::MonoTime>& expiry, const base::Clock& clock) {
  if (!expiry) return "0001/01/01 00:00:00";
  // The remaining monotonic time is added to the wall clock. If expiry is 90 seconds ahead and the
  // wall clock reads 12:00:00, the text shows 12:01:30 in local time.
  const base::SystemTime at = clock.Now() + std::chrono::duration_cast<base::SystemTime::duration>(
                                                *expiry - clock.Monotonic());
  return base::FormatTime(at, kExpiryLayout, /*utc=*/false);
}

std::string callStack() {
  std::string text = base::StackTrace();
  if (text.empty()) return "(no call stack)";
  if (text.back() == '\n') text.pop_back();
  return text;
}

}  // namespace

std::string State::String() const {
  switch (value) {
    // The numbers match StateClosed, StateHalfOpen and StateOpen.
    case 0:
      return "closed";
    case 1:
      return "halfOpen";
    case 2:
      return "open";
    default:
      return base::Sprintf("unknown state: %d", value);
  }
}

CircuitBreaker::CircuitBreaker(std::string name, uint32_t maxRequests, base::Duration interval,
                               base::Duration timeout, ReadyToTrip readyToTrip,
                               SetTimeoutOnResult setTimeoutOnResult, OnStateChange onStateChange,
                               bool jitterDisabled, Env env)
    : name_(std::move(name)),
      maxRequests_(maxRequests == 0 ? 1 : maxRequests),
      interval_(interval <= base::Duration::zero() ? base::Duration::zero() : interval),
      readyToTrip_(readyToTrip
                       ? std::move(readyToTrip)
                       : [](const circuitbreaker::Counts& c) { return c.ConsecutiveFailures > 5; }),
      onStateChange_(std::move(onStateChange)),
      setTimeoutOnResult_(std::move(setTimeoutOnResult)),
      jitterDisabled_(jitterDisabled),
      env_(withDefaults(std::move(env))),
      timeout_(timeout <= base::Duration::zero() ? kDefaultTimeout : timeout) {
  // Starts generation 1 with cleared tallies and, for a positive interval, the first closed
  // expiry.
  std::lock_guard lock(mu_);
  toNewGeneration(env_.clock->Monotonic());
}

std::shared_ptr<CircuitBreaker> NewCircuitBreaker(std::string name, uint32_t maxRequests,
                                                  base::Duration interval, base::Duration timeout,
                                                  ReadyToTrip readyToTrip,
                                                  SetTimeoutOnResult setTimeoutOnResult,
                                                  OnStateChange onStateChange, bool jitterDisabled,
                                                  Env env) {
  return std::make_shared<CircuitBreaker>(std::move(name), maxRequests, interval, timeout,
                                          std::move(readyToTrip), std::move(setTimeoutOnResult),
                                          std::move(onStateChange), jitterDisabled, std::move(env));
}

State CircuitBreaker::State() {
  std::lock_guard lock(mu_);
  return currentState(env_.clock->Monotonic()).first;
}

Counts CircuitBreaker::Counts() {
  std::lock_guard lock(mu_);
  return counts_;
}

base::Error CircuitBreaker::OpenError() {
  std::lock_guard lock(mu_);
  return openErrorLocked();
}

base::Error CircuitBreaker::openErrorLocked() const {
  base::FmtArg last = lastErr_ ? base::FmtArg::Err(*lastErr_) : base::FmtArg::Nil();
  return base::Errorf("circuitbreaker:[%v] is open, last err:%v, next attempt at:%v", name_, last,
                      formatExpiry(expiry_, *env_.clock))
      .WithKind(base::ErrorKind::kCircuitOpen);
}

base::Result<uint64_t> CircuitBreaker::beforeRequest() {
  std::lock_guard lock(mu_);
  auto [state, generation] = currentState(env_.clock->Monotonic());
  if (state == StateOpen) return openErrorLocked();
  // In half-open, Requests counts the trial calls of this generation. With maxRequests 2, a third
  // call is refused until outcomes close or reopen the breaker.
  if (state == StateHalfOpen && counts_.Requests >= maxRequests_) {
    return base::Errorf("circuitbreaker:[%v] too many requests. next attempt at:%v", name_,
                        formatExpiry(expiry_, *env_.clock))
        .WithKind(base::ErrorKind::kCircuitOpen);
  }
  counts_.onRequest();
  return generation;
}

void CircuitBreaker::recordResult(const std::any& value, const base::Error* err) {
  // The callback runs before mu_ is taken, and also after failures, with an empty value. Its
  // duration takes effect only when the breaker next opens, because toNewGeneration reads timeout_
  // then. Execute records before afterRequest, so a failure that trips the breaker already uses
  // its own result's timeout.
  std::optional<base::Duration> timeout;
  if (setTimeoutOnResult_) {
    base::Duration d = setTimeoutOnResult_(value);
    timeout = d <= base::Duration::zero() ? kDefaultTimeout : d;
  }
  std::lock_guard lock(mu_);
  if (timeout) timeout_ = *timeout;
  if (err != nullptr) {
    lastErr_ = *err;
  } else {
    lastErr_.reset();
  }
}

void CircuitBreaker::afterRequest(uint64_t before, bool success) {
  std::lock_guard lock(mu_);
  base::MonoTime now = env_.clock->Monotonic();
  auto [state, generation] = currentState(now);
  // A call begun in an older generation is ignored, so it cannot touch tallies cleared by a state
  // change or by closed-interval expiry.
  if (generation != before) return;
  if (success) {
    if (state == StateClosed) {
      counts_.onSuccess();
    } else if (state == StateHalfOpen) {
      counts_.onSuccess();
      // Closing needs maxRequests consecutive successes in this generation; with maxRequests 2,
      // the second trial success closes the breaker.
      if (counts_.ConsecutiveSuccesses >= maxRequests_) setState(StateClosed, now);
    }
    return;
  }
  if (state == StateClosed) {
    counts_.onFailure();
    if (readyToTrip_(counts_)) setState(StateOpen, now);
  } else if (state == StateHalfOpen) {
    // Any failed trial call reopens the breaker and starts a new open period.
    setState(StateOpen, now);
  }
}

void CircuitBreaker::onFault(uint64_t generation, const std::exception_ptr& fault) {
  // The fault counts as a failure before it is logged. lastErr_ keeps its old value, because
  // recordResult is never reached, and Execute rethrows afterwards.
  afterRequest(generation, false);
  logger::Printf("fatal error %v in %s Execute will panic",
                 base::FaultText(fault, "unknown exception"), name_);
  logger::Print(callStack());
}

std::pair<State, uint64_t> CircuitBreaker::currentState(base::MonoTime now) {
  if (state_ == StateClosed) {
    // An expired closed period keeps its state but starts a new generation, so closed tallies
    // cover at most one interval.
    if (expiry_ && *expiry_ < now) toNewGeneration(now);
  } else if (state_ == StateOpen) {
    if (!expiry_ || *expiry_ < now) setState(StateHalfOpen, now);
  }
  return {state_, generation_};
}

void CircuitBreaker::setState(circuitbreaker::State state, base::MonoTime now) {
  if (state_ == state) return;
  circuitbreaker::State previous = state_;
  state_ = state;
  toNewGeneration(now);
  // The callback runs with mu_ still held, after the new generation is in place.
  if (onStateChange_) onStateChange_(name_, previous, state);
}

void CircuitBreaker::toNewGeneration(base::MonoTime now) {
  ++generation_;
  counts_.clear();
  if (state_ == StateClosed) {
    if (interval_ == base::Duration::zero()) {
      expiry_.reset();
    } else {
      expiry_ = base::MonoAfter(now, interval_);
    }
  } else if (state_ == StateOpen) {
    base::Duration open = timeout_;
    // Jitter adds 0 to 59 whole seconds. With a 30-minute timeout and a draw of 17, the open
    // period ends 30 minutes 17 seconds from now.
    if (!jitterDisabled_) open += seconds(env_.intn(kJitterSeconds));
    expiry_ = base::MonoAfter(now, open);
  } else {
    // Half-open has no expiry; it lasts until trial outcomes close or reopen the breaker.
    expiry_.reset();
  }
}

std::shared_ptr<CircuitBreaker> CircuitBreakers::GetDefaultCircuitBreaker(const std::string& name) {
  std::lock_guard lock(mu_);
  auto it = Breakers.find(name);
  if (it != Breakers.end()) return it->second;
  // Logs the breaker's name when it decides to trip.
  auto readyToTrip = [name](const Counts& counts) {
    if (counts.ConsecutiveFailures > 2) {
      logger::Printf("circuitbreaker:[%v] is ready to trip", name);
      return true;
    }
    return false;
  };
  auto breaker = NewCircuitBreaker(name, 2, hours(2), minutes(30), readyToTrip, nullptr, nullptr,
                                   /*jitterDisabled=*/false, env_);
  // The breaker is created and stored under mu_, so concurrent callers asking for one name get the
  // same breaker.
  Breakers.emplace(name, breaker);
  return breaker;
}

}  // namespace zorvex::circuitbreaker
