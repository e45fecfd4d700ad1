// The insides of the libcurl dispatcher (curl_dispatcher.h), shared by its two files: the
// dispatcher's connection pool and TLS session share, and one exchange (Transfer) on them.
// Nothing here is for callers of the transport.
#pragma once

#include <curl/curl.h>

#include <array>
#include <chrono>
#include <deque>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/owned.h"
#include "base/result.h"
#include "sdk/core/context.h"
#include "sdk/core/http.h"
#include "sdk/core/transport_error.h"
#include "sdk/transport/curl_dispatcher.h"
#include "sdk/transport/tls_config.h"

namespace zorvex::sdk {

namespace internal {

using EasyPtr = base::Owned<CURL, curl_easy_cleanup>;
using MultiPtr = base::Owned<CURLM, curl_multi_cleanup>;
using SlistPtr = base::Owned<curl_slist, curl_slist_free_all>;
using SharePtr = base::Owned<CURLSH, curl_share_cleanup>;

// The method as the first word of a transport error text ("Get", "Post", ...): `Get "URL": reason`.
std::string OpName(const std::string& method);

}  // namespace internal

struct CurlDispatcher::Shared {
  // Declared first, destroyed last: the share's clean-up still takes its locks.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  // Shares the name look-ups and the TLS sessions of every exchange of the dispatcher. The
  // sessions outlive the connections, so a connection made after the pool was emptied resumes
  // its session with the same host instead of a full handshake.
  internal::SharePtr share;

  // The pool: multi handles whose exchange has ended, each with the connection it leaves open,
  // keyed by the origin (scheme, host, port, proxy) of that exchange, oldest first. A handle is
  // in here only while no exchange drives it, so emptying the pool closes idle connections and
  // never one that carries data. Declared after the share, so the pool is closed first.
  static constexpr size_t kMaxIdle = 8;
  std::mutex pool_mu;
  std::deque<std::pair<std::string, internal::MultiPtr>> idle;  // guarded by pool_mu

  // An idle handle of `origin` (its connection may be reused), or a new one.
  internal::MultiPtr Take(const std::string& origin) {
    {
      std::lock_guard lock(pool_mu);
      for (auto it = idle.rbegin(); it != idle.rend(); ++it) {
        if (it->first != origin) continue;
        internal::MultiPtr m = std::move(it->second);
        idle.erase(std::next(it).base());
        return m;
      }
    }
    return internal::MultiPtr(curl_multi_init());
  }
  // Returns the handle of an ended exchange to the pool; the oldest beyond the bound is closed.
  void Give(std::string origin, internal::MultiPtr multi) {
    internal::MultiPtr dropped;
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
    std::deque<std::pair<std::string, internal::MultiPtr>> closing;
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

namespace internal {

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

}  // namespace internal
}  // namespace zorvex::sdk
