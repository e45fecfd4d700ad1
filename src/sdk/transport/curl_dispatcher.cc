#include "sdk/transport/curl_dispatcher.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <deque>
#include <iterator>
#include <mutex>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/owned.h"
#include "base/strings.h"
#include "sdk/core/transport_error.h"

namespace zorvex::sdk {

namespace {

using EasyPtr = base::Owned<CURL, curl_easy_cleanup>;
using MultiPtr = base::Owned<CURLM, curl_multi_cleanup>;
using SlistPtr = base::Owned<curl_slist, curl_slist_free_all>;
using SharePtr = base::Owned<CURLSH, curl_share_cleanup>;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// TLS 1.3 suites in order of preference: AES-128-GCM first, the cheapest to decrypt on
// processors with AES instructions (half the cost of AES-256-GCM per byte), which matters for
// package downloads of hundreds of MiB; all three standard suites stay on offer.
constexpr const char* kTLS13CipherSuites =
    "TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_256_GCM_SHA384";

// The method as the first word of a transport error text ("Get", "Post", ...): `Get "URL": reason`.
std::string OpName(const std::string& method) {
  if (method.empty()) return "Get";
  return method.substr(0, 1) + base::ToLower(method.substr(1));
}

std::string StatusText(int code) {
  switch (code) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 409:
      return "Conflict";
    case 412:
      return "Precondition Failed";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

bool IsLoopbackHost(std::string_view host) {
  if (base::EqualFold(host, "localhost") || base::HasSuffix(base::ToLower(host), ".localhost")) {
    return true;
  }
  in_addr v4{};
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
  if (!hostport.empty() && hostport[0] == '[') {
    size_t end = hostport.find(']');
    return hostport.substr(1, end == std::string::npos ? std::string::npos : end - 1);
  }
  size_t colon = hostport.rfind(':');
  if (colon != std::string::npos && hostport.find(':') == colon) return hostport.substr(0, colon);
  return hostport;
}

}  // namespace

std::string ProxyFromEnvironment(const URL& url, const base::EnvLookup& getenv) {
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

struct CurlDispatcher::Shared {
  // Declared first, destroyed last: the share's clean-up still takes its locks.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  // Shares the name look-ups and the TLS sessions of every exchange of the dispatcher. The
  // sessions outlive the connections, so a connection made after the pool was emptied resumes
  // its session with the same host instead of a full handshake.
  SharePtr share;

  // The pool: multi handles whose exchange has ended, each with the connection it leaves open,
  // keyed by the origin (scheme, host, port, proxy) of that exchange, oldest first. A handle is
  // in here only while no exchange drives it, so emptying the pool closes idle connections and
  // never one that carries data. Declared after the share, so the pool is closed first.
  static constexpr size_t kMaxIdle = 8;
  std::mutex pool_mu;
  std::deque<std::pair<std::string, MultiPtr>> idle;  // guarded by pool_mu

  // An idle handle of `origin` (its connection may be reused), or a new one.
  MultiPtr Take(const std::string& origin) {
    {
      std::lock_guard lock(pool_mu);
      for (auto it = idle.rbegin(); it != idle.rend(); ++it) {
        if (it->first != origin) continue;
        MultiPtr m = std::move(it->second);
        idle.erase(std::next(it).base());
        return m;
      }
    }
    return MultiPtr(curl_multi_init());
  }
  // Returns the handle of an ended exchange to the pool; the oldest beyond the bound is closed.
  void Give(std::string origin, MultiPtr multi) {
    MultiPtr dropped;
    {
      std::lock_guard lock(pool_mu);
      idle.emplace_back(std::move(origin), std::move(multi));
      if (idle.size() > kMaxIdle) {
        dropped = std::move(idle.front().second);
        idle.pop_front();
      }
    }
  }
  // Closes every idle connection; the handles are cleaned up outside the lock.
  void CloseIdle() {
    std::deque<std::pair<std::string, MultiPtr>> closing;
    {
      std::lock_guard lock(pool_mu);
      closing.swap(idle);
    }
  }

  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Shared*>(user)->locks[data].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Shared*>(user)->locks[data].unlock();
  }
};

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
    live_.push_back(shared);
  }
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

void CurlDispatcher::CloseIdleConnections() { shared_->CloseIdle(); }

namespace {

// One exchange: its easy handle driven by a multi handle of its own, so that the reading thread
// pulls data only as fast as it consumes it. The multi handle holds the exchange's connection;
// when the exchange ends it goes back to the dispatcher's pool with the connection left open.
class OptionSetter;

class Transfer : public std::enable_shared_from_this<Transfer> {
 public:
  Transfer(std::shared_ptr<CurlDispatcher::Shared> shared, ContextPtr ctx, std::string method,
           std::string url, std::string origin)
      : shared_(std::move(shared)),
        ctx_(std::move(ctx)),
        method_(std::move(method)),
        url_(std::move(url)),
        origin_(std::move(origin)) {
    errbuf_[0] = '\0';
  }

  ~Transfer() {
    if (ctx_ && cancel_id_ != 0) ctx_->RemoveCallback(cancel_id_);
    if (multi_ && easy_ && added_) curl_multi_remove_handle(multi_.get(), easy_.get());
    easy_.reset();
    headers_.reset();
    // libcurl has closed a connection it could not reuse; one that stays open is pooled.
    if (multi_ && added_) shared_->Give(std::move(origin_), std::move(multi_));
    multi_.reset();
  }

  // Makes the handles and sets every option of the exchange from the request and the settings.
  base::Status Setup(Request& request, const TLSConfig& tls, const TransportSettings& settings,
                     const std::string& proxy);
  base::Status Start();
  // Drives the exchange until the response headers are complete.
  base::Status AwaitHeaders();
  base::Result<size_t> Read(char* buf, size_t n);
  void Close() { closed_ = true; }

  int status_code() const { return status_code_; }
  const std::string& status() const { return status_; }
  Header& header() { return header_; }

 private:
  static size_t OnHeader(char* data, size_t size, size_t n, void* user);
  static size_t OnWrite(char* data, size_t size, size_t n, void* user);
  static size_t OnRead(char* data, size_t size, size_t n, void* user);
  static int OnSeek(void* user, curl_off_t offset, int origin);

  using SteadyTime = std::chrono::steady_clock::time_point;

  // The steps of Setup. The request's body, time limits and rate floor, and the buffer bound.
  void TakeLimits(const Request& request, const TransportSettings& settings);
  void SetConnectionOptions(OptionSetter& set, const TransportSettings& settings,
                            const std::string& proxy);
  static void SetTLSOptions(OptionSetter& set, const TLSConfig& tls);
  void SetMethodAndBody(OptionSetter& set, const Request& request);
  base::Status SetHeaders(OptionSetter& set, const Request& request);
  void SetCallbacks(OptionSetter& set);

  // One round of curl_multi_perform; returns the bytes it delivered to the target.
  base::Status PerformOnce();
  // Waits for socket activity, at most until `until` (and the context's deadline).
  base::Status Poll(std::optional<SteadyTime> until);
  // Ends the exchange with `text` as a timeout (the headers' limit passed, the body stalled).
  void FailTimedOut(const std::string& text);
  base::Error TransferError() const;
  base::Error Wrap(const std::string& text, const TransportErrorDetail& detail,
                   base::ErrorKind kind, std::optional<base::Error> cause = std::nullopt) const;
  size_t DrainPending(char* buf, size_t n);
  // Whether `bytes` over `waited` break the body's rate floor (only once a window has passed).
  bool TooSlow(std::chrono::nanoseconds waited, uint64_t bytes) const;
  // Adds one read's wait and bytes to the rate window.
  void CountRate(std::chrono::nanoseconds waited, uint64_t bytes);

  std::shared_ptr<CurlDispatcher::Shared> shared_;
  ContextPtr ctx_;
  std::string method_;
  std::string url_;
  std::string origin_;
  MultiPtr multi_;
  EasyPtr easy_;
  SlistPtr headers_;
  bool added_ = false;
  uint64_t cancel_id_ = 0;
  char errbuf_[CURL_ERROR_SIZE];

  std::shared_ptr<Body> request_body_;
  std::function<base::Result<std::shared_ptr<Body>>()> get_body_;
  std::optional<base::Error> request_body_error_;

  int status_code_ = 0;
  std::string status_;
  Header header_;
  bool headers_done_ = false;

  char* target_ = nullptr;
  size_t target_cap_ = 0;
  size_t target_len_ = 0;
  std::string pending_;
  size_t pending_off_ = 0;
  size_t pending_limit_ = 0;
  bool paused_ = false;

  bool done_ = false;
  CURLcode result_ = CURLE_OK;
  bool closed_ = false;

  // A streamed request: the limit up to the response headers (on the monotonic clock) and the
  // longest wait in one Read for the next byte of the body.
  std::optional<SteadyTime> header_deadline_;
  std::chrono::nanoseconds body_stall_limit_{0};
  // The rate floor of a streamed body: what arrived and how long the reader waited for it in
  // the current window. Only time spent inside Read counts, so a slow consumer is not blamed
  // on the peer.
  int64_t body_min_rate_ = 0;
  std::chrono::nanoseconds body_rate_window_{0};
  std::chrono::nanoseconds rate_waited_{0};
  uint64_t rate_bytes_ = 0;
  std::optional<base::Error> timed_out_;
};

template <typename T>
CURLcode SetOpt(CURL* h, CURLoption opt, T value) {
  return curl_easy_setopt(h, opt, value);
}

// Sets options on one easy handle until the first one fails; that failure is kept.
class OptionSetter {
 public:
  explicit OptionSetter(CURL* h) : h_(h) {}
  template <typename T>
  void operator()(CURLoption opt, T value) {
    if (rc_ == CURLE_OK) rc_ = SetOpt(h_, opt, value);
  }
  CURLcode result() const { return rc_; }

 private:
  CURL* h_;
  CURLcode rc_ = CURLE_OK;
};

base::Status Transfer::Setup(Request& request, const TLSConfig& tls,
                             const TransportSettings& settings, const std::string& proxy) {
  multi_ = shared_->Take(origin_);
  easy_.reset(curl_easy_init());
  if (!multi_ || !easy_) return base::Error("can not create an HTTP transfer handle");
  TakeLimits(request, settings);
  OptionSetter set(easy_.get());
  SetConnectionOptions(set, settings, proxy);
  SetTLSOptions(set, tls);
  SetMethodAndBody(set, request);
  if (auto st = SetHeaders(set, request); !st.ok()) return st;
  SetCallbacks(set);
  if (set.result() != CURLE_OK) {
    return base::Errorf("can not configure the HTTP transfer: %s",
                        curl_easy_strerror(set.result()));
  }
  return base::OkStatus();
}

void Transfer::TakeLimits(const Request& request, const TransportSettings& settings) {
  request_body_ = IsNoBody(request.body) ? nullptr : request.body;
  get_body_ = request.get_body;
  if (request.header_timeout > std::chrono::nanoseconds::zero()) {
    header_deadline_ = std::chrono::steady_clock::now() + request.header_timeout;
  }
  body_stall_limit_ = request.body_stall_limit;
  if (request.body_min_rate > 0 && request.body_rate_window > std::chrono::nanoseconds::zero()) {
    body_min_rate_ = request.body_min_rate;
    body_rate_window_ = request.body_rate_window;
  }
  pending_limit_ = std::max<size_t>(settings.receive_buffer_size, 64 * 1024) * 2;
}

void Transfer::SetConnectionOptions(OptionSetter& set, const TransportSettings& settings,
                                    const std::string& proxy) {
  set(CURLOPT_SHARE, shared_->share.get());
  set(CURLOPT_ERRORBUFFER, errbuf_);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_URL, url_.c_str());
  // The target goes out byte for byte as it was signed: no squashing of "." or ".." segments.
  set(CURLOPT_PATH_AS_IS, 1L);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_PROXY, proxy.c_str());
  set(CURLOPT_BUFFERSIZE, static_cast<long>(settings.receive_buffer_size));
  set(CURLOPT_UPLOAD_BUFFERSIZE, 256L * 1024L);
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connect_timeout.count()));
  if (settings.tcp_keepalive.count() > 0) {
    set(CURLOPT_TCP_KEEPALIVE, 1L);
    set(CURLOPT_TCP_KEEPIDLE, static_cast<long>(settings.tcp_keepalive.count()));
    set(CURLOPT_TCP_KEEPINTVL, static_cast<long>(settings.tcp_keepalive.count()));
  }
  set(CURLOPT_MAXAGE_CONN, static_cast<long>(settings.idle_connection_timeout.count()));
  set(CURLOPT_HTTP_VERSION, settings.attempt_http2 ? static_cast<long>(CURL_HTTP_VERSION_2TLS)
                                                   : static_cast<long>(CURL_HTTP_VERSION_1_1));
  set(CURLOPT_EXPECT_100_TIMEOUT_MS, static_cast<long>(settings.expect_continue_timeout.count()));
}

// TLS: always verify the peer and its name; TLS 1.2 at least.
void Transfer::SetTLSOptions(OptionSetter& set, const TLSConfig& tls) {
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  if (!tls.ca_pem.empty()) {
    curl_blob ca{const_cast<char*>(tls.ca_pem.data()), tls.ca_pem.size(), CURL_BLOB_COPY};
    set(CURLOPT_CAINFO_BLOB, &ca);
    // Trust exactly the given roots, not the distribution's CA file or directory as well.
    set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
    set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  }
  set(CURLOPT_TLS13_CIPHERS, kTLS13CipherSuites);
  if (!tls.tls12_cipher_list.empty()) {
    set(CURLOPT_SSL_CIPHER_LIST, tls.tls12_cipher_list.c_str());
  }
  if (!tls.client_cert_pem.empty()) {
    curl_blob cert{const_cast<char*>(tls.client_cert_pem.data()), tls.client_cert_pem.size(),
                   CURL_BLOB_COPY};
    curl_blob key{const_cast<char*>(tls.client_key_pem.data()), tls.client_key_pem.size(),
                  CURL_BLOB_COPY};
    set(CURLOPT_SSLCERT_BLOB, &cert);
    set(CURLOPT_SSLCERTTYPE, "PEM");
    set(CURLOPT_SSLKEY_BLOB, &key);
    set(CURLOPT_SSLKEYTYPE, "PEM");
  }
}

// The method, and the body for the methods that carry one.
void Transfer::SetMethodAndBody(OptionSetter& set, const Request& request) {
  const std::string& method = request.method.empty() ? std::string("GET") : request.method;
  bool has_body = request_body_ != nullptr;
  if (method == "HEAD") {
    set(CURLOPT_NOBODY, 1L);
  } else if (has_body || method == "POST" || method == "PUT" || method == "PATCH") {
    set(CURLOPT_POST, 1L);
    set(CURLOPT_READFUNCTION, &Transfer::OnRead);
    set(CURLOPT_READDATA, this);
    set(CURLOPT_SEEKFUNCTION, &Transfer::OnSeek);
    set(CURLOPT_SEEKDATA, this);
    curl_off_t size = !has_body ? 0 : request.content_length > 0 ? request.content_length : -1;
    set(CURLOPT_POSTFIELDSIZE_LARGE, size);
    if (method != "POST") set(CURLOPT_CUSTOMREQUEST, method.c_str());
  } else {
    set(CURLOPT_HTTPGET, 1L);
    if (method != "GET") set(CURLOPT_CUSTOMREQUEST, method.c_str());
  }
}

// The request's own headers, and nothing that libcurl would add by itself. A value with a line
// break in it is refused.
base::Status Transfer::SetHeaders(OptionSetter& set, const Request& request) {
  curl_slist* list = nullptr;
  auto append = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (next) list = next;
  };
  for (const auto& [key, values] : request.header.map()) {
    if (base::EqualFold(key, "Content-Length") || base::EqualFold(key, "Host") ||
        base::EqualFold(key, "Transfer-Encoding")) {
      continue;
    }
    for (const auto& v : values) {
      if (v.find_first_of("\r\n") != std::string::npos) {
        if (list) curl_slist_free_all(list);
        return base::Errorf("the value of the header %q holds a line break", key)
            .WithKind(base::ErrorKind::kInvalidArgument);
      }
      append(v.empty() ? key + ";" : key + ": " + v);
    }
  }
  if (!request.header.Has("Expect")) append("Expect:");
  if (!request.header.Has("Accept")) append("Accept:");
  if (!request.header.Has("Content-Type")) append("Content-Type:");
  headers_.reset(list);
  set(CURLOPT_HTTPHEADER, headers_.get());
  return base::OkStatus();
}

// The callbacks that carry the exchange, and the context's deadline as the whole transfer's.
void Transfer::SetCallbacks(OptionSetter& set) {
  set(CURLOPT_HEADERFUNCTION, &Transfer::OnHeader);
  set(CURLOPT_HEADERDATA, this);
  set(CURLOPT_WRITEFUNCTION, &Transfer::OnWrite);
  set(CURLOPT_WRITEDATA, this);

  if (ctx_) {
    if (auto left = ctx_->Remaining()) {
      long ms =
          static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(*left).count());
      set(CURLOPT_TIMEOUT_MS, std::max(ms, 1L));
    }
  }
}

base::Status Transfer::Start() {
  if (curl_multi_add_handle(multi_.get(), easy_.get()) != CURLM_OK) {
    return base::Error("can not start the HTTP transfer");
  }
  added_ = true;
  if (ctx_) {
    std::weak_ptr<Transfer> weak = weak_from_this();
    CURLM* multi = multi_.get();
    // Wakes a poll in progress; the driving thread then sees the cancellation.
    cancel_id_ = ctx_->OnCancel([weak, multi] {
      if (auto self = weak.lock()) curl_multi_wakeup(multi);
    });
  }
  return base::OkStatus();
}

size_t Transfer::OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (base::HasPrefix(line, "HTTP/")) {
    // A new response begins (after an interim 1xx one): start over.
    t->header_ = Header();
    t->status_code_ = 0;
    size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      std::string_view rest = line.substr(sp + 1);
      int code = 0;
      size_t i = 0;
      while (i < rest.size() && i < 3 && rest[i] >= '0' && rest[i] <= '9') {
        code = code * 10 + (rest[i] - '0');
        i++;
      }
      t->status_code_ = code;
      std::string_view reason = base::TrimSpace(rest.substr(i));
      t->status_ =
          std::to_string(code) + " " + (reason.empty() ? StatusText(code) : std::string(reason));
    }
  } else if (line.empty()) {
    if (t->status_code_ >= 200 || t->status_code_ == 101) t->headers_done_ = true;
  } else if (line[0] != ' ' && line[0] != '\t') {
    size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      t->header_.Add(line.substr(0, colon), std::string(base::TrimSpace(line.substr(colon + 1))));
    }
  }
  return size * n;
}

size_t Transfer::OnWrite(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  size_t used = 0;
  if (t->target_ != nullptr && t->target_len_ < t->target_cap_) {
    used = std::min(len, t->target_cap_ - t->target_len_);
    std::memcpy(t->target_ + t->target_len_, data, used);
    t->target_len_ += used;
  }
  if (used == len) return len;
  if (used == 0 && t->pending_.size() - t->pending_off_ >= t->pending_limit_) {
    // The reader is behind: hold the connection until it catches up.
    t->paused_ = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  if (t->pending_off_ > 0 && t->pending_off_ == t->pending_.size()) {
    t->pending_.clear();
    t->pending_off_ = 0;
  }
  t->pending_.append(data + used, len - used);
  return len;
}

size_t Transfer::OnRead(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (!t->request_body_) return 0;
  auto got = t->request_body_->Read(data, size * n);
  if (!got.ok()) {
    t->request_body_error_ = got.error();
    return CURL_READFUNC_ABORT;
  }
  return *got;
}

int Transfer::OnSeek(void* user, curl_off_t offset, int origin) {
  auto* t = static_cast<Transfer*>(user);
  if (!t->request_body_) return CURL_SEEKFUNC_OK;
  if (t->request_body_->Seekable()) {
    return t->request_body_->Seek(offset, origin).ok() ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_FAIL;
  }
  if (offset == 0 && origin == SEEK_SET && t->get_body_) {
    auto body = t->get_body_();
    if (!body.ok()) return CURL_SEEKFUNC_FAIL;
    t->request_body_ = *body;
    return CURL_SEEKFUNC_OK;
  }
  return CURL_SEEKFUNC_CANTSEEK;
}

base::Error Transfer::Wrap(const std::string& text, const TransportErrorDetail& detail,
                           base::ErrorKind kind, std::optional<base::Error> cause) const {
  base::Error err(base::Sprintf("%s %q: %s", OpName(method_), url_, text),
                  base::ErrorKind::kTransport);
  if (!cause && kind != base::ErrorKind::kTransport) cause = base::Error(text, kind);
  if (cause) {
    return std::move(err)
        .WithCause(std::move(*cause))
        .WithDetail(std::make_shared<TransportErrorDetail>(detail));
  }
  return std::move(err).WithDetail(std::make_shared<TransportErrorDetail>(detail));
}

void Transfer::FailTimedOut(const std::string& text) {
  TransportErrorDetail d;
  d.code = static_cast<int>(CURLE_OPERATION_TIMEDOUT);
  d.timeout = true;
  timed_out_ = Wrap(text, d, base::ErrorKind::kTimeout);
  done_ = true;
  result_ = CURLE_OPERATION_TIMEDOUT;
}

base::Error Transfer::TransferError() const {
  if (timed_out_) return *timed_out_;
  TransportErrorDetail d;
  d.code = static_cast<int>(result_);
  long os_errno = 0;
  curl_easy_getinfo(easy_.get(), CURLINFO_OS_ERRNO, &os_errno);
  d.os_errno = static_cast<int>(os_errno);
  std::string text = errbuf_[0] != '\0' ? std::string(errbuf_) : curl_easy_strerror(result_);
  if (ctx_) {
    if (auto st = ctx_->Err(); !st.ok()) {
      d.canceled = st.error().kind() == base::ErrorKind::kCanceled;
      d.timeout = !d.canceled;
      return Wrap(st.error().message(), d, st.error().kind(), st.error());
    }
  }
  if (request_body_error_) {
    return Wrap(request_body_error_->message(), d, request_body_error_->kind(),
                *request_body_error_);
  }
  d.connection_reset =
      d.os_errno == ECONNRESET || text.find("Connection reset by peer") != std::string::npos;
  base::ErrorKind kind = base::ErrorKind::kTransport;
  switch (result_) {
    case CURLE_OPERATION_TIMEDOUT:
      d.timeout = true;
      kind = base::ErrorKind::kTimeout;
      break;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      d.tls = true;
      break;
    case CURLE_PARTIAL_FILE:
      d.unexpected_eof = true;
      text = "the body ended early: " + text;
      break;
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
      if (!d.connection_reset) {
        d.connection_broken = true;
        text = std::string(kConnectionBrokenText) + ": " + text;
      }
      break;
    default:
      break;
  }
  return Wrap(text, d, kind);
}

base::Status Transfer::PerformOnce() {
  if (ctx_) {
    if (auto st = ctx_->Err(); !st.ok()) {
      done_ = true;
      result_ = CURLE_ABORTED_BY_CALLBACK;
      return base::OkStatus();
    }
  }
  int running = 0;
  CURLMcode mc = curl_multi_perform(multi_.get(), &running);
  if (mc != CURLM_OK) {
    return base::Errorf("%s %q: %s", OpName(method_), url_, curl_multi_strerror(mc))
        .WithKind(base::ErrorKind::kTransport);
  }
  int queued = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_.get(), &queued)) {
    if (msg->msg == CURLMSG_DONE) {
      done_ = true;
      result_ = msg->data.result;
    }
  }
  return base::OkStatus();
}

base::Status Transfer::Poll(std::optional<SteadyTime> until) {
  int timeout_ms = 1000;
  auto bound = [&](std::chrono::nanoseconds left) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count() + 1;
    timeout_ms = static_cast<int>(std::clamp<int64_t>(ms, 0, timeout_ms));
  };
  if (ctx_) {
    if (auto left = ctx_->Remaining()) bound(*left);
  }
  if (until) bound(*until - std::chrono::steady_clock::now());
  CURLMcode mc = curl_multi_poll(multi_.get(), nullptr, 0, timeout_ms, nullptr);
  if (mc != CURLM_OK) {
    return base::Errorf("%s %q: %s", OpName(method_), url_, curl_multi_strerror(mc))
        .WithKind(base::ErrorKind::kTransport);
  }
  return base::OkStatus();
}

base::Status Transfer::AwaitHeaders() {
  while (!headers_done_ && !done_) {
    if (auto st = PerformOnce(); !st.ok()) return st;
    if (headers_done_ || done_) break;
    if (header_deadline_ && std::chrono::steady_clock::now() >= *header_deadline_) {
      FailTimedOut("the time limit passed while awaiting the response headers");
      break;
    }
    if (auto st = Poll(header_deadline_); !st.ok()) return st;
  }
  if (headers_done_) return base::OkStatus();
  if (result_ == CURLE_OK) {
    TransportErrorDetail d;
    d.connection_broken = true;
    return Wrap(std::string(kConnectionBrokenText) + ": no answer", d, base::ErrorKind::kTransport);
  }
  return TransferError();
}

size_t Transfer::DrainPending(char* buf, size_t n) {
  size_t avail = pending_.size() - pending_off_;
  size_t k = std::min(avail, n);
  std::memcpy(buf, pending_.data() + pending_off_, k);
  pending_off_ += k;
  if (pending_off_ == pending_.size()) {
    pending_.clear();
    pending_off_ = 0;
  }
  return k;
}

bool Transfer::TooSlow(std::chrono::nanoseconds waited, uint64_t bytes) const {
  if (body_min_rate_ <= 0 || waited < body_rate_window_) return false;
  double needed = static_cast<double>(body_min_rate_) *
                  std::chrono::duration<double>(body_rate_window_).count();
  return static_cast<double>(bytes) < needed;
}

void Transfer::CountRate(std::chrono::nanoseconds waited, uint64_t bytes) {
  if (body_min_rate_ <= 0) return;
  rate_waited_ += waited;
  rate_bytes_ += bytes;
  // A window that kept the floor starts the next one; one that did not fails the next read.
  if (rate_waited_ >= body_rate_window_ && !TooSlow(rate_waited_, rate_bytes_)) {
    rate_waited_ = std::chrono::nanoseconds::zero();
    rate_bytes_ = 0;
  }
}

base::Result<size_t> Transfer::Read(char* buf, size_t n) {
  if (closed_) return base::Error("read from a response body that was closed");
  if (n == 0) return size_t{0};
  if (pending_.size() > pending_off_) {
    size_t k = DrainPending(buf, n);
    CountRate(std::chrono::nanoseconds::zero(), k);
    return k;
  }
  target_ = buf;
  target_cap_ = n;
  target_len_ = 0;
  struct ClearTarget {
    Transfer* t;
    ~ClearTarget() { t->target_ = nullptr; }
  } clear{this};
  if (paused_) {
    paused_ = false;
    // Delivers what libcurl held back, straight into the caller's buffer.
    curl_easy_pause(easy_.get(), CURLPAUSE_CONT);
  }
  // A streamed body fails when no byte comes for the stall limit while the reader waits, or
  // when what comes stays below the rate floor over a window of waiting.
  const SteadyTime entered = std::chrono::steady_clock::now();
  std::optional<SteadyTime> stall_at;
  if (body_stall_limit_ > std::chrono::nanoseconds::zero()) {
    stall_at = entered + body_stall_limit_;
  }
  while (!done_) {
    size_t before = target_len_;
    if (auto st = PerformOnce(); !st.ok()) return st.error();
    // Keep going while data is at hand and there is room: fewer, larger pieces for the caller.
    if (target_len_ > 0 && (target_len_ == target_cap_ || target_len_ == before || paused_)) break;
    if (target_len_ > before) continue;
    if (done_) break;
    SteadyTime now = std::chrono::steady_clock::now();
    if (stall_at && now >= *stall_at) {
      FailTimedOut("the body stalled: no data for " + base::FormatDuration(body_stall_limit_));
      break;
    }
    if (TooSlow(rate_waited_ + (now - entered), rate_bytes_ + target_len_)) {
      FailTimedOut(base::Sprintf("the body is too slow: less than %d bytes/s over %s",
                                 body_min_rate_, base::FormatDuration(body_rate_window_)));
      break;
    }
    if (auto st = Poll(stall_at); !st.ok()) return st.error();
  }
  CountRate(std::chrono::steady_clock::now() - entered, target_len_);
  if (target_len_ > 0) return target_len_;
  if (result_ != CURLE_OK) return TransferError();
  return size_t{0};
}

// The response body: reads pull from the transfer; closing ends it (and frees its handles once
// the response is dropped).
class CurlBody final : public Body {
 public:
  explicit CurlBody(std::shared_ptr<Transfer> t) : t_(std::move(t)) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    if (!t_) return base::Error("read from a response body that was closed");
    return t_->Read(buf, n);
  }
  base::Status Close() override {
    if (t_) t_->Close();
    t_.reset();
    return base::OkStatus();
  }

 private:
  std::shared_ptr<Transfer> t_;
};

}  // namespace

CurlDispatcher::CurlDispatcher(TLSConfig tls, TransportSettings settings)
    : tls_(std::move(tls)), settings_(std::move(settings)), shared_(std::make_shared<Shared>()) {}

CurlDispatcher::~CurlDispatcher() = default;

base::Result<std::shared_ptr<CurlDispatcher>> CurlDispatcher::Create(TLSConfig tls,
                                                                     TransportSettings settings) {
  GlobalInit();
  if (!settings.getenv) settings.getenv = base::LookupEnv;
  std::shared_ptr<CurlDispatcher> d(new CurlDispatcher(std::move(tls), std::move(settings)));
  d->shared_->share.reset(curl_share_init());
  CURLSH* sh = d->shared_->share.get();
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
      return base::Errorf("%s %q: %w", OpName(request.method), url, st.error());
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
  std::string length = resp->header.Get("Content-Length");
  if (!length.empty() && length.find_first_not_of("0123456789") == std::string::npos &&
      length.size() < 19) {
    resp->content_length = std::stoll(length);
  }
  auto req_copy = std::make_shared<Request>(request);
  resp->request = req_copy;
  resp->body = std::make_shared<CurlBody>(std::move(t));
  return resp;
}

}  // namespace zorvex::sdk
