// Named call breakers. Each remote operation of a job runs through a breaker; after repeated
// failures the breaker opens and refuses calls at once for a while, so that a failing service is
// left alone instead of being called on every run.
//
// Kept apart from the SDK's breaker (sdk/call/circuit_breaker.h) on purpose: their rules differ
// (here the open time may follow the call's result, with jitter, and the refusal texts are the
// updater's own), so one shared core would have to carry both.
#pragma once

#include <any>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "base/clock.h"
#include "base/format.h"
#include "base/result.h"

namespace zorvex::circuitbreaker {

struct State {
  int value = 0;
  std::string String() const;
  friend bool operator==(State, State) = default;
};
inline constexpr State StateClosed{0};
inline constexpr State StateHalfOpen{1};
inline constexpr State StateOpen{2};

// Tallies of the current generation.
struct Counts {
  uint32_t Requests = 0;
  uint32_t TotalSuccesses = 0;
  uint32_t TotalFailures = 0;
  uint32_t ConsecutiveSuccesses = 0;
  uint32_t ConsecutiveFailures = 0;

  void onRequest() { ++Requests; }
  void onSuccess() {
    ++TotalSuccesses;
    ++ConsecutiveSuccesses;
    ConsecutiveFailures = 0;
  }
  void onFailure() {
    ++TotalFailures;
    ++ConsecutiveFailures;
    ConsecutiveSuccesses = 0;
  }
  void clear() { *this = Counts{}; }
};

using ReadyToTrip = std::function<bool(const Counts&)>;
using OnStateChange = std::function<void(const std::string& name, State from, State to)>;
// Receives the call's result: a std::any holding a `const T*` to the value when the call
// returned one, empty otherwise.
using SetTimeoutOnResult = std::function<base::Duration(const std::any& result)>;
// A uniform pseudo-random whole number in [0, n).
using IntN = std::function<int64_t(int64_t n)>;

// The time and randomness a breaker depends on; empty members take the process's real ones.
struct Env {
  std::shared_ptr<base::Clock> clock;
  IntN intn;
};

class CircuitBreaker {
 public:
  // Use NewCircuitBreaker.
  CircuitBreaker(std::string name, uint32_t maxRequests, base::Duration interval,
                 base::Duration timeout, ReadyToTrip readyToTrip,
                 SetTimeoutOnResult setTimeoutOnResult, OnStateChange onStateChange,
                 bool jitterDisabled, Env env);
  CircuitBreaker(const CircuitBreaker&) = delete;
  CircuitBreaker& operator=(const CircuitBreaker&) = delete;

  const std::string& Name() const { return name_; }
  // The state after the time-driven transitions have been applied.
  circuitbreaker::State State();
  circuitbreaker::Counts Counts();
  // The error a call refused in the open state gets.
  base::Error OpenError();

  // Runs `request` (returning a base::Result<T>) unless the breaker refuses the call, and
  // records its outcome. A refused call returns the breaker's error and never runs the request.
  // An exception thrown by the request counts as a failure and goes on to the caller.
  template <typename F>
  auto Execute(F&& request) -> std::invoke_result_t<F&> {
    using R = std::invoke_result_t<F&>;
    auto generation = beforeRequest();
    if (!generation.ok()) return R(std::move(generation).error());
    std::optional<R> result;
    try {
      result.emplace(request());
    } catch (...) {
      onFault(*generation, std::current_exception());
      throw;
    }
    std::any value;
    if constexpr (!std::is_same_v<R, base::Status>) {
      using T = std::remove_reference_t<decltype(result->value())>;
      if (result->ok()) value = static_cast<const T*>(&result->value());
    }
    recordResult(value, result->ok() ? nullptr : &result->error());
    afterRequest(*generation, result->ok());
    return std::move(*result);
  }

 private:
  base::Result<uint64_t> beforeRequest();
  void afterRequest(uint64_t before, bool success);
  void recordResult(const std::any& value, const base::Error* err);
  void onFault(uint64_t generation, const std::exception_ptr& fault);

  // The helpers below run with mu_ held.
  std::pair<circuitbreaker::State, uint64_t> currentState(base::MonoTime now);
  void setState(circuitbreaker::State state, base::MonoTime now);
  void toNewGeneration(base::MonoTime now);
  base::Error openErrorLocked() const;

  const std::string name_;
  const uint32_t maxRequests_;
  const base::Duration interval_;
  const ReadyToTrip readyToTrip_;
  const OnStateChange onStateChange_;
  const SetTimeoutOnResult setTimeoutOnResult_;
  const bool jitterDisabled_;
  const Env env_;

  std::mutex mu_;
  base::Duration timeout_;
  circuitbreaker::State state_ = StateClosed;
  uint64_t generation_ = 0;
  circuitbreaker::Counts counts_;
  std::optional<base::MonoTime> expiry_;  // on the monotonic clock; none: no end
  std::optional<base::Error> lastErr_;
};

// A breaker in the closed state. maxRequests 0 becomes 1; an interval of zero or less means the
// closed tallies never expire; a timeout of zero or less becomes 60 seconds; without readyToTrip
// the breaker trips after more than five failures in a row.
std::shared_ptr<CircuitBreaker> NewCircuitBreaker(std::string name, uint32_t maxRequests,
                                                  base::Duration interval, base::Duration timeout,
                                                  ReadyToTrip readyToTrip,
                                                  SetTimeoutOnResult setTimeoutOnResult,
                                                  OnStateChange onStateChange, bool jitterDisabled,
                                                  Env env = {});

// The breakers of one process by name; safe for concurrent use.
class CircuitBreakers {
 public:
  explicit CircuitBreakers(Env env = {}) : env_(std::move(env)) {}

  // The breaker of that name, created on first use with the updater's settings: two trial
  // calls, two-hour generations, 30 minutes open plus jitter, tripping on the third failure in
  // a row.
  std::shared_ptr<CircuitBreaker> GetDefaultCircuitBreaker(const std::string& name);

 private:
  const Env env_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<CircuitBreaker>> Breakers;
};

}  // namespace zorvex::circuitbreaker
