/*
 * Guards SDK calls with a circuit breaker. BreakerCore is a mutex-guarded closed/open/half-open
 * state machine: Allow hands out a generation ticket, Done reports the outcome for that ticket,
 * and time-based transitions happen lazily whenever the state is read. KyvCircuitBreaker wraps a
 * send: it asks the core first, sends, classifies the result through the status and error-code
 * maps, and records failed service answers in a bounded, time-pruned history that it quotes when
 * it refuses a call. Settings come from defaults, with the history size read from the environment,
 * from option setters, or from process-wide slots.
 */
#include "sdk/call/circuit_breaker.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "base/env.h"
#include "base/format.h"
#include "base/timefmt.h"
#include "sdk/call/retry.h"
#include "sdk/core/log.h"

namespace zorvex::sdk {
namespace {

// Used when KYV_SDK_CIRCUITBREAKER_NUM_HISTORY_RESPONSE is unset or invalid, and when a breaker is
// given a non-positive history count.
constexpr int kDefaultHistoryCount = 5;

// IsSuccess returns the mapped value, so these statuses count as failures. A status found in
// neither map counts as a success.
std::map<int, bool> DefaultStatCodeMap() {
  return {{429, false}, {500, false}, {502, false}, {503, false}, {504, false}};
}

// A 409 counts as a failure only when its error code is IncorrectState. This map is consulted only
// when the status map has no entry.
std::map<StatErrCode, bool> DefaultStatErrCodeMap() {
  return {{StatErrCode{409, "IncorrectState"}, false}};
}

// A whole number in [0, below) from the SDK's random source.
int RandomWholeSeconds(int below) {
  // The cast truncates toward zero: with below 20 and a fraction of 0.37, 7.4 becomes 7. The min
  // keeps a product equal to below (a fraction of 1) at below - 1.
  return std::min(below - 1, static_cast<int>(RetryRandomFraction() * below));
}

}  // namespace

std::string BreakerStateText(BreakerState state) {
  switch (state) {
    case BreakerState::kClosed:
      return "closed";
    case BreakerState::kHalfOpen:
      return "half-open";
    case BreakerState::kOpen:
      return "open";
  }
  // Reached only for values outside the three enumerators, such as an integer cast to
  // BreakerState.
  return base::Sprintf("unknown state: %d", static_cast<int>(state));
}

// ---- BreakerCore ----

BreakerCore::BreakerCore(Settings settings) : settings_(std::move(settings)) {
  // A max_requests of 0 would make half-open refuse every call, because Requests >= 0 always
  // holds. A zero interval means a closed generation never expires, and a non-positive timeout
  // becomes 60 seconds.
  if (settings_.max_requests == 0) settings_.max_requests = 1;
  if (settings_.interval < std::chrono::nanoseconds::zero()) {
    settings_.interval = std::chrono::nanoseconds::zero();
  }
  if (settings_.timeout <= std::chrono::nanoseconds::zero()) {
    settings_.timeout = std::chrono::seconds(60);
  }
  if (!settings_.clock) settings_.clock = base::RealClock();
  // The lock is taken because NewGenerationLocked expects mu_ held. This starts the first
  // generation and sets expiry_ from the initial state.
  std::lock_guard<std::mutex> lock(mu_);
  NewGenerationLocked(settings_.clock->Monotonic());
}

// Bumping the generation invalidates every outstanding Allow ticket, so Done ignores outcomes from
// older tickets. Closed gets a counting window (none when interval is zero), open expires after
// timeout, and half-open has no expiry.
void BreakerCore::NewGenerationLocked(base::MonoTime now) {
  generation_++;
  counts_ = BreakerCounts{};
  switch (state_) {
    case BreakerState::kClosed:
      expiry_ = settings_.interval.count() == 0
                    ? std::nullopt
                    : std::optional<base::MonoTime>(base::MonoAfter(now, settings_.interval));
      break;
    case BreakerState::kOpen:
      expiry_ = base::MonoAfter(now, settings_.timeout);
      break;
    case BreakerState::kHalfOpen:
      expiry_.reset();
      break;
  }
}

// Re-entering the same state does nothing: no new generation and no callback. The callback runs
// with mu_ held, so it must not call back into this core, since std::mutex is not recursive.
void BreakerCore::SetStateLocked(BreakerState state, base::MonoTime now) {
  if (state_ == state) return;
  BreakerState previous = state_;
  state_ = state;
  NewGenerationLocked(now);
  if (settings_.on_state_change) settings_.on_state_change(settings_.name, previous, state);
}

// Time only moves the state when something asks. A closed breaker past its expiry starts a fresh
// window with zeroed counts; for example, with a 120s interval, failures older than the current
// window are forgotten. An open breaker past its timeout becomes half-open.
BreakerState BreakerCore::CurrentLocked(base::MonoTime now) {
  const bool expired = expiry_ && *expiry_ <= now;
  if (state_ == BreakerState::kClosed && expired) {
    NewGenerationLocked(now);
  } else if (state_ == BreakerState::kOpen && expired) {
    SetStateLocked(BreakerState::kHalfOpen, now);
  }
  return state_;
}

// Requests is counted on admission, before the outcome is known, so ready_to_trip's ratio includes
// calls still in flight. Half-open admits at most max_requests calls per generation.
base::Result<uint64_t> BreakerCore::Allow() {
  std::lock_guard<std::mutex> lock(mu_);
  BreakerState state = CurrentLocked(settings_.clock->Monotonic());
  if (state == BreakerState::kOpen) {
    return base::Error(std::string(kBreakerOpenText), base::ErrorKind::kCircuitOpen);
  }
  if (state == BreakerState::kHalfOpen && counts_.Requests >= settings_.max_requests) {
    return base::Error(std::string(kBreakerTooManyRequestsText), base::ErrorKind::kCircuitOpen);
  }
  counts_.Requests++;
  return generation_;
}

void BreakerCore::Done(uint64_t generation, bool success) {
  std::lock_guard<std::mutex> lock(mu_);
  const base::MonoTime now = settings_.clock->Monotonic();
  // Re-evaluating first means an outcome that arrives after its window expired finds a new
  // generation and is dropped.
  BreakerState state = CurrentLocked(now);
  if (generation != generation_) return;
  if (success) {
    counts_.TotalSuccesses++;
    counts_.ConsecutiveSuccesses++;
    counts_.ConsecutiveFailures = 0;
    // With the max_requests of 1 set by CoreSettings, a single successful half-open probe closes
    // the breaker.
    if (state == BreakerState::kHalfOpen &&
        counts_.ConsecutiveSuccesses >= settings_.max_requests) {
      SetStateLocked(BreakerState::kClosed, now);
    }
    return;
  }
  counts_.TotalFailures++;
  counts_.ConsecutiveFailures++;
  counts_.ConsecutiveSuccesses = 0;
  // A failure while half open opens the breaker again; while closed, when the counts say so.
  bool trips = state == BreakerState::kHalfOpen ||
               (state == BreakerState::kClosed && settings_.ready_to_trip &&
                settings_.ready_to_trip(counts_));
  if (trips) SetStateLocked(BreakerState::kOpen, now);
}

BreakerState BreakerCore::State() {
  std::lock_guard<std::mutex> lock(mu_);
  return CurrentLocked(settings_.clock->Monotonic());
}

BreakerCounts BreakerCore::Counts() const {
  std::lock_guard<std::mutex> lock(mu_);
  return counts_;
}

// ---- settings ----

std::string StatErrCode::String() const { return base::Sprintf("{%d %s}", statusCode, errorCode); }

// Every field is formatted with %v; NewCircuitBreaker logs this at verbose level.
std::string CircuitBreakerSetting::String() const {
  return base::Sprintf(
      "{name=%v, isEnabled=%v, closeStateWindow=%v, openStateWindow=%v, "
      "failureRateThreshold=%v, minimumRequests=%v, successStatCodeMap=%v, "
      "successStatErrCodeMap=%v, serviceName=%v, historyCount=%v}",
      name, isEnabled, closeStateWindow, openStateWindow, failureRateThreshold, minimumRequests,
      successStatCodeMap, successStatErrCodeMap, serviceName, numberOfRecordedHistoryResponse);
}

// The whole value must be a decimal in 1..1000000. For example, "12abc", "", "0" and "-3" all fall
// back to 5 and log a debug line.
int DefaultHistoryCount() {
  const std::optional<std::string> value =
      base::LookupEnv("KYV_SDK_CIRCUITBREAKER_NUM_HISTORY_RESPONSE");
  if (!value) return kDefaultHistoryCount;
  const char* v = value->c_str();
  char* end = nullptr;
  errno = 0;
  long n = std::strtol(v, &end, 10);
  if (*v == '\0' || *end != '\0' || errno != 0 || n <= 0 || n > 1000000) {
    Debugf("Invalid history count specified. Resetting to default value");
    return kDefaultHistoryCount;
  }
  return static_cast<int>(n);
}

CircuitBreakerSetting DefaultCircuitBreakerSetting() {
  CircuitBreakerSetting s = DefaultCircuitBreakerSettingWithServiceName("");
  return s;
}

// Trips at an 80% failure rate once at least 10 calls fall in a 120s closed window, then stays
// open for 30s.
CircuitBreakerSetting DefaultCircuitBreakerSettingWithServiceName(std::string service_name) {
  CircuitBreakerSetting s;
  s.name = "DefaultCircuitBreaker";
  s.isEnabled = true;
  s.closeStateWindow = std::chrono::seconds(120);
  s.openStateWindow = std::chrono::seconds(30);
  s.failureRateThreshold = 0.8;
  s.minimumRequests = 10;
  s.successStatCodeMap = DefaultStatCodeMap();
  s.successStatErrCodeMap = DefaultStatErrCodeMap();
  s.serviceName = std::move(service_name);
  s.numberOfRecordedHistoryResponse = DefaultHistoryCount();
  return s;
}

// The open window is 30 plus a random whole number below 20, so 30 to 49 seconds. The lower
// threshold and minimum let this breaker trip after as few as 3 calls.
CircuitBreakerSetting DefaultAuthClientCircuitBreakerSetting() {
  CircuitBreakerSetting s = DefaultCircuitBreakerSettingWithServiceName("");
  s.name = "FederationClientCircuitBreaker";
  s.openStateWindow = std::chrono::seconds(30 + RandomWholeSeconds(20));
  s.failureRateThreshold = 0.65;
  s.minimumRequests = 3;
  return s;
}

// Each option returns a setter. NewCircuitBreakerSettingWithOptions applies them in order, so a
// later option overwrites an earlier one for the same field.
CircuitBreakerOption WithName(std::string name) {
  return [name = std::move(name)](CircuitBreakerSetting& s) { s.name = name; };
}
CircuitBreakerOption WithIsEnabled(bool enabled) {
  return [enabled](CircuitBreakerSetting& s) { s.isEnabled = enabled; };
}
CircuitBreakerOption WithCloseStateWindow(std::chrono::nanoseconds window) {
  return [window](CircuitBreakerSetting& s) { s.closeStateWindow = window; };
}
CircuitBreakerOption WithOpenStateWindow(std::chrono::nanoseconds window) {
  return [window](CircuitBreakerSetting& s) { s.openStateWindow = window; };
}
CircuitBreakerOption WithFailureRateThreshold(double threshold) {
  return [threshold](CircuitBreakerSetting& s) { s.failureRateThreshold = threshold; };
}
CircuitBreakerOption WithMinimumRequests(uint32_t minimum) {
  return [minimum](CircuitBreakerSetting& s) { s.minimumRequests = minimum; };
}
CircuitBreakerOption WithSuccessStatCodeMap(std::map<int, bool> map) {
  return [map = std::move(map)](CircuitBreakerSetting& s) { s.successStatCodeMap = map; };
}
CircuitBreakerOption WithSuccessStatErrCodeMap(std::map<StatErrCode, bool> map) {
  return [map = std::move(map)](CircuitBreakerSetting& s) { s.successStatErrCodeMap = map; };
}
CircuitBreakerOption WithServiceName(std::string service_name) {
  return [name = std::move(service_name)](CircuitBreakerSetting& s) { s.serviceName = name; };
}
CircuitBreakerOption WithHistoryCount(int count) {
  return [count](CircuitBreakerSetting& s) { s.numberOfRecordedHistoryResponse = count; };
}

CircuitBreakerSetting NewCircuitBreakerSettingWithOptions(
    std::initializer_list<CircuitBreakerOption> options) {
  // Starts from the defaults, including the environment-driven history count, but with an empty
  // name. Null options are skipped.
  CircuitBreakerSetting s = DefaultCircuitBreakerSettingWithServiceName("");
  s.name = "";
  for (const auto& option : options) {
    if (option) option(s);
  }
  return s;
}

// ---- KyvCircuitBreaker ----

std::shared_ptr<KyvCircuitBreaker> NewCircuitBreaker(CircuitBreakerSetting setting,
                                                     std::shared_ptr<base::Clock> clock) {
  // A disabled setting yields no breaker. A count of 0 is replaced here from the environment,
  // while negative counts are left for the constructor to reset to 5.
  if (!setting.isEnabled) return nullptr;
  if (setting.numberOfRecordedHistoryResponse == 0) {
    std::fputs("num hist empty\n", stdout);
    setting.numberOfRecordedHistoryResponse = DefaultHistoryCount();
  }
  LogAt(kLogVerbose, "Circuit Breaker setting: %s\n", setting.String());
  return std::make_shared<KyvCircuitBreaker>(std::move(setting), std::move(clock));
}

namespace {

BreakerCore::Settings CoreSettings(const CircuitBreakerSetting& setting,
                                   std::shared_ptr<base::Clock> clock) {
  BreakerCore::Settings core;
  core.name = setting.name;
  // The half-open state admits one probe: one success closes the breaker, one failure reopens it.
  core.max_requests = 1;
  core.interval = setting.closeStateWindow;
  core.timeout = setting.openStateWindow;
  const uint32_t minimum = setting.minimumRequests;
  const double threshold = setting.failureRateThreshold;
  // Example with minimum 10 and threshold 0.8: 10 admitted calls with 8 failures gives 0.8 and
  // trips, while 9 calls that all failed do not. The Requests == 0 test prevents division by zero
  // when minimum is 0.
  core.ready_to_trip = [minimum, threshold](const BreakerCounts& counts) {
    if (counts.Requests < minimum || counts.Requests == 0) return false;
    double ratio = static_cast<double>(counts.TotalFailures) / counts.Requests;
    return ratio >= threshold;
  };
  // Only transitions into open are logged; half-open and closed transitions pass silently.
  core.on_state_change = [](const std::string& name, BreakerState, BreakerState to) {
    if (to == BreakerState::kOpen) Debugf("Circuit Breaker %s is now in Open State\n", name);
  };
  core.clock = std::move(clock);
  return core;
}

}  // namespace

// core_ is built from setting_ and clock_, so both must already be initialized; a null clock
// becomes the real clock, shared with the core.
KyvCircuitBreaker::KyvCircuitBreaker(CircuitBreakerSetting setting,
                                     std::shared_ptr<base::Clock> clock)
    : setting_(std::move(setting)),
      clock_(clock ? std::move(clock) : base::RealClock()),
      core_(CoreSettings(setting_, clock_)) {
  // Only the history bound is corrected here; the core does not use it.
  if (setting_.numberOfRecordedHistoryResponse <= 0) {
    setting_.numberOfRecordedHistoryResponse = kDefaultHistoryCount;
  }
}

// An error without a service error, such as a transport failure, counts as a success, so it never
// trips the breaker. Examples with the defaults: 503 is a failure, 409 IncorrectState is a
// failure, 409 with another code is a success, and 404 is a success.
bool KyvCircuitBreaker::IsSuccess(const CallResult& result) const {
  if (result.ok()) return true;
  const ServiceError* se = IsServiceError(result.error());
  if (se == nullptr) return true;  // no answer at all: not the service's fault
  if (auto it = setting_.successStatCodeMap.find(se->GetHTTPStatusCode());
      it != setting_.successStatCodeMap.end()) {
    return it->second;
  }
  if (auto it =
          setting_.successStatErrCodeMap.find(StatErrCode{se->GetHTTPStatusCode(), se->GetCode()});
      it != setting_.successStatErrCodeMap.end()) {
    return it->second;
  }
  return true;
}

CallResult KyvCircuitBreaker::Execute(const std::function<CallResult()>& send) {
  return Run(nullptr, send);
}

CallResult KyvCircuitBreaker::ExecuteRequest(const Request& request,
                                             const std::function<CallResult()>& send) {
  return Run(&request, send);
}

// A refusal returns before send, so no Done is reported and the history is untouched. Otherwise
// Done always gets the classification, and only non-200 answers carrying a service error enter the
// history.
CallResult KyvCircuitBreaker::Run(const Request* request, const std::function<CallResult()>& send) {
  auto generation = core_.Allow();
  if (!generation.ok()) return DetailedError(generation.error(), request);
  CallResult result = send();
  core_.Done(*generation, IsSuccess(result));
  if (!result.ok()) {
    std::shared_ptr<Response> response = ResponseOf(result.error());
    const ServiceError* se = IsServiceError(result.error());
    if (response && response->status_code != 200 && se != nullptr) AddToHistory(*response, *se);
  }
  return result;
}

void KyvCircuitBreaker::AddToHistory(const Response& response, const ServiceError& service_error) {
  ResponseHistory entry;
  // If the Date header is missing or does not parse, the timestamp keeps the entry's default
  // value.
  if (auto parsed = base::ParseTime(base::kRFC1123, response.header.Get("Date")); parsed.ok()) {
    entry.timestamp = parsed->time;
  }
  entry.wmkRequestID = service_error.GetWmkRequestID();
  entry.errorCode = service_error.GetCode();
  entry.errorMessage = service_error.GetMessage();
  entry.statusCode = service_error.GetHTTPStatusCode();

  // The clock is read before the lock is taken; the oldest entry is dropped once the size exceeds
  // the bound.
  const base::SystemTime now = clock_->Now();
  std::lock_guard<std::mutex> lock(history_mu_);
  history_.push_back(std::move(entry));
  if (history_.size() > static_cast<size_t>(setting_.numberOfRecordedHistoryResponse)) {
    history_.pop_front();
  }
  // Scans from newest to oldest for the newest entry older than closeStateWindow, then erases it
  // and everything before it. Example with 120s: entries at now-200s, now-130s and now-10s leave
  // only now-10s.
  for (size_t i = history_.size(); i-- > 0;) {
    if (now - history_[i].timestamp > setting_.closeStateWindow) {
      history_.erase(history_.begin(), history_.begin() + static_cast<std::ptrdiff_t>(i) + 1);
      break;
    }
  }
}

std::string KyvCircuitBreaker::GetHistory() const {
  std::lock_guard<std::mutex> lock(history_mu_);
  std::string out;
  for (const auto& h : history_) {
    // Entries are listed oldest first, each followed by a blank line.
    out += base::Sprintf("Wmk-Req-id - %v\nErrorCode - %v - %v\nErrorMessage - %v\n\n",
                         h.wmkRequestID, h.statusCode, h.errorCode, h.errorMessage);
  }
  return out;
}

// The URL is empty on the Execute path. Reading State here can itself advance the core's state.
base::Error KyvCircuitBreaker::DetailedError(const base::Error& refusal, const Request* request) {
  const std::string& service = setting_.serviceName;
  const double open_seconds = std::chrono::duration<double>(setting_.openStateWindow).count();
  std::string url = request != nullptr ? request->url.host + request->url.path : std::string();
  BreakerState state = core_.State();
  std::string text = base::Sprintf(
      "%s, so this request was not sent to the %s service.\n\n The circuit breaker was opened "
      "because the %s service failed too many times recently. Because the circuit breaker has "
      "been opened, requests within a %.2f second window of when the circuit breaker opened "
      "will not be sent to the %s service.\n\nURL which circuit breaker prevented request to - "
      "%s \n Circuit Breaker Info \n Name - %s \n State - %s \n\n Errors from %s service which "
      "opened the circuit breaker:\n\n%s",
      refusal.message(), service, service, open_seconds, service, url, setting_.name,
      BreakerStateText(state), service, GetHistory());
  auto detail = std::make_shared<CircuitBreakerErrorDetail>();
  detail->name = setting_.name;
  detail->state = state;
  // The cause keeps the core's short refusal, and the detail is what IsCircuitBreakerError looks
  // for.
  return base::Error(std::move(text), base::ErrorKind::kCircuitOpen)
      .WithCause(refusal)
      .WithDetail(std::move(detail));
}

// True when the error carries a CircuitBreakerErrorDetail, as DetailedError's results do.
bool IsCircuitBreakerError(const base::Error& error) {
  return error.As<CircuitBreakerErrorDetail>() != nullptr;
}

// The variable has three outcomes: true installs a fresh default breaker, replacing any existing
// one; false removes the breaker; unset or any other value leaves the client's breaker as it is.
void ConfigCircuitBreakerFromEnvVar(BaseClient& client) {
  if (IsEnvVarTrue("KYV_SDK_DEFAULT_CIRCUITBREAKER_ENABLED")) {
    client.Configuration.CircuitBreaker = NewCircuitBreaker(DefaultCircuitBreakerSetting());
  } else if (IsEnvVarFalse("KYV_SDK_DEFAULT_CIRCUITBREAKER_ENABLED")) {
    client.Configuration.CircuitBreaker = nullptr;
  }
}

// One mutex guards both slots. The getters return copies, and nullopt clears a slot.
void GlobalCircuitBreakerSettings::SetClient(std::optional<CircuitBreakerSetting> setting) {
  std::lock_guard<std::mutex> lock(mu_);
  client_ = std::move(setting);
}

std::optional<CircuitBreakerSetting> GlobalCircuitBreakerSettings::Client() const {
  std::lock_guard<std::mutex> lock(mu_);
  return client_;
}

void GlobalCircuitBreakerSettings::SetAuthClient(std::optional<CircuitBreakerSetting> setting) {
  std::lock_guard<std::mutex> lock(mu_);
  auth_client_ = std::move(setting);
}

std::optional<CircuitBreakerSetting> GlobalCircuitBreakerSettings::AuthClient() const {
  std::lock_guard<std::mutex> lock(mu_);
  return auth_client_;
}

// A function-local static, so it is constructed once on first use; the factory supplies the
// settings object.
base::ProcessWide<GlobalCircuitBreakerSettings>& ProcessCircuitBreakerSettings() {
  static base::ProcessWide<GlobalCircuitBreakerSettings> settings(
      [] { return std::make_shared<GlobalCircuitBreakerSettings>(); });
  return settings;
}

// Stores the client setting in the process-wide slot; passing nullopt clears it.
void SetGlobalCircuitBreakerSetting(std::optional<CircuitBreakerSetting> setting) {
  ProcessCircuitBreakerSettings().Get()->SetClient(std::move(setting));
}

std::optional<CircuitBreakerSetting> GlobalCircuitBreakerSetting() {
  return ProcessCircuitBreakerSettings().Get()->Client();
}

// Stores the auth-client setting separately from the client setting; passing nullopt clears it.
void SetGlobalAuthClientCircuitBreakerSetting(std::optional<CircuitBreakerSetting> setting) {
  ProcessCircuitBreakerSettings().Get()->SetAuthClient(std::move(setting));
}

std::optional<CircuitBreakerSetting> GlobalAuthClientCircuitBreakerSetting() {
  return ProcessCircuitBreakerSettings().Get()->AuthClient();
}

}  // namespace zorvex::sdk
