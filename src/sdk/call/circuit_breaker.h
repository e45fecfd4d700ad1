// The SDK circuit breaker of a base client. After too many failing answers within a window the
// breaker opens and calls fail at once, without touching the network, until a cool-down has
// passed; then one trial call decides whether it closes again. Which answers count as failures
// is the setting's choice (by status, or by status and error code); an answer without HTTP
// status (a transport failure) never counts. A short history of recent failing answers goes
// into the refusal's text.
//
// BreakerCore is the state machine alone; KyvCircuitBreaker adds the SDK's settings, success
// rule, history and error text and is what a client's configuration holds.
//
// Kept apart from the updater's own breakers (agent/common/circuitbreaker) on purpose: their
// rules differ (here failures are answers picked by status and code, with a history in the text).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/process_wide.h"
#include "base/result.h"
#include "sdk/call/base_client.h"
#include "sdk/core/http.h"
#include "sdk/records/service_error.h"

namespace zorvex::sdk {

enum class BreakerState { kClosed = 0, kHalfOpen = 1, kOpen = 2 };

// "closed", "half-open", "open", or "unknown state: <n>".
std::string BreakerStateText(BreakerState state);

// The calls counted in the current window (closed) or trial (half-open).
struct BreakerCounts {
  uint32_t Requests = 0;
  uint32_t TotalSuccesses = 0;
  uint32_t TotalFailures = 0;
  uint32_t ConsecutiveSuccesses = 0;
  uint32_t ConsecutiveFailures = 0;
};

// The refusals of an open breaker and of a half-open breaker whose trial calls are taken.
inline constexpr std::string_view kBreakerOpenText = "circuit breaker is open";
inline constexpr std::string_view kBreakerTooManyRequestsText = "too many requests";

class BreakerCore {
 public:
  struct Settings {
    std::string name;
    // Calls let through while half-open; that many successes in a row close the breaker.
    uint32_t max_requests = 1;
    // Closed: counts are cleared when a window of this length ends; zero keeps them.
    std::chrono::nanoseconds interval{0};
    // How long the breaker stays open.
    std::chrono::nanoseconds timeout{std::chrono::seconds(60)};
    // Checked after each counted failure while closed; true opens the breaker.
    std::function<bool(const BreakerCounts&)> ready_to_trip;
    std::function<void(const std::string& name, BreakerState from, BreakerState to)>
        on_state_change;
    std::shared_ptr<base::Clock> clock = base::RealClock();
  };

  explicit BreakerCore(Settings settings);

  // Admits a call and returns its generation, or refuses it with kBreakerOpenText or
  // kBreakerTooManyRequestsText (kind kCircuitOpen).
  base::Result<uint64_t> Allow();
  // Reports the outcome of an admitted call; outcomes of an earlier generation are ignored.
  void Done(uint64_t generation, bool success);

  // The state now (an open breaker whose window has passed is half-open).
  BreakerState State();
  BreakerCounts Counts() const;
  const std::string& name() const { return settings_.name; }

 private:
  BreakerState CurrentLocked(base::MonoTime now);
  void SetStateLocked(BreakerState state, base::MonoTime now);
  void NewGenerationLocked(base::MonoTime now);

  Settings settings_;
  mutable std::mutex mu_;
  BreakerState state_ = BreakerState::kClosed;  // guarded by mu_
  uint64_t generation_ = 0;                     // guarded by mu_
  BreakerCounts counts_;                        // guarded by mu_
  std::optional<base::MonoTime> expiry_;        // guarded by mu_; monotonic; none: no end
};

// A status and service error code pair of the success rule.
struct StatErrCode {
  int statusCode = 0;
  std::string errorCode;
  bool operator<(const StatErrCode& o) const {
    return statusCode != o.statusCode ? statusCode < o.statusCode : errorCode < o.errorCode;
  }
  std::string String() const;
};

struct CircuitBreakerSetting {
  std::string name;
  bool isEnabled = true;
  std::chrono::nanoseconds closeStateWindow{std::chrono::seconds(120)};
  std::chrono::nanoseconds openStateWindow{std::chrono::seconds(30)};
  double failureRateThreshold = 0.8;
  uint32_t minimumRequests = 10;
  // Statuses (and status and code pairs) whose answer decides: true success, false failure.
  std::map<int, bool> successStatCodeMap;
  std::map<StatErrCode, bool> successStatErrCodeMap;
  std::string serviceName;
  int numberOfRecordedHistoryResponse = 0;

  std::string String() const;
};

// KYV_SDK_CIRCUITBREAKER_NUM_HISTORY_RESPONSE when a positive integer, else 5.
int DefaultHistoryCount();

CircuitBreakerSetting DefaultCircuitBreakerSetting();
CircuitBreakerSetting DefaultCircuitBreakerSettingWithServiceName(std::string service_name);
// The authentication client's: three requests, a ratio of 0.65, and an open window of 30 s plus
// a random 0 to 19 whole seconds so that instances do not retry in step.
CircuitBreakerSetting DefaultAuthClientCircuitBreakerSetting();

using CircuitBreakerOption = std::function<void(CircuitBreakerSetting&)>;
CircuitBreakerOption WithName(std::string name);
CircuitBreakerOption WithIsEnabled(bool enabled);
CircuitBreakerOption WithCloseStateWindow(std::chrono::nanoseconds window);
CircuitBreakerOption WithOpenStateWindow(std::chrono::nanoseconds window);
CircuitBreakerOption WithFailureRateThreshold(double threshold);
CircuitBreakerOption WithMinimumRequests(uint32_t minimum);
CircuitBreakerOption WithSuccessStatCodeMap(std::map<int, bool> map);
CircuitBreakerOption WithSuccessStatErrCodeMap(std::map<StatErrCode, bool> map);
CircuitBreakerOption WithServiceName(std::string service_name);
CircuitBreakerOption WithHistoryCount(int count);

// DefaultCircuitBreakerSettingWithServiceName("") with an empty name, then the options.
CircuitBreakerSetting NewCircuitBreakerSettingWithOptions(
    std::initializer_list<CircuitBreakerOption> options);

// One failing answer kept for the refusal's text.
struct ResponseHistory {
  base::SystemTime timestamp{};  // the answer's Date header; zero when it does not parse
  std::string wmkRequestID;
  std::string errorCode;
  std::string errorMessage;
  int statusCode = 0;
};

// Attached to the error of a refused call.
struct CircuitBreakerErrorDetail final : base::ErrorDetail {
  std::string name;
  BreakerState state = BreakerState::kOpen;
};

class KyvCircuitBreaker final : public SDKCircuitBreaker {
 public:
  KyvCircuitBreaker(CircuitBreakerSetting setting, std::shared_ptr<base::Clock> clock);

  CallResult Execute(const std::function<CallResult()>& send) override;
  CallResult ExecuteRequest(const Request& request,
                            const std::function<CallResult()>& send) override;

  void AddToHistory(const Response& response, const ServiceError& service_error);
  std::string GetHistory() const;
  BreakerState State() { return core_.State(); }
  const CircuitBreakerSetting& Setting() const { return setting_; }

 private:
  CallResult Run(const Request* request, const std::function<CallResult()>& send);
  bool IsSuccess(const CallResult& result) const;
  base::Error DetailedError(const base::Error& refusal, const Request* request);

  CircuitBreakerSetting setting_;
  std::shared_ptr<base::Clock> clock_;
  BreakerCore core_;
  mutable std::mutex history_mu_;
  std::deque<ResponseHistory> history_;  // guarded by history_mu_
};

// A breaker for the setting, or null when the setting is disabled.
std::shared_ptr<KyvCircuitBreaker> NewCircuitBreaker(
    CircuitBreakerSetting setting, std::shared_ptr<base::Clock> clock = base::RealClock());

// True for the error of a call the breaker refused.
bool IsCircuitBreakerError(const base::Error& error);

// KYV_SDK_DEFAULT_CIRCUITBREAKER_ENABLED true gives the client a default breaker, false takes
// its breaker away; otherwise the client keeps what it has.
void ConfigCircuitBreakerFromEnvVar(BaseClient& client);

// The breaker settings an application sets for every new service client and for every new
// authentication-service client (nullopt: none set).
class GlobalCircuitBreakerSettings {
 public:
  void SetClient(std::optional<CircuitBreakerSetting> setting);
  std::optional<CircuitBreakerSetting> Client() const;
  void SetAuthClient(std::optional<CircuitBreakerSetting> setting);
  std::optional<CircuitBreakerSetting> AuthClient() const;

 private:
  mutable std::mutex mu_;
  std::optional<CircuitBreakerSetting> client_;       // guarded by mu_
  std::optional<CircuitBreakerSetting> auth_client_;  // guarded by mu_
};

// The process-wide settings and their accessor.
base::ProcessWide<GlobalCircuitBreakerSettings>& ProcessCircuitBreakerSettings();

// Settings an application sets for every client of a kind (nullopt clears them). The setters are
// part of the SDK's public surface for applications: the updater does not call them.
void SetGlobalCircuitBreakerSetting(std::optional<CircuitBreakerSetting> setting);
std::optional<CircuitBreakerSetting> GlobalCircuitBreakerSetting();
void SetGlobalAuthClientCircuitBreakerSetting(std::optional<CircuitBreakerSetting> setting);
std::optional<CircuitBreakerSetting> GlobalAuthClientCircuitBreakerSetting();

}  // namespace zorvex::sdk
