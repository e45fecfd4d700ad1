// Request records of the instance-agent service's two operations: POST
// /instanceagent/heartbeat and GET /instanceagent/updateinfo/{instanceId}.
#pragma once

#include <optional>
#include <string>

#include "agent/kyv/instanceagent/models.h"
#include "sdk/common/record.h"

namespace zorvex::instanceagent {

struct HeartbeatRequest {
  instanceagent::HeartbeatInfo HeartbeatInfo;
  std::optional<std::string> WmkRequestId;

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
};

struct GetUpdateInfoRequest {
  std::optional<std::string> InstanceId;
  std::optional<std::string> AvailabilityDomain;
  std::optional<std::string> CompartmentId;
  std::optional<std::string> WmkRequestId;

  static const sdk::RecordDescriptor<GetUpdateInfoRequest>& Descriptor() {
    using R = GetUpdateInfoRequest;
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
};

}  // namespace zorvex::instanceagent
