/*
 * Builds the SDK's libcurl transports and the wrapper that swaps its transport when the TLS files
 * change. KyvHTTPTransportWrapper::Do checks under a shared lock whether a refresh is due, checks
 * again under the exclusive lock, and then calls the delegate outside any lock, so a slow request
 * does not hold up others. A refresh asks the provider whether its files changed, and rebuilds
 * from NewOrDefault and the template only when they did or when there is no delegate yet.
 * HTTPClient::Do either hands a streamed request its header, stall and rate limits or wraps the
 * exchange in a timed context.
 */
#include "sdk/transport/transport.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <mutex>

#include "base/format.h"
#include "base/process_wide.h"
#include "base/strings.h"
#include "sdk/core/log.h"

namespace zorvex::sdk {

namespace {

// The application's override of the custom-certificate refresh interval, in minutes.
base::ProcessWide<base::Setting<int>>& refreshMinutesOverride() {
  // Created on first use; SetGlobalRefreshIntervalForCustomCerts writes it and GetRefreshRate
  // reads it.
  static base::ProcessWide<base::Setting<int>> setting(base::NewSetting<int>);
  return setting;
}

bool EnvFalse(const EnvLookup& lookup, std::string_view name) {
  // Case-insensitive: "FALSE" and "False" both count; any other value, or an unset variable, is
  // not false.
  return base::ToLower(base::EnvText(lookup, name)) == "false";
}

}  // namespace

TransportSettings DefaultTransportSettings(const EnvLookup& lookup) {
  TransportSettings s;
  s.getenv = lookup;
  // The 3 s wait for "100 Continue" applies unless the variable says false, in which case the
  // settings keep their own default.
  if (!EnvFalse(lookup, "KYV_LUMSDK_USING_EXPECT_HEADER")) {
    s.expect_continue_timeout = std::chrono::seconds(3);
  }
  return s;
}

base::Result<std::shared_ptr<HTTPRequestDispatcher>> DefaultTransport(const TLSConfig& tls) {
  auto d = CurlDispatcher::Create(tls, DefaultTransportSettings(base::LookupEnv));
  if (!d.ok()) return d.error();
  return std::shared_ptr<HTTPRequestDispatcher>(*d);
}

base::Result<std::shared_ptr<HTTPRequestDispatcher>> MetadataServiceTransport() {
  TransportSettings settings;
  settings.proxy_from_environment = false;
  auto created = CurlDispatcher::Create(TLSConfig{}, settings);
  if (!created.ok()) return created.error();
  return std::shared_ptr<HTTPRequestDispatcher>(*created);
}

void SetGlobalRefreshIntervalForCustomCerts(int minutes) {
  // Any negative value clears the override, so GetRefreshRate falls back to the environment
  // variable or to 30 minutes; 0 is stored and turns refresh off.
  refreshMinutesOverride().Get()->Set(minutes >= 0 ? std::optional<int>(minutes) : std::nullopt);
}

std::chrono::nanoseconds GetRefreshRate(const EnvLookup& lookup) {
  constexpr std::string_view kEnv = "KYV_DEFAULT_REFRESH_INTERVAL_FOR_CUSTOM_CERTS";
  int minutes = 30;
  // The override wins even when it is 0.
  if (std::optional<int> global = refreshMinutesOverride().Get()->Get()) {
    minutes = *global;
    Debugf(
        "Setting refresh interval as %d for custom certs via "
        "KyvGlobalRefreshIntervalForCustomCerts",
        minutes);
  } else if (std::string value = base::EnvText(lookup, kEnv); !value.empty()) {
    int parsed = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), parsed);
    // The whole value must be a non-negative decimal: "15" gives 15 minutes, while "15m", "-5",
    // "+15" or " 15" leave the default of 30.
    if (ec == std::errc() && end == value.data() + value.size() && parsed >= 0) {
      minutes = parsed;
      Debugf("Setting refresh interval as %d for custom certs via the env variable %s", minutes,
             kEnv);
    } else {
      Logf(
          "The environment variable %s is not a valid int or is a negative value, skipping this "
          "configuration",
          kEnv);
      Debugf("Setting the default refresh interval %d for custom certs", minutes);
    }
  } else {
    Debugf("Setting the default refresh interval %d for custom certs", minutes);
  }
  // Only 0 can reach here below 1; the wrapper treats a non-positive rate as no refresh after the
  // first load.
  if (minutes < 1) Logf("Custom cert refresh has been disabled");
  return std::chrono::minutes(minutes);
}

KyvHTTPTransportWrapper::KyvHTTPTransportWrapper(Options options) : options_(std::move(options)) {
  // A missing clock or provider gets a default so Do can use both unchecked; the empty-path
  // provider trusts the platform's store.
  if (!options_.clock) options_.clock = base::RealClock();
  if (!options_.tls_provider)
    options_.tls_provider = std::make_shared<DefaultTLSConfigProvider>("");
}

bool KyvHTTPTransportWrapper::ShouldRefreshLocked(base::MonoTime now) const {
  // With no delegate yet a load is always due, even when refresh is turned off.
  if (!delegate_) return true;
  if (options_.refresh_rate <= std::chrono::nanoseconds::zero()) return false;
  // Strictly greater: with a 30-minute rate, a request exactly 30 minutes after the last refresh
  // still uses the old delegate.
  return now - last_refresh_ > options_.refresh_rate;
}

base::Status KyvHTTPTransportWrapper::RefreshLocked(base::MonoTime now) {
  // The file check applies only once a delegate exists; unchanged files restart the interval
  // without a rebuild.
  if (delegate_ && !options_.tls_provider->WatchedFilesModified()) {
    Debugf("No modification in custom certs or ca bundle skipping refresh");
    last_refresh_ = now;
    return base::OkStatus();
  }
  Logf("Loading tls config from TLSConfigProvider");
  auto tls = options_.tls_provider->NewOrDefault();
  if (!tls.ok()) {
    return base::Errorf("unable to refresh the TLS configuration from the TLSConfigProvider: %w",
                        tls.error());
  }
  auto transport =
      options_.transport_template ? options_.transport_template(*tls) : DefaultTransport(*tls);
  if (!transport.ok()) {
    return base::Errorf("unable to refresh the transport from the transport template: %w",
                        transport.error());
  }
  // last_refresh_ moves only here and on unchanged files, so after a failed rebuild the old
  // delegate stays, this request fails, and the next request tries again.
  delegate_ = *transport;
  last_refresh_ = now;
  return base::OkStatus();
}

base::Result<std::shared_ptr<Response>> KyvHTTPTransportWrapper::Do(Request& request) {
  std::shared_ptr<HTTPRequestDispatcher> delegate;
  base::MonoTime now = options_.clock->Monotonic();
  bool refresh;
  {
    std::shared_lock lock(mu_);
    refresh = ShouldRefreshLocked(now);
    // The copied shared pointer keeps this delegate alive for the request even if another thread
    // replaces it meanwhile.
    delegate = delegate_;
  }
  if (refresh) {
    std::unique_lock lock(mu_);
    // Checked again under the exclusive lock: another thread may have refreshed between the two
    // locks, and then this one uses that delegate.
    if (ShouldRefreshLocked(now)) {
      if (auto st = RefreshLocked(now); !st.ok()) return st.error();
    }
    delegate = delegate_;
  }
  return delegate->Do(request);
}

std::shared_ptr<KyvHTTPTransportWrapper> NewTransportWrapperFromEnvironment(
    const EnvLookup& lookup) {
  KyvHTTPTransportWrapper::Options options;
  options.refresh_rate = GetRefreshRate(lookup);
  options.tls_provider = GetTLSConfigProviderFromEnvironment(lookup);
  return std::make_shared<KyvHTTPTransportWrapper>(std::move(options));
}

base::Result<std::shared_ptr<Response>> HTTPClient::Do(Request& request) {
  if (request.stream_body) {
    // A streamed request carries its limits as fields of the request instead of a context timeout,
    // so the overall limit does not cut the body off; negative settings become zero.
    request.header_timeout = std::max(timeout_, std::chrono::nanoseconds::zero());
    request.body_stall_limit = std::max(body_stall_limit_, std::chrono::nanoseconds::zero());
    request.body_min_rate = std::max<int64_t>(body_rate_floor_.bytes_per_second, 0);
    request.body_rate_window = std::max(body_rate_floor_.window, std::chrono::nanoseconds::zero());
    return transport_->Do(request);
  }
  // A non-positive timeout leaves the request's own context as it is.
  if (timeout_ <= std::chrono::nanoseconds::zero()) return transport_->Do(request);
  ContextPtr saved = request.context;
  request.context = Context::WithTimeout(saved ? saved : Context::Background(), timeout_, clock_);
  auto result = transport_->Do(request);
  // The caller's context is put back, so a Request used again later does not keep this derived
  // deadline.
  request.context = saved;
  return result;
}

}  // namespace zorvex::sdk
