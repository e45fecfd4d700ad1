// Building HTTP requests from tagged request records. A request is rebuilt from its record on
// every attempt; marshalling only reads the record, so a request id generated for an unset field
// is fresh on every attempt.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/result.h"
#include "sdk/core/http.h"
#include "sdk/core/operation.h"
#include "sdk/core/read_seek_closer.h"
#include "sdk/records/record.h"

namespace zorvex::sdk {

// Seams of request building; the defaults are the real clock and the system's secure random
// source.
struct MarshalOptions {
  std::shared_ptr<base::Clock> clock;                          // Date header; null: real clock
  std::function<base::Status(unsigned char*, size_t)> random;  // request ids; null: OpenSSL
};

// A new request with the default headers: Content-Length 0, Date (now, HTTP date form),
// wmk-client-info and Accept.
Request MakeDefaultHTTPRequest(std::string_view method, std::string_view path,
                               const MarshalOptions& options = {});

// Fills `request` from the record (see the field tags in record.h).
base::Status MarshalRequest(const RecordRef& record, Request& request,
                            const MarshalOptions& options = {});

template <typename T>
base::Status HTTPRequestMarshaller(const T& record, Request& request,
                                   const MarshalOptions& options = {}) {
  return MarshalRequest(RefTo(record), request, options);
}

// MakeDefaultHTTPRequest followed by the marshaller; `out` holds the request even on error.
template <typename T>
base::Status MakeDefaultHTTPRequestWithTaggedStruct(std::string_view method, std::string_view path,
                                                    const T& record, Request& out,
                                                    const MarshalOptions& options = {}) {
  out = MakeDefaultHTTPRequest(method, path, options);
  return HTTPRequestMarshaller(record, out, options);
}

// As above, then each extra header replaces whatever the request had (even after an error).
template <typename T>
base::Status MakeDefaultHTTPRequestWithTaggedStructAndExtraHeaders(
    std::string_view method, std::string_view path, const T& record,
    const std::map<std::string, std::string>& extra_headers, Request& out,
    const MarshalOptions& options = {}) {
  auto st = MakeDefaultHTTPRequestWithTaggedStruct(method, path, record, out, options);
  for (const auto& [k, v] : extra_headers) out.header.Set(k, v);
  return st;
}

// 32 lower-case hex digits from `random` (the secure source when null).
base::Result<std::string> GenerateRequestID(
    const std::function<base::Status(unsigned char*, size_t)>& random = nullptr);

}  // namespace zorvex::sdk
