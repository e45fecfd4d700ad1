// The common frame of a typed client's operation: the request metadata that may carry a retry
// policy, a tagged request record seen as a retryable request, one attempt (build, send through
// the base client, decode into the typed response) and the run of the attempts under a policy.
// Typed clients (instance agent, object storage) differ only in their records, method, path and
// policy choice.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"
#include "sdk/call/base_client.h"
#include "sdk/call/retry.h"
#include "sdk/core/context.h"
#include "sdk/core/http.h"
#include "sdk/records/marshal.h"
#include "sdk/records/record.h"
#include "sdk/records/unmarshal.h"

namespace zorvex::sdk {

// What a request carries besides its record: its own retry policy, when it has one.
struct RequestMetadata {
  std::optional<sdk::RetryPolicy> RetryPolicy;
};

// A tagged request record as the retry loop sees it. The record is only read; it must outlive
// the call.
template <TaggedRecord T>
class TaggedRequest final : public KYVRetryableRequest {
 public:
  TaggedRequest(const T& record, const RequestMetadata& metadata)
      : record_(record), metadata_(metadata) {}

  base::Status HTTPRequest(std::string_view method, std::string_view path,
                           const std::shared_ptr<KYVReadSeekCloser>& binary_body,
                           const std::map<std::string, std::string>& extra_headers,
                           sdk::Request& request) const override {
    return MakeDefaultHTTPRequestWithTaggedStructAndExtraHeaders(method, path, record_,
                                                                 extra_headers, request);
  }
  std::optional<sdk::RetryPolicy> RetryPolicy() const override { return metadata_.RetryPolicy; }

 private:
  const T& record_;
  const RequestMetadata& metadata_;
};

// How one attempt treats the answer.
struct AttemptOptions {
  // Applied to the error of a failed send (a service's post-processing of its errors).
  std::function<base::Error(const base::Error&)> on_error;
  // A success's body is handed to the caller open (a binary content stream), not closed here;
  // the request is sent as a streamed one (Request::stream_body).
  bool keep_body_open = false;
};

// One attempt of a typed operation: builds the HTTP request from the record, sends it through
// `client` (signing included) and decodes a success into a new Resp, whose RawResponse holds the
// HTTP response; a failure that came with an answer carries it (ResponseOf). The body is closed
// before returning unless `keep_body_open` is set and the call succeeded.
template <typename Resp>
OperationResult CallTypedOperation(const BaseClient& client, const ContextPtr& ctx,
                                   const KYVRequest& request, std::string_view method,
                                   std::string_view path,
                                   const std::shared_ptr<KYVReadSeekCloser>& binary_body,
                                   const std::map<std::string, std::string>& extra_headers,
                                   const AttemptOptions& options = {}) {
  Request http;
  if (auto st = request.HTTPRequest(method, path, binary_body, extra_headers, http); !st.ok()) {
    return st.error();
  }
  // A body handed to the caller open is streamed: it may take longer than the client's overall
  // limit to arrive and ends only when it stalls.
  http.stream_body = options.keep_body_open;
  CallResult call = client.Call(ctx, http);
  if (!call.ok()) {
    std::shared_ptr<Response> answered = ResponseOf(call.error());
    CloseBodyIfValid(answered.get());
    base::Error err = options.on_error ? options.on_error(call.error()) : call.error();
    return WithResponse(std::move(err), std::move(answered));
  }
  auto typed = std::make_shared<Resp>();
  typed->RawResponse = *call;
  base::Status decoded = UnmarshalResponse(**call, *typed);
  if (!options.keep_body_open || !decoded.ok()) CloseBodyIfValid(call->get());
  if (!decoded.ok()) return WithResponse(decoded.error(), *call);
  return std::shared_ptr<KYVResponse>(std::move(typed));
}

// Runs `attempt` under `policy` and returns the typed response of the last attempt, or the
// error, from which the last attempt's HTTP response, when there was one, is reachable
// (ResponseOf). A success of another type gives the error "failed to convert KYVResponse into
// <Resp name>".
template <typename Resp>
base::Result<Resp> RunTypedOperation(const ContextPtr& ctx, const KYVRetryableRequest& request,
                                     const KYVOperation& attempt, const RetryPolicy& policy,
                                     std::string_view response_name) {
  OperationResult result = Retry(ctx, request, attempt, policy);
  if (!result.ok()) return std::move(result).error();
  auto typed = std::dynamic_pointer_cast<Resp>(*result);
  if (typed == nullptr) {
    return base::Error("failed to convert KYVResponse into " + std::string(response_name));
  }
  return std::move(*typed);
}

}  // namespace zorvex::sdk
