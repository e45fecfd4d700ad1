/*
 * Turns an HTTP error answer into a servicefailure record and wraps it in a base::Error of kind
 * kService whose detail is a copy of the record. ServiceFailureOf first sets the status code,
 * request id, timestamp, request target and client version from the response. It then decodes the
 * body as JSON into the same record through its descriptor. WithTargetService and
 * PostProcessServiceError copy an existing record, fill in fields and call ToError again, which
 * renders String() afresh so the message matches the new fields.
 */
#include "sdk/records/service_error.h"

#include "base/format.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "sdk/core/log.h"
#include "sdk/core/version.h"
#include "sdk/records/unmarshal.h"

namespace zorvex::sdk {
namespace {

// Base page for the anchor PostProcessServiceError builds into ErrorTroubleshootingLink.
constexpr std::string_view kTroubleshootingPage =
    "https://docs.kyv.zorvex.com/iaas/Content/API/References/apierrors.htm";

}  // namespace

// One descriptor is built on first use and shared. RawResponse has no entry, so the record's JSON
// form never includes it.
const RecordDescriptor<servicefailure>& servicefailure::Descriptor() {
  using S = servicefailure;
  static const RecordDescriptor<S> d(
      "servicefailure",
      {
          Field("StatusCode", &S::StatusCode, R"(json:"-")"),
          Field("Code", &S::Code, R"(json:"code,omitempty")"),
          Field("Message", &S::Message, R"(json:"message,omitempty")"),
          Field("OriginalMessage", &S::OriginalMessage, R"(json:"originalMessage")"),
          Field("OriginalMessageTemplate", &S::OriginalMessageTemplate,
                R"(json:"originalMessageTemplate")"),
          Field("MessageArgument", &S::MessageArgument, R"(json:"messageArguments")"),
          Field("WmkRequestID", &S::WmkRequestID, R"(json:"wmk-request-id")"),
          Field("TargetService", &S::TargetService, R"(json:"target-service")"),
          Field("OperationName", &S::OperationName, R"(json:"operation-name")"),
          Field("Timestamp", &S::Timestamp, R"(json:"timestamp")"),
          Field("RequestTarget", &S::RequestTarget, R"(json:"request-target")"),
          Field("ClientVersion", &S::ClientVersion, R"(json:"client-version")"),
          Field("OperationReferenceLink", &S::OperationReferenceLink,
                R"(json:"operation-reference-link")"),
          Field("ErrorTroubleshootingLink", &S::ErrorTroubleshootingLink,
                R"(json:"error-troubleshooting-link")"),
      });
  return d;
}

// also stays empty unless OperationReferenceLink is set, so the "Also see" sentence appears only
// once a link is present. Code and the request id are shortened by CutText; Message is allowed
// twice kQuotedTextBytes.
std::string servicefailure::String() const {
  std::string also;
  if (!OperationReferenceLink.empty()) {
    also = base::Sprintf("\nAlso see %s for details on this operation's requirements.",
                         OperationReferenceLink);
  }
  return base::Sprintf(
      "Error returned by %s Service. Http Status Code: %d. Error Code: %s. Wmk request id: %s. "
      "Message: %s\nOperation Name: %s\nTimestamp: %s\nClient Version: %s\nRequest Endpoint: "
      "%s\nTroubleshooting Tips: See %s for more information about resolving this error.%s\nTo "
      "get more info on the failing request, you can set KYV_LUM_SDK_DEBUG env var to info or "
      "higher level to log the request/response details.\nIf you are unable to resolve this %s "
      "issue, please contact Zorvex support and provide them this full error message.",
      TargetService, StatusCode, base::CutText(Code), base::CutText(WmkRequestID),
      base::CutText(Message, 2 * base::kQuotedTextBytes), OperationName, Timestamp.String(),
      ClientVersion, RequestTarget, ErrorTroubleshootingLink, also, TargetService);
}

// The detail holds a copy of *this, and the message text is rendered now. Later changes to this
// record therefore show in neither.
base::Error servicefailure::ToError() const {
  return base::Error(String(), base::ErrorKind::kService)
      .WithDetail(std::make_shared<const servicefailure>(*this));
}

namespace {

servicefailure ServiceFailureOf(Response& response, const base::Clock& clock) {
  servicefailure se;
  se.StatusCode = response.status_code;
  se.WmkRequestID = response.header.Get("wmk-request-id");
  // Each layout from HeaderTimeFormats is tried in turn until one parses. A missing Date header
  // skips the loop, and like a Date that no layout accepts, it falls back to clock.Now().
  bool dated = false;
  std::string date = response.header.Get("Date");
  for (const auto& layout : HeaderTimeFormats()) {
    if (date.empty()) break;
    auto t = base::ParseTime(layout, date);
    if (t.ok()) {
      se.Timestamp = SDKTime(std::move(t).value());
      dated = true;
      break;
    }
  }
  if (!dated) se.Timestamp = SDKTime(clock.Now());
  if (response.request != nullptr) {
    se.RequestTarget = response.request->method + " " + response.request->url.String();
  }
  se.ClientVersion = ClientVersion();

  // With no body, this stays an empty, successful string and goes to DecodeJSON like any other.
  base::Result<std::string> body = std::string();
  if (response.body != nullptr) {
    // Reading stops at kMaxAnswerBytes. The original body is then closed, and it is replaced with
    // the bytes read, or with an empty body if the read failed.
    body = ReadAll(*response.body, kMaxAnswerBytes);
    (void)response.body->Close();
    // Later readers (request dumps, callers) still see the bytes.
    response.body = MakeStringBody(body.ok() ? *body : std::string());
  }
  if (!body.ok()) {
    se.Message = base::Sprintf("The body of the response was not readable, due to :%s",
                               body.error().message());
  } else {
    // Decoding writes into se after the response fields are set. If it fails, only Message is
    // replaced, with the parse error and a shortened copy of the body.
    auto st = DecodeJSON(*body, OpsOf<servicefailure>(), &se);
    if (!st.ok()) {
      Debugf("Error response could not be parsed due to: %s", st.error().message());
      se.Message = base::Sprintf(
          "Failed to parse json from response body due to: %s. With response body %s.",
          st.error().message(), base::CutText(*body));
    }
  }
  return se;
}

}  // namespace

base::Error NewServiceFailureFromResponse(Response& response, const base::Clock& clock) {
  return ServiceFailureOf(response, clock).ToError();
}

// Builds the same record but also keeps the shared response in RawResponse, so ErrorResponse on
// the detail returns it.
base::Error NewServiceFailureFromResponse(const std::shared_ptr<Response>& response,
                                          const base::Clock& clock) {
  servicefailure se = ServiceFailureOf(*response, clock);
  se.RawResponse = response;
  return se.ToError();
}

const ServiceError* IsServiceError(const base::Error& err) { return err.As<ServiceError>(); }

base::Error WithTargetService(const base::Error& err, std::string_view target_service) {
  // Only the service error itself: a caller's wrapping of one is left as it is.
  const auto* failure = dynamic_cast<const servicefailure*>(err.detail().get());
  // err is returned unchanged when its detail is not a servicefailure or already names a service.
  if (failure == nullptr || !failure->TargetService.empty()) return err;
  servicefailure copy = *failure;
  copy.TargetService = std::string(target_service);
  return copy.ToError();
}

base::Error PostProcessServiceError(const base::Error& err, std::string_view target_service,
                                    std::string_view operation_name,
                                    std::string_view operation_reference_link) {
  const auto* failure = err.As<servicefailure>();
  if (failure == nullptr) return err;
  // Unlike WithTargetService, this overwrites TargetService even when the record already names
  // one.
  servicefailure copy = *failure;
  copy.TargetService = std::string(target_service);
  copy.OperationName = std::string(operation_name);
  copy.OperationReferenceLink = std::string(operation_reference_link);
  // For example, StatusCode 404 and Code "NotAuthorizedOrNotFound" append the anchor
  // "#apierrors_404__404_notauthorizedornotfound" to the page.
  copy.ErrorTroubleshootingLink =
      base::Sprintf("%s#apierrors_%d__%d_%s", kTroubleshootingPage, copy.StatusCode,
                    copy.StatusCode, base::ToLower(base::CutText(copy.Code)));
  return copy.ToError();
}

}  // namespace zorvex::sdk
