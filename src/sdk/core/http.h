// The HTTP request model the SDK works on: requests and responses with canonical multi-value
// headers, URLs that keep the raw (escaped) path and query, and body streams that are read and
// closed by their consumer. A dispatcher sends a request and returns the response.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "sdk/core/context.h"

namespace zorvex::sdk {

// A readable, closable byte stream (a request or response body).
class Body {
 public:
  virtual ~Body() = default;
  // Reads up to `n` bytes into `buf`; 0 means the end of the stream.
  virtual base::Result<size_t> Read(char* buf, size_t n) = 0;
  virtual base::Status Close() { return {}; }
  virtual bool Seekable() const { return false; }
  // whence: SEEK_SET, SEEK_CUR or SEEK_END. Returns the new offset.
  virtual base::Result<int64_t> Seek(int64_t offset, int whence);
};

// An in-memory, seekable body.
class StringBody final : public Body {
 public:
  explicit StringBody(std::string data) : data_(std::move(data)) {}
  base::Result<size_t> Read(char* buf, size_t n) override;
  bool Seekable() const override { return true; }
  base::Result<int64_t> Seek(int64_t offset, int whence) override;
  const std::string& data() const { return data_; }

 private:
  std::string data_;
  size_t pos_ = 0;
};

std::shared_ptr<Body> MakeStringBody(std::string data);

// The empty-body marker: a request that has a body slot but nothing to send.
// Transports treat it as no body at all.
std::shared_ptr<Body> NoBody();
bool IsNoBody(const std::shared_ptr<Body>& body);

// Reads a body to its end (the body is not closed).
base::Result<std::string> ReadAll(Body& body);
// The same for an answer from outside: a body of more than `maxBytes` is an error of kind
// kDecode, and reading stops there.
base::Result<std::string> ReadAll(Body& body, size_t maxBytes);
// The bound of an answer read whole (a record, a service error, a metadata document, a token):
// the largest real ones are a few tens of kilobytes.
inline constexpr size_t kMaxAnswerBytes = size_t{1} << 20;

// Header map with canonical keys ("Content-Length", "Wmk-Request-Id"), each holding values in
// the order they were added.
class Header {
 public:
  // The canonical form of a header name: each dash-separated word capitalised ("wmk-request-id"
  // becomes "Wmk-Request-Id"), so that look-ups ignore case.
  static std::string CanonicalKey(std::string_view key);

  std::string Get(std::string_view key) const;  // first value or empty
  const std::vector<std::string>* Values(std::string_view key) const;
  void Set(std::string_view key, std::string value);
  void Add(std::string_view key, std::string value);
  void Del(std::string_view key);
  bool Has(std::string_view key) const;
  const std::map<std::string, std::vector<std::string>>& map() const { return values_; }
  std::map<std::string, std::vector<std::string>>& mutable_map() { return values_; }

 private:
  std::map<std::string, std::vector<std::string>> values_;
};

struct URL {
  std::string scheme;     // "https"
  std::string host;       // "host" or "host:port"
  std::string path;       // unescaped path
  std::string raw_path;   // escaped path, when it differs from the default escaping of `path`
  std::string raw_query;  // escaped query, without "?"

  // The path as it goes on the wire: raw_path when it is a valid escaping of path, else
  // the default escaping.
  std::string EscapedPath() const;
  // scheme://host/path?query
  std::string String() const;
  // Parses an absolute or relative URL.
  static base::Result<URL> Parse(std::string_view text);
};

// Percent-encoding of a query component (a blank becomes "+") and of one path segment, and the
// decoding of an escaped text ("+" is a blank only in a query).
std::string QueryEscape(std::string_view s);
std::string PathEscape(std::string_view s);
base::Result<std::string> Unescape(std::string_view s, bool query);

struct Request {
  std::string method = "GET";
  URL url;
  Header header;
  std::shared_ptr<Body> body;  // null when there is none
  int64_t content_length = 0;
  // Recreates the body stream from the start (set for in-memory bodies), for resends.
  std::function<base::Result<std::shared_ptr<Body>>()> get_body;
  // Cancellation and deadline of the send (the whole exchange, body included); none when null.
  ContextPtr context;
  // The answer's body is streamed to its consumer (an object download), however long it takes
  // to arrive: the HTTP client's overall limit then ends at the response headers, and the body
  // ends only when it stalls or the context ends.
  bool stream_body = false;
  // For the transport, set by the HTTP client on a streamed request: the limit up to the
  // response headers, and the longest wait for the next byte of the body (zero: none).
  std::chrono::nanoseconds header_timeout{0};
  std::chrono::nanoseconds body_stall_limit{0};
  // And the slowest average the body may keep over `body_rate_window` of waiting for it: a
  // peer that sends a byte just before each stall limit would otherwise hold the reader for
  // ever (zero: no floor).
  int64_t body_min_rate = 0;  // bytes per second
  std::chrono::nanoseconds body_rate_window{0};
};

struct Response {
  int status_code = 0;
  std::string status;  // "200 OK"
  Header header;
  std::shared_ptr<Body> body;  // never null for a received response; the consumer closes it
  int64_t content_length = -1;
  std::shared_ptr<const Request> request;
};

// The one shape of a failed call that still received an HTTP answer: the error is the result,
// and the response travels inside it as its typed detail. The service error (a 4xx/5xx answer)
// is such a detail; ResponseDetail carries the response of any other failure (the retry loop's
// deadline, a cancelled context after an answer). Callers that need the status code or headers
// of a failed call read them through ResponseOf.
class ResponseErrorDetail : public base::ErrorDetail {
 public:
  virtual std::shared_ptr<Response> ErrorResponse() const = 0;
};

class ResponseDetail final : public ResponseErrorDetail {
 public:
  explicit ResponseDetail(std::shared_ptr<Response> response) : response_(std::move(response)) {}
  std::shared_ptr<Response> ErrorResponse() const override { return response_; }

 private:
  std::shared_ptr<Response> response_;
};

// The response that came with `err` (looked up along its causes), or null.
std::shared_ptr<Response> ResponseOf(const base::Error& err);
// `err` carrying `response` (unchanged when it already carries one or `response` is null). An
// error that has a detail of its own is wrapped, so that its detail stays reachable.
base::Error WithResponse(base::Error err, std::shared_ptr<Response> response);

// Sends one request and returns its response. An error means there was no HTTP answer.
class HTTPRequestDispatcher {
 public:
  virtual ~HTTPRequestDispatcher() = default;
  virtual base::Result<std::shared_ptr<Response>> Do(Request& request) = 0;
};

}  // namespace zorvex::sdk
