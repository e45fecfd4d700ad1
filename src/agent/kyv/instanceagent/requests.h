// Request and response records of the instance-agent service's two operations: POST
// /instanceagent/heartbeat and GET /instanceagent/updateinfo/{instanceId}.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "agent/kyv/instanceagent/models.h"
#include "sdk/call/typed_operation.h"
#include "sdk/records/record.h"

namespace zorvex::instanceagent {

// The whole HeartbeatInfo record is sent as the request body, and only the request id goes into a
// header.
struct HeartbeatRequest {
  instanceagent::HeartbeatInfo HeartbeatInfo;
  // When it is set, this is sent as the "wmk-request-id" header; the mandatory:"false" tag lets it
  // stay unset.
  std::optional<std::string> WmkRequestId;
  // Not sent: the request's own retry policy, when it has one.
  sdk::RequestMetadata RequestMetadata;

  // RequestMetadata is not listed, so the descriptor maps it to no part of the HTTP request.
  static const sdk::RecordDescriptor<HeartbeatRequest>& Descriptor() {
    using R = HeartbeatRequest;
    static const sdk::RecordDescriptor<R> d(
        "HeartbeatRequest",
        {
            sdk::Field("HeartbeatInfo", &R::HeartbeatInfo, R"(contributesTo:"body")"),
            sdk::Field("WmkRequestId", &R::WmkRequestId,
                       R"(mandatory:"false" contributesTo:"header" name:"wmk-request-id")"),
        });
    return d;
  }
  std::string String() const { return sdk::PointerString(*this); }
};

// InstanceId fills the {instanceId} path segment, and the other two fields become query
// parameters. All three are tagged mandatory:"true", although their std::optional type lets them
// be unset in the struct.
struct GetUpdateInfoRequest {
  std::optional<std::string> InstanceId;
  std::optional<std::string> AvailabilityDomain;
  std::optional<std::string> CompartmentId;
  std::optional<std::string> WmkRequestId;
  // Not sent: the request's own retry policy, when it has one.
  sdk::RequestMetadata RequestMetadata;

  static const sdk::RecordDescriptor<GetUpdateInfoRequest>& Descriptor() {
    using R = GetUpdateInfoRequest;
    // With InstanceId "i1", AvailabilityDomain "ad1" and CompartmentId "c1", the call targets
    // /instanceagent/updateinfo/i1 with the query keys availabilityDomain=ad1 and
    // compartmentId=c1.
    static const sdk::RecordDescriptor<R> d(
        "GetUpdateInfoRequest",
        {
            sdk::Field("InstanceId", &R::InstanceId,
                       R"(mandatory:"true" contributesTo:"path" name:"instanceId")"),
            sdk::Field("AvailabilityDomain", &R::AvailabilityDomain,
                       R"(mandatory:"true" contributesTo:"query" name:"availabilityDomain")"),
            sdk::Field("CompartmentId", &R::CompartmentId,
                       R"(mandatory:"true" contributesTo:"query" name:"compartmentId")"),
            sdk::Field("WmkRequestId", &R::WmkRequestId,
                       R"(mandatory:"false" contributesTo:"header" name:"wmk-request-id")"),
        });
    return d;
  }
  std::string String() const { return sdk::PointerString(*this); }
};

// Answers of the two operations. RawResponse is the HTTP answer, set by the client (its body is
// closed by then); the other fields are decoded from it.
struct HeartbeatResponse final : sdk::KYVResponse {
  // Not listed in the descriptor, so nothing is decoded into it.
  std::shared_ptr<sdk::Response> RawResponse;
  std::optional<std::string> WmkRequestId;

  // Only the request-id header is read; this answer has no body field to decode.
  static const sdk::RecordDescriptor<HeartbeatResponse>& Descriptor() {
    using R = HeartbeatResponse;
    static const sdk::RecordDescriptor<R> d(
        "HeartbeatResponse", {
                                 sdk::Field("WmkRequestId", &R::WmkRequestId,
                                            R"(presentIn:"header" name:"wmk-request-id")"),
                             });
    return d;
  }
  // Gives the stored HTTP answer through the KYVResponse interface; the shared_ptr is returned by
  // value, so the caller shares ownership of it.
  std::shared_ptr<sdk::Response> HTTPResponse() const override { return RawResponse; }
  std::string String() const { return sdk::PointerString(*this); }
};

struct GetUpdateInfoResponse final : sdk::KYVResponse {
  std::shared_ptr<sdk::Response> RawResponse;
  // UpdateInfo is filled from the decoded body, while Etag and WmkRequestId come from the headers.
  instanceagent::UpdateInfo UpdateInfo;
  std::optional<std::string> Etag;
  std::optional<std::string> WmkRequestId;

  static const sdk::RecordDescriptor<GetUpdateInfoResponse>& Descriptor() {
    using R = GetUpdateInfoResponse;
    static const sdk::RecordDescriptor<R> d(
        "GetUpdateInfoResponse",
        {
            sdk::Field("UpdateInfo", &R::UpdateInfo, R"(presentIn:"body")"),
            sdk::Field("Etag", &R::Etag, R"(presentIn:"header" name:"etag")"),
            sdk::Field("WmkRequestId", &R::WmkRequestId,
                       R"(presentIn:"header" name:"wmk-request-id")"),
        });
    return d;
  }
  std::shared_ptr<sdk::Response> HTTPResponse() const override { return RawResponse; }
  std::string String() const { return sdk::PointerString(*this); }
};

}  // namespace zorvex::instanceagent
