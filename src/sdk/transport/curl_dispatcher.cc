/*
 * Sends HTTP requests through libcurl. Create sets up a share handle for DNS and TLS session data
 * and registers the dispatcher's shared state in a process-wide registry. Do then builds one
 * Transfer per request, drives it until the response headers arrive, and hands back a Response
 * whose body pulls the rest from that transfer. ProxyFromEnvironment picks a proxy from
 * environment variables, skipping loopback hosts and hosts on the no-proxy list. The registry
 * holds only weak references, so CloseIdleConnections reaches every dispatcher still alive without
 * keeping any of them alive.
 */
#include "sdk/transport/curl_dispatcher.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/strings.h"
#include "sdk/transport/curl_global.h"
#include "sdk/transport/curl_transfer.h"

namespace zorvex::sdk {

namespace {

bool IsLoopbackHost(std::string_view host) {
  if (base::EqualFold(host, "localhost") || base::HasSuffix(base::ToLower(host), ".localhost")) {
    return true;
  }
  in_addr v4{};
  // inet_pton needs a NUL-terminated string, hence the copies of the view.
  if (inet_pton(AF_INET, std::string(host).c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, std::string(host).c_str(), &v6) == 1) {
    return IN6_IS_ADDR_LOOPBACK(&v6);
  }
  return false;
}

// Host without port and brackets.
std::string HostName(const std::string& hostport) {
  // A bracketed IPv6 literal such as "[::1]:8080" gives "::1"; with no closing bracket, everything
  // after "[" is kept.
  if (!hostport.empty() && hostport[0] == '[') {
    size_t end = hostport.find(']');
    return hostport.substr(1, end == std::string::npos ? std::string::npos : end - 1);
  }
  // Only a single colon is taken as a port separator: "example.com:443" gives "example.com", while
  // a bare "::1" has several colons and comes back whole.
  size_t colon = hostport.rfind(':');
  if (colon != std::string::npos && hostport.find(':') == colon) return hostport.substr(0, colon);
  return hostport;
}

}  // namespace

std::string ProxyFromEnvironment(const URL& url, const base::EnvLookup& getenv) {
  // The upper-case variable wins; an empty value counts as unset and falls through to the
  // lower-case spelling.
  auto first = [&](std::string_view a, std::string_view b) {
    std::string v = base::EnvText(getenv, a);
    return v.empty() ? base::EnvText(getenv, b) : v;
  };
  std::string proxy = url.scheme == "https" ? first("HTTPS_PROXY", "https_proxy")
                                            : first("HTTP_PROXY", "http_proxy");
  if (proxy.empty()) return "";
  std::string host = base::ToLower(HostName(url.host));
  if (IsLoopbackHost(host)) return "";
  std::string no_proxy = first("NO_PROXY", "no_proxy");
  // An entry matches the host itself or any name under it, and a leading dot makes no difference:
  // ".example.com" and "example.com" both match "api.example.com" and "example.com", but not
  // "badexample.com", because the suffix test adds the dot. "*" turns the proxy off for every
  // host, and a port on an entry is stripped, so it never narrows a match.
  for (auto& entry : base::Split(no_proxy, ",")) {
    std::string e = base::ToLower(base::TrimSpace(entry));
    if (e.empty()) continue;
    if (e == "*") return "";
    e = HostName(e);
    if (!e.empty() && e[0] == '.') e = e.substr(1);
    if (host == e || base::HasSuffix(host, "." + e)) return "";
  }
  return proxy;
}

namespace {

// Every dispatcher of the process, so that the end of a job run can close their idle
// connections without knowing which clients made them.
class DispatcherRegistry {
 public:
  void Add(const std::shared_ptr<CurlDispatcher::Shared>& shared) {
    std::lock_guard lock(mu_);
    // Dispatchers come and go with refreshed TLS files: forget those that are gone.
    live_.erase(
        std::remove_if(live_.begin(), live_.end(), [](const auto& w) { return w.expired(); }),
        live_.end());
    // Only a weak reference is kept, so registration never extends a dispatcher's life.
    live_.push_back(shared);
  }
  // Strong references are taken under the lock and the closing is done outside it, so a slow close
  // does not hold up Add, and each Shared stays alive while it is being closed.
  void CloseIdle() {
    std::vector<std::shared_ptr<CurlDispatcher::Shared>> all;
    {
      std::lock_guard lock(mu_);
      for (auto& w : live_) {
        if (auto s = w.lock()) all.push_back(std::move(s));
      }
    }
    for (auto& s : all) s->CloseIdle();
  }

 private:
  std::mutex mu_;
  std::vector<std::weak_ptr<CurlDispatcher::Shared>> live_;
};

DispatcherRegistry& Registry() {
  // Never destroyed: dispatchers may outlive static destruction order.
  static auto* registry = new DispatcherRegistry();
  return *registry;
}

}  // namespace

void CloseIdleConnections() { Registry().CloseIdle(); }

// Only this dispatcher's pool is touched; other dispatchers keep their idle connections.
void CurlDispatcher::CloseIdleConnections() { shared_->CloseIdle(); }

namespace {

using internal::Transfer;

// The response body: reads pull from the transfer; closing ends it (and frees its handles once
// the response is dropped).
class CurlBody final : public Body {
 public:
  explicit CurlBody(std::shared_ptr<Transfer> t) : t_(std::move(t)) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    if (!t_) return base::Error("read from a response body that was closed");
    return t_->Read(buf, n);
  }
  // A second Close does nothing and still succeeds; dropping t_ releases this body's hold on the
  // transfer.
  base::Status Close() override {
    if (t_) t_->Close();
    t_.reset();
    return base::OkStatus();
  }

 private:
  std::shared_ptr<Transfer> t_;
};

}  // namespace

// Private: only Create builds a dispatcher, because the share handle and the registration are
// completed there.
CurlDispatcher::CurlDispatcher(TLSConfig tls, TransportSettings settings)
    : tls_(std::move(tls)), settings_(std::move(settings)), shared_(std::make_shared<Shared>()) {}

CurlDispatcher::~CurlDispatcher() = default;

// The share handle is configured before any transfer can use it, and its lock callbacks get the
// Shared object as user data, so transfers on several threads take turns with the cached DNS
// entries and TLS sessions.
base::Result<std::shared_ptr<CurlDispatcher>> CurlDispatcher::Create(TLSConfig tls,
                                                                     TransportSettings settings) {
  InitCurlOnce();
  if (!settings.getenv) settings.getenv = base::LookupEnv;
  std::shared_ptr<CurlDispatcher> d(new CurlDispatcher(std::move(tls), std::move(settings)));
  d->shared_->share.reset(curl_share_init());
  CURLSH* sh = d->shared_->share.get();
  // A dispatcher that fails here is never registered and is dropped with its Shared.
  if (sh == nullptr) return base::Error("can not create the HTTP connection pool");
  curl_share_setopt(sh, CURLSHOPT_LOCKFUNC, &Shared::Lock);
  curl_share_setopt(sh, CURLSHOPT_UNLOCKFUNC, &Shared::Unlock);
  curl_share_setopt(sh, CURLSHOPT_USERDATA, d->shared_.get());
  curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  Registry().Add(d->shared_);
  return d;
}

base::Result<std::shared_ptr<Response>> CurlDispatcher::Do(Request& request) {
  ContextPtr ctx = request.context;
  std::string url = request.url.String();
  if (ctx) {
    if (auto st = ctx->Err(); !st.ok()) {
      return base::Errorf("%s %q: %w", internal::OpName(request.method), url, st.error());
    }
  }
  std::string proxy =
      settings_.proxy_from_environment ? ProxyFromEnvironment(request.url, settings_.getenv) : "";
  // Connections are reused only for the same origin reached the same way.
  std::string origin = base::ToLower(request.url.scheme + "://" + request.url.host) + " " + proxy;
  auto t = std::make_shared<Transfer>(shared_, ctx, request.method, url, std::move(origin));
  if (auto st = t->Setup(request, tls_, settings_, proxy); !st.ok()) return st.error();
  if (auto st = t->Start(); !st.ok()) return st.error();
  if (auto st = t->AwaitHeaders(); !st.ok()) return st.error();

  auto resp = std::make_shared<Response>();
  resp->status_code = t->status_code();
  resp->status = t->status();
  resp->header = t->header();
  // The value is taken only when it is all digits and at most 18 of them, so stoll can neither
  // throw nor overflow; otherwise content_length keeps its default.
  std::string length = resp->header.Get("Content-Length");
  if (!length.empty() && length.find_first_not_of("0123456789") == std::string::npos &&
      length.size() < 19) {
    resp->content_length = std::stoll(length);
  }
  // The response keeps its own copy of the request as it was sent.
  auto req_copy = std::make_shared<Request>(request);
  resp->request = req_copy;
  // The body now owns the transfer; it lives until the body is closed and the response is dropped.
  resp->body = std::make_shared<CurlBody>(std::move(t));
  return resp;
}

}  // namespace zorvex::sdk
