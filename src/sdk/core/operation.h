// The typed request and response of a service operation, as the retry loop and the call
// pipeline see them: a request builds its HTTP request (records/marshal.h does it for tagged
// records), a response gives back the HTTP response it was read from.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "sdk/core/http.h"
#include "sdk/core/read_seek_closer.h"

namespace zorvex::sdk {

// A typed request of a service operation.
class KYVRequest {
 public:
  virtual ~KYVRequest() = default;
  // Builds the HTTP request; `request` is filled even when an error is returned.
  virtual base::Status HTTPRequest(std::string_view method, std::string_view path,
                                   const std::shared_ptr<KYVReadSeekCloser>& binary_body,
                                   const std::map<std::string, std::string>& extra_headers,
                                   sdk::Request& request) const = 0;
};

// A typed response of a service operation.
class KYVResponse {
 public:
  virtual ~KYVResponse() = default;
  virtual std::shared_ptr<Response> HTTPResponse() const = 0;
};

}  // namespace zorvex::sdk
