// Service errors: a 4xx or 5xx answer becomes a base::Error of kind kService whose detail is the
// service error record, so callers write `if (auto* se = err.As<ServiceError>())`. Its message
// is the long explanatory text; the record also gives access to the response (ResponseOf).
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/result.h"
#include "sdk/core/http.h"
#include "sdk/core/sdktime.h"
#include "sdk/records/record.h"

namespace zorvex::sdk {

class ServiceError : public ResponseErrorDetail {
 public:
  virtual std::string GetCode() const = 0;
  virtual int GetHTTPStatusCode() const = 0;
  virtual std::string GetMessage() const = 0;
  virtual std::string GetWmkRequestID() const = 0;
  virtual std::string GetOriginalMessage() const = 0;
  virtual std::string GetOriginalMessageTemplate() const = 0;
  virtual std::map<std::string, std::string> GetMessageArgument() const = 0;
  virtual std::string GetTargetService() const = 0;
  virtual std::string GetOperationName() const = 0;
  virtual SDKTime GetTimestamp() const = 0;
  virtual std::string GetRequestTarget() const = 0;
  virtual std::string GetClientVersion() const = 0;
  virtual std::string GetOperationReferenceLink() const = 0;
  virtual std::string GetErrorTroubleshootingLink() const = 0;
  // The long explanatory text.
  virtual std::string String() const = 0;
};

struct servicefailure final : ServiceError {
  int StatusCode = 0;
  std::string Code;
  std::string Message;
  std::string OriginalMessage;
  std::string OriginalMessageTemplate;
  std::map<std::string, std::string> MessageArgument;
  std::string WmkRequestID;
  std::string TargetService;
  std::string OperationName;
  SDKTime Timestamp;
  std::string RequestTarget;
  std::string ClientVersion;
  std::string OperationReferenceLink;
  std::string ErrorTroubleshootingLink;
  // The answer the record was built from (its body already read into memory); not part of the
  // record's JSON form.
  std::shared_ptr<sdk::Response> RawResponse;

  static const RecordDescriptor<servicefailure>& Descriptor();

  std::string GetCode() const override { return Code; }
  int GetHTTPStatusCode() const override { return StatusCode; }
  std::string GetMessage() const override { return Message; }
  std::string GetWmkRequestID() const override { return WmkRequestID; }
  std::string GetOriginalMessage() const override { return OriginalMessage; }
  std::string GetOriginalMessageTemplate() const override { return OriginalMessageTemplate; }
  std::map<std::string, std::string> GetMessageArgument() const override { return MessageArgument; }
  std::string GetTargetService() const override { return TargetService; }
  std::string GetOperationName() const override { return OperationName; }
  SDKTime GetTimestamp() const override { return Timestamp; }
  std::string GetRequestTarget() const override { return RequestTarget; }
  std::string GetClientVersion() const override { return ClientVersion; }
  std::string GetOperationReferenceLink() const override { return OperationReferenceLink; }
  std::string GetErrorTroubleshootingLink() const override { return ErrorTroubleshootingLink; }
  std::string String() const override;
  std::shared_ptr<sdk::Response> ErrorResponse() const override { return RawResponse; }

  // The error value carrying this record.
  base::Error ToError() const;
};

// Builds the service error of a 4xx/5xx response. The body is read whole (and left in the
// response as an in-memory copy); `clock` gives the timestamp when the Date header does not.
base::Error NewServiceFailureFromResponse(Response& response,
                                          const base::Clock& clock = *base::RealClock());
// As above; the error also gives access to the response (ResponseOf).
base::Error NewServiceFailureFromResponse(const std::shared_ptr<Response>& response,
                                          const base::Clock& clock = *base::RealClock());

// The service error carried by `err`, or null.
const ServiceError* IsServiceError(const base::Error& err);

// A copy of a service error naming `target_service` when the answer named none (its text would
// read "Error returned by  Service"); any other error is returned as is.
base::Error WithTargetService(const base::Error& err, std::string_view target_service);

// A copy of a service error completed by the typed client; any other error is returned as is.
base::Error PostProcessServiceError(const base::Error& err, std::string_view target_service,
                                    std::string_view operation_name,
                                    std::string_view operation_reference_link);

}  // namespace zorvex::sdk
