// The metadata client's own plain-HTTP GET: the service is reached without TLS and without a
// proxy, one request at a time, each with an overall time limit. Behind an interface so that
// tests can count or fake the requests.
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

// libcurl with plain HTTP only, no proxy (the environment's proxy settings are ignored), up to
// ten redirects and `timeout` for the whole exchange, body included.
class CurlHttpGetter final : public HttpGetter {
 public:
  explicit CurlHttpGetter(std::chrono::milliseconds timeout) : timeout_(timeout) {}
  base::Result<HttpResponse> Get(const std::string& url, const HttpHeaders& headers) override;

 private:
  std::chrono::milliseconds timeout_;
};

}  // namespace zorvex::instancemetadata
