/*
 * Tests UnmarshalResponse, which fills a record described by a static RecordDescriptor from an
 * HTTP response. Each Field's tag string steers the decoder: presentIn picks body, header or
 * header-collection, encoding picks how the body is handed over, and name or prefix picks which
 * headers are read. The Answer helper builds every response. The later tests cover the
 * service-error path: NewServiceFailureFromResponse builds a ServiceError from a failed response,
 * PostProcessServiceError enriches it, and IsServiceError finds it again, including through
 * wrapping. Error messages are compared in full or by substring, so changes to the decoder's
 * wording break these tests.
 */
#include "sdk/records/unmarshal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sdk/records/service_error.h"
#include "sdk/sdk_test_util.h"
#include "testing/fake_clock.h"

namespace zorvex::sdk {
namespace {

using ::testing::HasSubstr;

// Body item decoded from JSON; each field's json tag maps a lowercase JSON key to the field.
struct Payload {
  std::optional<std::string> Name;
  std::vector<int64_t> Sizes;
  // The function-local static is built on the first call and then shared by every later decode of
  // this type.
  static const RecordDescriptor<Payload>& Descriptor() {
    static const RecordDescriptor<Payload> d("Payload",
                                             {Field("Name", &Payload::Name, R"(json:"name")"),
                                              Field("Sizes", &Payload::Sizes, R"(json:"sizes")")});
    return d;
  }
};

// One header field per value kind the decoder supports: string, integer, bool, double, two times,
// a prefixed map, and one the test sends as an empty header.
struct GetResp {
  std::shared_ptr<Response> RawResponse;  // not described: set by the typed client
  std::optional<Payload> Item;
  std::optional<std::string> Etag;
  std::optional<int64_t> ContentLength;
  std::optional<bool> Archived;
  std::optional<double> Ratio;
  std::optional<SDKTime> LastModified;
  std::optional<SDKTime> Expires;
  std::optional<std::map<std::string, std::string>> OpcMeta;
  std::optional<std::string> Missing;
  static const RecordDescriptor<GetResp>& Descriptor() {
    using G = GetResp;
    // Tag names are lowercase while the test sends headers in mixed case, so matching by these
    // names must ignore case.
    static const RecordDescriptor<G> d(
        "GetResp",
        {
            Field("Item", &G::Item, R"(presentIn:"body")"),
            Field("Etag", &G::Etag, R"(presentIn:"header" name:"etag")"),
            Field("ContentLength", &G::ContentLength,
                  R"(presentIn:"header" name:"content-length")"),
            Field("Archived", &G::Archived, R"(presentIn:"header" name:"x-archived")"),
            Field("Ratio", &G::Ratio, R"(presentIn:"header" name:"x-ratio")"),
            Field("LastModified", &G::LastModified, R"(presentIn:"header" name:"last-modified")"),
            Field("Expires", &G::Expires, R"(presentIn:"header" name:"x-expires")"),
            Field("OpcMeta", &G::OpcMeta, R"(presentIn:"header-collection" prefix:"wmk-meta-")"),
            Field("Missing", &G::Missing, R"(presentIn:"header" name:"x-missing")"),
        });
    return d;
  }
};

// Builds a response with the given status and string body, adding headers one by one; the empty
// default gives a response with no headers.
Response Answer(int status, std::string body, std::map<std::string, std::string> headers = {}) {
  Response resp;
  resp.status_code = status;
  resp.body = MakeStringBody(std::move(body));
  for (const auto& [k, v] : headers) resp.header.Add(k, v);
  return resp;
}

TEST(UnmarshalResponseTest, BodyHeadersAndHeaderCollection) {
  // "True" must parse as a bool. Both meta headers match the prefix despite their different case,
  // and they come back keyed by their lowercased remainder: "color" and "size".
  Response resp = Answer(200, R"({"name":"agent","sizes":[1,2]})",
                         {{"ETag", "\"e1\""},
                          {"Content-Length", "29"},
                          {"X-Archived", "True"},
                          {"X-Ratio", "0.25"},
                          {"Last-Modified", "Wed, 01 May 2024 13:45:10 GMT"},
                          {"X-Expires", "2024-05-02T00:00:00.5+02:00"},
                          {"Wmk-Meta-Color", "blue"},
                          {"wmk-meta-Size", "L"},
                          {"X-Missing", ""}});
  GetResp out;
  // Preset so the final check can tell a field that was left alone from one overwritten with an
  // empty string.
  out.Missing = "kept";
  auto st = UnmarshalResponse(resp, out);
  ASSERT_TRUE(st.ok()) << st.error().message();
  ASSERT_TRUE(out.Item.has_value());
  EXPECT_EQ(out.Item->Name, "agent");
  EXPECT_EQ(out.Item->Sizes, (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(out.Etag, "\"e1\"");
  EXPECT_EQ(out.ContentLength, 29);
  EXPECT_EQ(out.Archived, true);
  EXPECT_EQ(out.Ratio, 0.25);
  ASSERT_TRUE(out.LastModified.has_value());
  // The RFC 1123 header form is accepted here because the field is LastModified; the expected
  // seconds value is the same instant.
  EXPECT_EQ(out.LastModified->Time(), base::SystemTime(std::chrono::seconds(1714571110)));
  ASSERT_TRUE(out.Expires.has_value());
  // Format returns the text exactly as it was sent, keeping the half-second fraction and the
  // +02:00 offset.
  EXPECT_EQ(out.Expires->Format(), "2024-05-02T00:00:00.5+02:00");
  EXPECT_EQ(*out.OpcMeta, (std::map<std::string, std::string>{{"color", "blue"}, {"size", "L"}}));
  EXPECT_EQ(out.Missing, "kept");  // an empty header leaves the field as it was
}

// With binary encoding the body object itself is stored in Content. Text has no Field entry, so
// decoding never sets it.
struct StreamResp {
  std::shared_ptr<Body> Content;
  std::optional<std::string> Text;
  static const RecordDescriptor<StreamResp>& Descriptor() {
    static const RecordDescriptor<StreamResp> d(
        "StreamResp",
        {Field("Content", &StreamResp::Content, R"(presentIn:"body" encoding:"binary")")});
    return d;
  }
};

// Plain-text encoding reads the whole body into the string without JSON parsing, so malformed JSON
// still succeeds.
struct TextResp {
  std::string Text;
  static const RecordDescriptor<TextResp>& Descriptor() {
    static const RecordDescriptor<TextResp> d(
        "TextResp", {Field("Text", &TextResp::Text, R"(presentIn:"body" encoding:"plain-text")")});
    return d;
  }
};

TEST(UnmarshalResponseTest, BinaryStreamPlainTextNoBodyAndEventStream) {
  Response resp = Answer(200, "raw bytes");
  // Kept so identity can be compared after decoding: the same object, not a copy of its bytes.
  auto body = resp.body;
  StreamResp s;
  ASSERT_TRUE(UnmarshalResponse(resp, s).ok());
  EXPECT_EQ(s.Content, body);  // handed over unread

  resp = Answer(200, "not json {");
  TextResp t;
  ASSERT_TRUE(UnmarshalResponse(resp, t).ok());
  EXPECT_EQ(t.Text, "not json {");

  // A missing body is not an error: the body field simply stays empty.
  resp.body = nullptr;
  GetResp g;
  ASSERT_TRUE(UnmarshalResponse(resp, g).ok());
  EXPECT_FALSE(g.Item.has_value());

  // An event-stream Content-Type, matched here despite its mixed case, makes the decoder leave the
  // body field unset.
  resp = Answer(200, "data: x\n\n", {{"Content-Type", "Text/Event-Stream"}});
  StreamResp untouched;
  ASSERT_TRUE(UnmarshalResponse(resp, untouched).ok());
  EXPECT_EQ(untouched.Content, nullptr);
}

// Decodes into a value-initialized T and returns "ok" or the error text, so each error case fits
// in one EXPECT_EQ.
template <typename T>
std::string UnmarshalError(Response resp) {
  T out{};
  auto st = UnmarshalResponse(resp, out);
  return st.ok() ? "ok" : st.error().message();
}

// NoName through OtherTime each isolate one wrong or unsupported field description.
struct NoName {
  std::optional<std::string> A;
  static const RecordDescriptor<NoName>& Descriptor() {
    static const RecordDescriptor<NoName> d("NoName",
                                            {Field("A", &NoName::A, R"(presentIn:"header")")});
    return d;
  }
};
struct NoPrefix {
  std::optional<std::map<std::string, std::string>> A;
  static const RecordDescriptor<NoPrefix>& Descriptor() {
    static const RecordDescriptor<NoPrefix> d(
        "NoPrefix", {Field("A", &NoPrefix::A, R"(presentIn:"header-collection")")});
    return d;
  }
};
struct BadPlace {
  std::optional<std::string> A;
  static const RecordDescriptor<BadPlace>& Descriptor() {
    static const RecordDescriptor<BadPlace> d("BadPlace",
                                              {Field("A", &BadPlace::A, R"(presentIn:"trailer")")});
    return d;
  }
};
struct ListHeader {
  std::vector<std::string> A;
  static const RecordDescriptor<ListHeader>& Descriptor() {
    static const RecordDescriptor<ListHeader> d(
        "ListHeader", {Field("A", &ListHeader::A, R"(presentIn:"header" name:"x-a")")});
    return d;
  }
};
struct OtherTime {
  std::optional<SDKTime> Other;
  static const RecordDescriptor<OtherTime>& Descriptor() {
    static const RecordDescriptor<OtherTime> d(
        "OtherTime",
        {Field("Other", &OtherTime::Other, R"(presentIn:"header" name:"last-modified")")});
    return d;
  }
};

TEST(UnmarshalResponseTest, Errors) {
  const std::string rfc1123 = "Wed, 01 May 2024 13:45:10 GMT";
  // Fails even though a header called A is present, because the field name is never used in place
  // of a missing name tag.
  EXPECT_EQ(UnmarshalError<NoName>(Answer(200, "", {{"A", "1"}})),
            "unmarshaling response to a header requires the 'name' tag for field: A");
  // Fails with no headers at all, because the missing prefix tag is caught from the description
  // alone.
  EXPECT_EQ(UnmarshalError<NoPrefix>(Answer(200, "")),
            "unmarshaling response to a header-collection requires the 'prefix' tag for field: A");
  EXPECT_EQ(UnmarshalError<BadPlace>(Answer(200, "")),
            "can not unmarshal field: A. It needs to contain valid presentIn tag");
  // A vector field cannot be filled from a single header; the error names the kind as list.
  EXPECT_EQ(UnmarshalError<ListHeader>(Answer(200, "", {{"X-A", "1"}})),
            "unmarshaling response to a header failed for field A, due to value for kind: list "
            "not supported");
  EXPECT_EQ(UnmarshalError<GetResp>(Answer(200, "{}", {{"X-Archived", "yes"}})),
            "unmarshaling response to a header failed for field Archived, due to "
            "\"yes\" is not true or false");
  // The whole value must be an integer; "12x" is refused rather than read as 12.
  EXPECT_EQ(UnmarshalError<GetResp>(Answer(200, "{}", {{"Content-Length", "12x"}})),
            "unmarshaling response to a header failed for field ContentLength, due to "
            "\"12x\" is not a whole number");
  // The RFC 1123 form is a header date only for fields named Date or LastModified.
  EXPECT_EQ(UnmarshalError<OtherTime>(Answer(200, "", {{"Last-Modified", rfc1123}})),
            "unmarshaling response to a header failed for field Other, due to could not parse "
            "time: " +
                rfc1123 + " with formats: [2006-01-02T15:04:05Z07:00]");
  // For a LastModified field every layout in this list is tried, in this order, before the error
  // is reported.
  EXPECT_THAT(UnmarshalError<GetResp>(Answer(200, "{}", {{"Last-Modified", "yesterday"}})),
              HasSubstr("could not parse time: yesterday with formats: "
                        "[2006-01-02T15:04:05.999999999Z07:00 2006-01-02T15:04:05Z07:00 Mon, 02 "
                        "Jan 2006 15:04:05 MST Mon, _2 Jan 2006 15:04:05 MST Monday, 02-Jan-06 "
                        "15:04:05 MST Mon Jan _2 15:04:05 2006]"));
  // A body that is not JSON fails; headers before it are not read.
  EXPECT_THAT(UnmarshalError<GetResp>(Answer(200, "<html>")), HasSubstr("parse error"));

  // These cases check the target itself rather than its fields: a null pointer to a record, a
  // nullptr_t, and a type that is not a record each give their own message.
  Response resp = Answer(200, "");
  const GetResp* null_ref = nullptr;
  EXPECT_EQ(UnmarshalResponse(resp, null_ref).error().message(),
            "can not unmarshal to response a pointer to nil structure");
  std::nullptr_t nil;
  EXPECT_EQ(UnmarshalResponse(resp, nil).error().message(),
            "can not unmarshal to response a nil structure");
  int64_t number = 0;
  EXPECT_EQ(UnmarshalResponse(resp, number).error().message(),
            "can not unmarshal to response, expects struct input. Got int64");
}

// The defaults are not zero, so a key missing from the body shows up as the default kept, and a
// JSON null shows up as a reset to zero.
struct Dated {
  SDKTime At{base::SystemTime(std::chrono::seconds(1))};
  SDKDate Day{2000, 2, 3};
  static const RecordDescriptor<Dated>& Descriptor() {
    static const RecordDescriptor<Dated> d("Dated", {Field("At", &Dated::At, R"(json:"at")"),
                                                     Field("Day", &Dated::Day, R"(json:"day")")});
    return d;
  }
};

struct DatedResp {
  std::optional<Dated> Item;
  static const RecordDescriptor<DatedResp>& Descriptor() {
    static const RecordDescriptor<DatedResp> d(
        "DatedResp", {Field("Item", &DatedResp::Item, R"(presentIn:"body")")});
    return d;
  }
};

// Times and dates in a body: null is the zero value of both, the text "null" only of a date, and
// any other JSON kind is refused naming the type.
TEST(UnmarshalResponseTest, TimesAndDatesInABody) {
  // Equal to At's default, so the row with only "day" expects At to be untouched.
  const SDKTime set_time{base::SystemTime(std::chrono::seconds(1))};
  struct Case {
    std::string body;
    std::string error;  // empty: decodes
    SDKTime at;
    SDKDate day;
  };
  // Rows with an error text leave the expected values defaulted, because those rows are checked
  // only by message substring.
  const Case cases[] = {
      {R"({"at":"2024-05-01T13:45:10Z","day":"2024-05-01"})", "",
       SDKTime(base::SystemTime(std::chrono::seconds(1714571110))), SDKDate(2024, 5, 1)},
      {R"({"at":null,"day":null})", "", SDKTime(), SDKDate()},
      {R"({"day":"null"})", "", set_time, SDKDate()},
      {R"({"at":"null"})", R"(the time "null" does not follow the layout)", {}, {}},
      {R"({"at":5})", "cannot decode a JSON number into a value of type SDKTime", {}, {}},
      {R"({"day":true})", "cannot decode a JSON bool into a value of type SDKDate", {}, {}},
  };
  // SCOPED_TRACE labels any failure with the body that caused it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Response resp = Answer(200, c.body);
    DatedResp out;
    auto st = UnmarshalResponse(resp, out);
    if (!c.error.empty()) {
      ASSERT_FALSE(st.ok());
      EXPECT_THAT(st.error().message(), HasSubstr(c.error));
      continue;
    }
    ASSERT_TRUE(st.ok()) << st.error().message();
    ASSERT_TRUE(out.Item.has_value());
    EXPECT_EQ(out.Item->At, c.at);
    EXPECT_EQ(out.Item->Day, c.day);
  }
}

// Covers RFC 3339 with and without a fraction, RFC 1123 with a zero-padded and a space-padded day,
// RFC 850, and the ANSI C asctime form, all naming one instant.
TEST(HeaderTimeTest, EveryHeaderFormatParses) {
  for (const char* text : {"2024-05-01T13:45:10.123Z", "2024-05-01T13:45:10Z",
                           "Wed, 01 May 2024 13:45:10 GMT", "Wed,  1 May 2024 13:45:10 GMT",
                           "Wednesday, 01-May-24 13:45:10 GMT", "Wed May  1 13:45:10 2024"}) {
    GetResp out;
    Response resp = Answer(200, "{}", {{"Last-Modified", text}});
    auto st = UnmarshalResponse(resp, out);
    ASSERT_TRUE(st.ok()) << text << ": " << st.error().message();
    ASSERT_TRUE(out.LastModified.has_value()) << text;
    // Flooring to seconds lets the form with a .123 fraction compare equal to the others.
    EXPECT_EQ(std::chrono::floor<std::chrono::seconds>(out.LastModified->Time()),
              base::SystemTime(std::chrono::seconds(1714571110)))
        << text;
  }
}

// --- service errors -------------------------------------------------------------------------

std::shared_ptr<Request> FailedRequest() {
  // Only the method and URL are set; the error reports them together as its request target.
  auto req = std::make_shared<Request>();
  req->method = "GET";
  auto url = URL::Parse("https://instance-agent.example.com/20180530/instanceagent/updateinfo/i1");
  req->url = *url;
  return req;
}

TEST(ServiceErrorTest, FromJSONBody) {
  // The code, message and messageArguments come from the JSON body; the request id and the
  // timestamp come from the headers.
  Response resp = Answer(404,
                         R"({"code":"NotAuthorizedOrNotFound","message":"no such instance",)"
                         R"("messageArguments":{"id":"i1"}})",
                         {{"wmk-request-id", "req-1"}, {"Date", "Wed, 01 May 2024 13:45:10 GMT"}});
  resp.request = FailedRequest();
  // No clock is passed here, so the timestamp is taken from the Date header.
  base::Error err = NewServiceFailureFromResponse(resp);
  EXPECT_TRUE(err.Is(base::ErrorKind::kService));
  // IsServiceError returns a pointer into the error, or null when no service error is found.
  const ServiceError* se = IsServiceError(err);
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(se->GetHTTPStatusCode(), 404);
  EXPECT_EQ(se->GetCode(), "NotAuthorizedOrNotFound");
  EXPECT_EQ(se->GetMessage(), "no such instance");
  EXPECT_EQ(se->GetWmkRequestID(), "req-1");
  EXPECT_EQ(se->GetMessageArgument().at("id"), "i1");
  EXPECT_EQ(se->GetRequestTarget(),
            "GET https://instance-agent.example.com/20180530/instanceagent/updateinfo/i1");
  EXPECT_EQ(se->GetClientVersion(), "Zorvex-Kyv-CppSDK/65.93.2");
  EXPECT_EQ(se->GetTimestamp().Time(), base::SystemTime(std::chrono::seconds(1714571110)));
  // The body can still be read by whoever logs the answer.
  EXPECT_THAT(*ReadAll(*resp.body), HasSubstr("no such instance"));

  // Adds the service name, operation name and operation link, and returns a new error that is read
  // back with As.
  base::Error done = PostProcessServiceError(err, "InstanceAgent", "GetUpdateInfo",
                                             "https://docs.example/GetUpdateInfo");
  const ServiceError* full = done.As<ServiceError>();
  ASSERT_NE(full, nullptr);
  // The link anchor repeats the status code and ends with the error code in lower case.
  EXPECT_EQ(full->GetErrorTroubleshootingLink(),
            "https://docs.kyv.zorvex.com/iaas/Content/API/References/apierrors.htm"
            "#apierrors_404__404_notauthorizedornotfound");
  // The message lines are: summary, operation, timestamp, client version, endpoint,
  // troubleshooting tips with the operation link, debug hint, support note. The zone printed here
  // is GMT, following the Date header, while a clock-supplied time prints UTC.
  EXPECT_EQ(
      done.message(),
      "Error returned by InstanceAgent Service. Http Status Code: 404. Error Code: "
      "NotAuthorizedOrNotFound. Wmk request id: req-1. Message: no such instance\n"
      "Operation Name: GetUpdateInfo\n"
      "Timestamp: 2024-05-01 13:45:10 +0000 GMT\n"
      "Client Version: Zorvex-Kyv-CppSDK/65.93.2\n"
      "Request Endpoint: GET "
      "https://instance-agent.example.com/20180530/instanceagent/updateinfo/i1\n"
      "Troubleshooting Tips: See "
      "https://docs.kyv.zorvex.com/iaas/Content/API/References/apierrors.htm"
      "#apierrors_404__404_notauthorizedornotfound for more information about resolving this "
      "error.\nAlso see https://docs.example/GetUpdateInfo for details on this operation's "
      "requirements.\n"
      "To get more info on the failing request, you can set KYV_LUM_SDK_DEBUG env var to info or "
      "higher level to log the request/response details.\n"
      "If you are unable to resolve this InstanceAgent issue, please contact Zorvex support and "
      "provide them this full error message.");
  // The original is left as it was.
  EXPECT_EQ(se->GetTargetService(), "");

  // A transport error is not a service error, and post-processing returns it with its message
  // unchanged.
  base::Error plain("connection refused", base::ErrorKind::kTransport);
  EXPECT_EQ(IsServiceError(plain), nullptr);
  EXPECT_EQ(PostProcessServiceError(plain, "S", "O", "L").message(), "connection refused");
  // A service error wrapped by a caller is still found.
  EXPECT_NE(IsServiceError(base::Errorf("heartbeat failed: %w", err)), nullptr);
}

TEST(ServiceErrorTest, UnparsableAndUnreadableBodies) {
  // The fake clock supplies the timestamp when the response has no Date header.
  zorvex::testing::FakeClock clock(base::SystemTime(std::chrono::seconds(1700000000)));
  // Captures log output at debug level so the parse-failure log line can be checked.
  testutil::ScopedLogger log(kLogDebug);
  // An HTML body cannot be parsed as JSON. The message records both the parse error and the raw
  // body, and the code and request id stay unset.
  Response resp = Answer(503, "<html>busy</html>");
  base::Error err = NewServiceFailureFromResponse(resp, clock);
  const ServiceError* se = IsServiceError(err);
  ASSERT_NE(se, nullptr);
  EXPECT_THAT(se->GetMessage(), HasSubstr("Failed to parse json from response body due to: "));
  EXPECT_THAT(se->GetMessage(), HasSubstr(". With response body <html>busy</html>."));
  EXPECT_THAT(log.All(), HasSubstr("Error response could not be parsed due to: "));
  EXPECT_EQ(se->GetTimestamp().Time(), clock.Now());  // no Date header
  EXPECT_THAT(err.message(), HasSubstr("Timestamp: 2023-11-14 22:13:20 +0000 UTC\n"));
  // Without post-processing there is no operation link, so no "Also see" line appears and the tips
  // sentence runs straight into the debug hint.
  EXPECT_THAT(err.message(), HasSubstr("for more information about resolving this error.\nTo get"));

  resp = Answer(500, "");
  // A body whose read fails; its error text is placed after "due to :" in the message.
  resp.body = std::make_shared<testutil::OneShotBody>("", /*fail_read=*/true);
  err = NewServiceFailureFromResponse(resp, clock);
  se = IsServiceError(err);
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(se->GetMessage(), "The body of the response was not readable, due to :disk on fire");
}

// CloseBodyIfValid closes the body unless the response is an event stream, and accepts a null
// response or a null body.
TEST(CloseBodyIfValidTest, ClosesUnlessEventStream) {
  auto body = std::make_shared<testutil::OneShotBody>("x");
  Response resp;
  resp.body = body;
  CloseBodyIfValid(&resp);
  // closes counts the Close calls on the body.
  EXPECT_EQ(body->closes, 1);
  resp.header.Set("Content-Type", "text/event-stream");
  CloseBodyIfValid(&resp);
  // Still one: the event-stream Content-Type stopped the second close.
  EXPECT_EQ(body->closes, 1);
  // Both the null response and the null body must return without touching anything; the test
  // passes only if neither crashes.
  CloseBodyIfValid(nullptr);
  resp.body = nullptr;
  CloseBodyIfValid(&resp);
}

}  // namespace
}  // namespace zorvex::sdk
