/*
 * Runs one HTTP exchange on a libcurl easy handle that is attached to a multi handle obtained from
 * the dispatcher's shared state for its origin. Setup configures the handle, Start adds it to the
 * multi handle, AwaitHeaders drives it until a final status line and its blank line are seen, and
 * Read then drives it further on demand, copying body bytes straight into the caller's buffer.
 * Bytes that arrive when no buffer is waiting go to pending_, and past a limit the transfer pauses
 * until the reader catches up. Every failure becomes an error carrying a TransportErrorDetail that
 * says whether it was a timeout, a cancellation, a TLS problem, a reset or a broken connection.
 */
#include "sdk/transport/curl_transfer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/format.h"
#include "base/strings.h"
#include "sdk/core/transport_error.h"

namespace zorvex::sdk::internal {

// The method as the first word of a transport error text ("Get", "Post", ...): `Get "URL": reason`.
std::string OpName(const std::string& method) {
  // An empty method counts as GET; "DELETE" becomes "Delete".
  if (method.empty()) return "Get";
  return method.substr(0, 1) + base::ToLower(method.substr(1));
}

namespace {

// TLS 1.3 suites in order of preference: AES-128-GCM first, the cheapest to decrypt on
// processors with AES instructions (half the cost of AES-256-GCM per byte), which matters for
// package downloads of hundreds of MiB; all three standard suites stay on offer.
constexpr const char* kTLS13CipherSuites =
    "TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_256_GCM_SHA384";

// The reason phrase is used only when the status line carries none; an unlisted code gives an
// empty phrase, so the status reads like "418 ".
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

template <typename T>
CURLcode SetOpt(CURL* h, CURLoption opt, T value) {
  return curl_easy_setopt(h, opt, value);
}

}  // namespace

// Sets options on one easy handle until the first one fails; that failure is kept.
class OptionSetter {
 public:
  explicit OptionSetter(CURL* h) : h_(h) {}
  template <typename T>
  void operator()(CURLoption opt, T value) {
    // After the first failure the later options are skipped, so result() reports that first
    // failure rather than the last one.
    if (rc_ == CURLE_OK) rc_ = SetOpt(h_, opt, value);
  }
  CURLcode result() const { return rc_; }

 private:
  CURL* h_;
  CURLcode rc_ = CURLE_OK;
};

// Order matters: TakeLimits must run before SetMethodAndBody, which reads request_body_ to decide
// whether a body is sent. A header error returns at once, while option failures are gathered by
// the setter and reported after the callbacks are set.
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
  // A body that IsNoBody accepts leaves request_body_ null, so OnRead sends nothing and the body
  // size is 0.
  request_body_ = IsNoBody(request.body) ? nullptr : request.body;
  get_body_ = request.get_body;
  // A zero or negative header timeout sets no header deadline.
  if (request.header_timeout > std::chrono::nanoseconds::zero()) {
    header_deadline_ = std::chrono::steady_clock::now() + request.header_timeout;
  }
  body_stall_limit_ = request.body_stall_limit;
  // The rate floor is taken only when both the rate and the window are positive.
  if (request.body_min_rate > 0 && request.body_rate_window > std::chrono::nanoseconds::zero()) {
    body_min_rate_ = request.body_min_rate;
    body_rate_window_ = request.body_rate_window;
  }
  // The pending limit is twice the receive buffer, which counts as at least 64 KiB: the default
  // 512 KiB gives 1 MiB, and a 16 KiB buffer gives 128 KiB.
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
  // A zero keepalive leaves keepalive off; otherwise the same number of seconds is used as the
  // idle time before the first probe and as the gap between probes.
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
  // CURL_BLOB_COPY makes libcurl copy the PEM, so the local curl_blob can go out of scope once it
  // is set.
  if (!tls.ca_pem.empty()) {
    curl_blob ca{const_cast<char*>(tls.ca_pem.data()), tls.ca_pem.size(), CURL_BLOB_COPY};
    set(CURLOPT_CAINFO_BLOB, &ca);
    // Trust exactly the given roots, not the distribution's CA file or directory as well.
    set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
    set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  }
  set(CURLOPT_TLS13_CIPHERS, kTLS13CipherSuites);
  // An empty list leaves libcurl's own choice of TLS 1.2 ciphers.
  if (!tls.tls12_cipher_list.empty()) {
    set(CURLOPT_SSL_CIPHER_LIST, tls.tls12_cipher_list.c_str());
  }
  // The key is passed only together with a client certificate, both as PEM copies.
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
  // An empty method is sent as GET.
  const std::string& method = request.method.empty() ? std::string("GET") : request.method;
  bool has_body = request_body_ != nullptr;
  // HEAD asks for no body. A request with a body, or any POST, PUT or PATCH, goes through
  // libcurl's POST path with the read and seek callbacks. Every other method is sent on the GET
  // path, with its name put in place of GET.
  if (method == "HEAD") {
    set(CURLOPT_NOBODY, 1L);
  } else if (has_body || method == "POST" || method == "PUT" || method == "PATCH") {
    set(CURLOPT_POST, 1L);
    set(CURLOPT_READFUNCTION, &Transfer::OnRead);
    set(CURLOPT_READDATA, this);
    set(CURLOPT_SEEKFUNCTION, &Transfer::OnSeek);
    set(CURLOPT_SEEKDATA, this);
    // The size is 0 when there is no body (an empty PUT, say), the declared length when positive,
    // and -1 otherwise, which makes libcurl send the body without a known length.
    curl_off_t size = !has_body ? 0 : request.content_length > 0 ? request.content_length : -1;
    set(CURLOPT_POSTFIELDSIZE_LARGE, size);
    // On the POST path, this puts the real verb on the wire, e.g. PUT or DELETE with a body.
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
    // A failed append is skipped, and the list built so far is kept.
    if (next) list = next;
  };
  for (const auto& [key, values] : request.header.map()) {
    // These three are left to libcurl, which derives them from the URL and the body size set
    // above.
    if (base::EqualFold(key, "Content-Length") || base::EqualFold(key, "Host") ||
        base::EqualFold(key, "Transfer-Encoding")) {
      continue;
    }
    for (const auto& v : values) {
      if (v.find_first_of("\r\n") != std::string::npos) {
        // headers_ has not taken the list yet, so it is freed here on refusal.
        if (list) curl_slist_free_all(list);
        return base::Errorf("the value of the header %q holds a line break", key)
            .WithKind(base::ErrorKind::kInvalidArgument);
      }
      // "Name;" is libcurl's form for sending a header with an empty value, whereas "Name:" would
      // remove the header.
      append(v.empty() ? key + ";" : key + ": " + v);
    }
  }
  // An empty "Name:" line stops libcurl from adding its own Expect, Accept or Content-Type header
  // when the request has none.
  if (!request.header.Has("Expect")) append("Expect:");
  if (!request.header.Has("Accept")) append("Accept:");
  if (!request.header.Has("Content-Type")) append("Content-Type:");
  // headers_ owns the list, because libcurl reads it through the pointer for the whole transfer.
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

  // The context's remaining time becomes libcurl's overall limit, at least 1 ms, because 0 means
  // no limit to libcurl: 2.4 s left gives 2400 ms.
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
    // The weak pointer keeps the cancel callback from holding the transfer alive; once the
    // transfer is gone, the callback does nothing.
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
      // At most three digits are read: "HTTP/2 204" gives code 204 and no reason, so the status
      // becomes "204 No Content".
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
    // Only the blank line after a final response (200 and up) or a 101 ends the headers. After a
    // 100 Continue the blank line is ignored, and the next status line starts over.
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
  // During a Read, body bytes go straight into the caller's buffer first. A 40 KiB chunk read into
  // a 16 KiB buffer puts 16 KiB there and the other 24 KiB in pending_.
  if (t->target_ != nullptr && t->target_len_ < t->target_cap_) {
    used = std::min(len, t->target_cap_ - t->target_len_);
    std::memcpy(t->target_ + t->target_len_, data, used);
    t->target_len_ += used;
  }
  if (used == len) return len;
  // A pause is chosen only when nothing was copied, because libcurl hands the whole chunk over
  // again after a pause, and a partly copied chunk would then be delivered twice.
  if (used == 0 && t->pending_.size() - t->pending_off_ >= t->pending_limit_) {
    // The reader is behind: hold the connection until it catches up.
    t->paused_ = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  // Resetting a fully drained buffer before appending keeps pending_ from growing with bytes
  // already read.
  if (t->pending_off_ > 0 && t->pending_off_ == t->pending_.size()) {
    t->pending_.clear();
    t->pending_off_ = 0;
  }
  t->pending_.append(data + used, len - used);
  return len;
}

size_t Transfer::OnRead(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  // Returning 0 ends the upload. A read error is kept so that TransferError can report the body's
  // own error rather than libcurl's abort code.
  if (!t->request_body_) return 0;
  auto got = t->request_body_->Read(data, size * n);
  if (!got.ok()) {
    t->request_body_error_ = got.error();
    return CURL_READFUNC_ABORT;
  }
  return *got;
}

// Called when libcurl must send the body again. A seekable body seeks in place; otherwise only a
// rewind to the start is possible, and only through get_body_, which supplies a fresh body.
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

// Marking the transfer done with libcurl's timeout code stops the driving loops, and TransferError
// returns this stored error first.
void Transfer::FailTimedOut(const std::string& text) {
  TransportErrorDetail d;
  d.code = static_cast<int>(CURLE_OPERATION_TIMEDOUT);
  d.timeout = true;
  timed_out_ = Wrap(text, d, base::ErrorKind::kTimeout);
  done_ = true;
  result_ = CURLE_OPERATION_TIMEDOUT;
}

// The root cause comes first: a stored timeout, then a finished context (cancel versus deadline),
// then the request body's own read error, and only then libcurl's result. Aborting from a callback
// or on cancellation surfaces in libcurl only as a generic code.
base::Error Transfer::TransferError() const {
  if (timed_out_) return *timed_out_;
  TransportErrorDetail d;
  d.code = static_cast<int>(result_);
  long os_errno = 0;
  curl_easy_getinfo(easy_.get(), CURLINFO_OS_ERRNO, &os_errno);
  d.os_errno = static_cast<int>(os_errno);
  // libcurl's error buffer, when filled, is more specific than the text for the code.
  std::string text = errbuf_[0] != '\0' ? std::string(errbuf_) : curl_easy_strerror(result_);
  if (ctx_) {
    if (auto st = ctx_->Err(); !st.ok()) {
      // Any context error that is not a cancellation counts as a timeout.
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
      // An empty reply or a send or receive failure counts as a broken connection, unless it was
      // already seen as a reset.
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
  // A finished context marks the transfer done with the aborted code but returns OK, so the
  // caller's loop ends and TransferError reports the context's error.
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
  // Every queued message is read; a DONE message ends the transfer with its result code.
  while (CURLMsg* msg = curl_multi_info_read(multi_.get(), &queued)) {
    if (msg->msg == CURLMSG_DONE) {
      done_ = true;
      result_ = msg->data.result;
    }
  }
  return base::OkStatus();
}

base::Status Transfer::Poll(std::optional<SteadyTime> until) {
  // The wait is at most 1 s, and less when the context's end or `until` is nearer. The added
  // millisecond rounds up, so 2.3 ms left waits 3 ms, and an overdue deadline waits 0. The cap
  // makes the loops recheck deadlines and cancellation even when no wakeup comes.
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
  // Each round performs, checks for the headers or the end, checks the header deadline, and then
  // polls until there is activity or the deadline.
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
  // Ending cleanly without a final header block means the peer closed without answering.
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

// The rate is judged only once at least one window of waiting has passed, and the bytes needed are
// the floor times the window: 1000 bytes/s over 10 s needs 10000 bytes, however long the wait ran
// past the window.
bool Transfer::TooSlow(std::chrono::nanoseconds waited, uint64_t bytes) const {
  if (body_min_rate_ <= 0 || waited < body_rate_window_) return false;
  double needed = static_cast<double>(body_min_rate_) *
                  std::chrono::duration<double>(body_rate_window_).count();
  return static_cast<double>(bytes) < needed;
}

void Transfer::CountRate(std::chrono::nanoseconds waited, uint64_t bytes) {
  // Bytes served from pending_ arrive here with zero waiting; they add to the window's byte count
  // without advancing its time.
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
  // Buffered bytes are served first, without driving libcurl.
  if (pending_.size() > pending_off_) {
    size_t k = DrainPending(buf, n);
    CountRate(std::chrono::nanoseconds::zero(), k);
    return k;
  }
  target_ = buf;
  target_cap_ = n;
  target_len_ = 0;
  // target_ is cleared on every way out, so OnWrite never writes into a buffer the caller has
  // taken back.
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
    // New bytes arrived with room left and no pause: perform again at once, without polling.
    if (target_len_ > before) continue;
    if (done_) break;
    SteadyTime now = std::chrono::steady_clock::now();
    if (stall_at && now >= *stall_at) {
      FailTimedOut("the body stalled: no data for " + base::FormatDuration(body_stall_limit_));
      break;
    }
    // The rate check adds this call's waiting and bytes to those carried over from earlier reads.
    if (TooSlow(rate_waited_ + (now - entered), rate_bytes_ + target_len_)) {
      FailTimedOut(base::Sprintf("the body is too slow: less than %d bytes/s over %s",
                                 body_min_rate_, base::FormatDuration(body_rate_window_)));
      break;
    }
    // The poll is bounded by the stall deadline, so a stall is noticed on time.
    if (auto st = Poll(stall_at); !st.ok()) return st.error();
  }
  CountRate(std::chrono::steady_clock::now() - entered, target_len_);
  // Bytes come before an error: data read before a failure is returned now, and the failure comes
  // on the next call, when done_ skips the loop.
  if (target_len_ > 0) return target_len_;
  if (result_ != CURLE_OK) return TransferError();
  // The transfer ended cleanly with nothing left, so 0 marks the end of the body.
  return size_t{0};
}

}  // namespace zorvex::sdk::internal
