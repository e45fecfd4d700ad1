// A small libcurl GET with an overall time limit, one request at a time: the metadata client's
// own plain-HTTP GET (no TLS, no proxy), and with other settings the updater's fetch of its
// repository index documents. Behind an interface so that tests can count or fake the requests.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"

namespace zorvex::instancemetadata {

struct HttpResponse {
  int status_code = 0;
  // The status line without the protocol, as in "200 OK" (the code alone when the server sent
  // no reason phrase).
  std::string status;
  // The whole body, or the error that cut it short (connection lost, time limit) after the
  // status and headers came.
  base::Result<std::string> body = std::string();
};

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

class HttpGetter {
 public:
  virtual ~HttpGetter() = default;
  // GET `url` with the headers. An error means there was no answer: a URL that does not form a
  // request (kind kInvalidArgument) or a transport failure (kind kTransport or kTimeout).
  virtual base::Result<HttpResponse> Get(const std::string& url, const HttpHeaders& headers) = 0;
};

struct CurlGetterOptions {
  // The whole exchange, body included.
  std::chrono::milliseconds timeout{10000};
  // false: plain HTTP only and no proxy (the environment's proxy settings are ignored).
  // true: HTTP and HTTPS verified against the system's trusted roots, proxies from the
  // environment as libcurl reads them (http_proxy, HTTPS_PROXY or https_proxy, NO_PROXY or
  // no_proxy).
  bool httpsAndProxies = false;
  // A body longer than this is not read further: the answer's `body` is then an error of kind
  // kDecode. 0: no bound.
  size_t maxBodyBytes = 0;
};

// libcurl with up to ten redirects followed.
class CurlHttpGetter final : public HttpGetter {
 public:
  explicit CurlHttpGetter(std::chrono::milliseconds timeout) { options_.timeout = timeout; }
  explicit CurlHttpGetter(CurlGetterOptions options) : options_(options) {}
  base::Result<HttpResponse> Get(const std::string& url, const HttpHeaders& headers) override;

 private:
  CurlGetterOptions options_;
};

}  // namespace zorvex::instancemetadata
