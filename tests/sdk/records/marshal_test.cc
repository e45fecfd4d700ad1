#include "sdk/records/marshal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sdk/core/log.h"
#include "sdk/sdk_test_util.h"
#include "testing/fake_clock.h"

namespace zorvex::sdk {
namespace {

using ::testing::HasSubstr;

MarshalOptions FixedOptions() {
  MarshalOptions o;
  o.clock = std::make_shared<zorvex::testing::FakeClock>();  // 2024-05-01 13:45:10 UTC
  return o;
}

struct Empty {
  std::optional<std::string> Untagged;
  static const RecordDescriptor<Empty>& Descriptor() {
    static const RecordDescriptor<Empty> d("Empty", {Field("Untagged", &Empty::Untagged)});
    return d;
  }
};

TEST(MakeDefaultHTTPRequestTest, RecordWithoutTaggedFieldsGetsOnlyDefaults) {
  Request r;
  auto st = MakeDefaultHTTPRequestWithTaggedStruct("GET", "/a/b", Empty{}, r, FixedOptions());
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.url.path, "/a/b");
  EXPECT_EQ(r.body, nullptr);
  std::map<std::string, std::vector<std::string>> want = {
      {"Accept", {"*/*"}},
      {"Content-Length", {"0"}},
      {"Content-Type", {"application/json"}},
      {"Date", {"Wed, 01 May 2024 13:45:10 GMT"}},
      {"Wmk-Client-Info", {"Zorvex-Kyv-CppSDK/65.93.2"}},
  };
  EXPECT_EQ(r.header.map(), want);
}

// --- path -----------------------------------------------------------------------------------

struct PathReq {
  std::optional<std::string> InstanceId;
  static const RecordDescriptor<PathReq>& Descriptor() {
    static const RecordDescriptor<PathReq> d(
        "PathReq", {Field("InstanceId", &PathReq::InstanceId,
                          R"(mandatory:"true" contributesTo:"path" name:"instanceId")")});
    return d;
  }
};

struct PathNoName {
  int64_t Version = 7;
  static const RecordDescriptor<PathNoName>& Descriptor() {
    static const RecordDescriptor<PathNoName> d(
        "PathNoName", {Field("Version", &PathNoName::Version, R"(contributesTo:"path")")});
    return d;
  }
};

TEST(PathWriterTest, Cases) {
  struct Case {
    std::string name;
    std::string path;
    std::optional<std::string> value;
    std::string want_path;
    std::string want_error;
  } cases[] = {
      {"template", "/instanceagent/updateinfo/{instanceId}", "abc1",
       "/instanceagent/updateinfo/abc1", ""},
      {"every occurrence, no escaping", "/{instanceId}/x/{instanceId}", "a b%2F/c",
       "/a b%2F/c/x/a b%2F/c", ""},
      {"no placeholder appends", "/objects", "abc1", "/objects/abc1", ""},
      {"empty value", "/u/{instanceId}", "", "",
       "value cannot be empty for field InstanceId in path"},
      {"nil value", "/u/{instanceId}", std::nullopt, "",
       "can not marshal to path in request for field InstanceId. Due to can not marshal a nil "
       "pointer"},
  };
  for (const auto& c : cases) {
    Request r;
    auto st = MakeDefaultHTTPRequestWithTaggedStruct("GET", c.path, PathReq{c.value}, r);
    if (c.want_error.empty()) {
      ASSERT_TRUE(st.ok()) << c.name << ": " << st.error().message();
      EXPECT_EQ(r.url.path, c.want_path) << c.name;
    } else {
      ASSERT_FALSE(st.ok()) << c.name;
      EXPECT_EQ(st.error().message(), c.want_error) << c.name;
    }
  }

  Request r;
  auto st = MakeDefaultHTTPRequestWithTaggedStruct("GET", "/v/{version}", PathNoName{}, r);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(),
            "marshaling request to path name and template requires a 'name' tag for field: "
            "Version");
  st = MakeDefaultHTTPRequestWithTaggedStruct("GET", "/v", PathNoName{}, r);
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(r.url.path, "/v/7");
}

// --- query ----------------------------------------------------------------------------------

struct QueryReq {
  std::optional<std::string> Zeta;
  std::optional<std::string> Alpha;
  std::vector<std::string> Multi;
  std::vector<int> Csv;
  std::optional<std::string> Omit;
  std::optional<bool> Flag;
  std::optional<double> Ratio;
  std::optional<float> Small;
  std::optional<SDKTime> Since;
  std::optional<SDKDate> Day;
  static const RecordDescriptor<QueryReq>& Descriptor() {
    using Q = QueryReq;
    static const RecordDescriptor<Q> d(
        "QueryReq",
        {
            Field("Zeta", &Q::Zeta, R"(contributesTo:"query" name:"zeta")"),
            Field("Alpha", &Q::Alpha, R"(contributesTo:"query" name:"alpha" mandatory:"True")"),
            Field("Multi", &Q::Multi, R"(contributesTo:"query" name:"m" collectionFormat:"MULTI")"),
            Field("Csv", &Q::Csv, R"(contributesTo:"query" name:"c" collectionFormat:"csv")"),
            Field("Omit", &Q::Omit, R"(contributesTo:"query" name:"omit" omitEmpty:"TRUE")"),
            Field("Flag", &Q::Flag, R"(contributesTo:"query" name:"flag")"),
            Field("Ratio", &Q::Ratio, R"(contributesTo:"query" name:"ratio")"),
            Field("Small", &Q::Small, R"(contributesTo:"query" name:"small")"),
            Field("Since", &Q::Since, R"(contributesTo:"query" name:"since")"),
            Field("Day", &Q::Day, R"(contributesTo:"query" name:"day")"),
        });
    return d;
  }
};

TEST(QueryWriterTest, EncodesSortedFormValues) {
  QueryReq q;
  q.Zeta = "a b&c";
  q.Alpha = "x";
  q.Multi = {"1", "two"};
  q.Csv = {3, 4};
  q.Omit = "";
  q.Flag = false;
  q.Ratio = 1e21;
  q.Small = 0.1f;
  q.Since =
      SDKTime(base::SystemTime(std::chrono::seconds(1714571110)) + std::chrono::milliseconds(250));
  q.Day = SDKDate(2024, 5, 1);
  Request r;
  auto st = MakeDefaultHTTPRequestWithTaggedStruct("GET", "/q", q, r);
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(r.url.raw_query,
            "alpha=x&c=3%2C4&day=2024-05-01&flag=false&m=1&m=two&ratio=1000000000000000000000&"
            "since=2024-05-01T13%3A45%3A10.25Z&small=0.1&zeta=a+b%26c");
}

TEST(QueryWriterTest, LeavesOutNilAndEmptyValuesAndKeepsExistingQuery) {
  QueryReq q;
  q.Alpha = "";
  q.Omit = "";
  Request r;
  r = MakeDefaultHTTPRequest("GET", "/q");
  r.url.raw_query = "alpha=old&keep=1";
  auto st = HTTPRequestMarshaller(q, r);
  ASSERT_TRUE(st.ok()) << st.error().message();
  // An empty list with csv still sends its (empty) value; multi sends nothing.
  EXPECT_EQ(r.url.raw_query, "alpha=&c=&keep=1");
}

struct QueryBad {
  std::optional<std::string> NoName;
  std::optional<std::string> NotList;
  std::optional<std::vector<std::string>> Tsv;
  std::optional<std::string> Needed;
  std::vector<std::vector<std::string>> Nested;
  static const RecordDescriptor<QueryBad>& Descriptor() {
    using Q = QueryBad;
    static const RecordDescriptor<Q> d(
        "QueryBad",
        {
            Field("NotList", &Q::NotList,
                  R"(contributesTo:"query" name:"n" collectionFormat:"csv")"),
            Field("Tsv", &Q::Tsv, R"(contributesTo:"query" name:"t" collectionFormat:"tsv")"),
            Field("Needed", &Q::Needed, R"(contributesTo:"query" name:"x" mandatory:"true")"),
            Field("Nested", &Q::Nested, R"(contributesTo:"query" name:"y" collectionFormat:"csv")"),
            Field("NoName", &Q::NoName, R"(contributesTo:"query")"),
        });
    return d;
  }
};

TEST(QueryWriterTest, Errors) {
  // Each case sets the fields before the faulty one so that the walk reaches it.
  struct Case {
    std::string name;
    std::function<void(QueryBad&)> set;
    std::string want;
  } cases[] = {
      {"no name", [](QueryBad& q) { q.Needed = "v"; },
       "marshaling request to a query requires the 'name' tag for field: NoName "},
      {"csv on a text", [](QueryBad& q) { q.NotList = "v"; },
       "query parameter is tagged as csv or multi yet its type is neither an Array nor a Slice: "
       "NotList"},
      {"unknown format", [](QueryBad& q) { q.Tsv = std::vector<std::string>{"a"}; },
       "encoding of type tsv is not supported for query param: Tsv"},
      {"mandatory nil", [](QueryBad&) {},
       "marshaling request to a query requires not nil pointer for field: Needed"},
      {"element without text",
       [](QueryBad& q) {
         q.Needed = "v";
         q.Nested = {{"a"}};
       },
       "can not marshal field Nested of type list: type not supported"},
  };
  for (const auto& c : cases) {
    QueryBad q;
    c.set(q);
    Request r;
    auto st = MakeDefaultHTTPRequestWithTaggedStruct("GET", "/q", q, r);
    ASSERT_FALSE(st.ok()) << c.name;
    EXPECT_EQ(st.error().message(), c.want) << c.name;
    EXPECT_EQ(r.header.Get("Content-Type"), "application/json") << c.name;
  }
}

// --- headers --------------------------------------------------------------------------------

struct HeaderReq {
  std::optional<std::string> WmkRequestId;
  std::optional<std::string> ClientRequestId;
  std::optional<std::string> First;
  std::optional<std::string> Second;
  std::optional<std::string> ContentType;
  std::vector<std::string> Tags;
  std::optional<std::string> Skipped;
  std::optional<std::map<std::string, std::string>> Meta;
  static const RecordDescriptor<HeaderReq>& Descriptor() {
    using H = HeaderReq;
    static const RecordDescriptor<H> d(
        "HeaderReq",
        {
            Field("WmkRequestId", &H::WmkRequestId,
                  R"(contributesTo:"header" name:"wmk-request-id")"),
            Field("ClientRequestId", &H::ClientRequestId,
                  R"(contributesTo:"header" name:"wmk-client-request-id")"),
            Field("First", &H::First, R"(contributesTo:"header" name:"x-dup")"),
            Field("Second", &H::Second, R"(contributesTo:"header" name:"X-DUP")"),
            Field("ContentType", &H::ContentType, R"(contributesTo:"header" name:"content-type")"),
            Field("Tags", &H::Tags,
                  R"(contributesTo:"header" name:"x-tags" collectionFormat:"multi")"),
            Field("Skipped", &H::Skipped, R"(contributesTo:"header" name:"x-skipped")"),
            Field("Meta", &H::Meta, R"(contributesTo:"header-collection" prefix:"wmk-meta-")"),
        });
    return d;
  }
};

TEST(HeaderWriterTest, RequestIdsDuplicatesContentTypeAndCollections) {
  HeaderReq h;
  h.ClientRequestId = "mine";
  h.First = "1";
  h.Second = "2";
  h.ContentType = "text/plain";
  h.Tags = {"a", "b"};
  h.Meta = std::map<std::string, std::string>{{"color", "blue"}, {"Size", "L"}};
  Request r;
  auto st = MakeDefaultHTTPRequestWithTaggedStruct("PUT", "/h", h, r);
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_THAT(r.header.Get("wmk-request-id"), ::testing::MatchesRegex("[0-9a-f]{32}"));
  EXPECT_EQ(r.header.Get("wmk-client-request-id"), "mine");
  EXPECT_EQ(*r.header.Values("X-Dup"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(*r.header.Values("Content-Type"), std::vector<std::string>{"text/plain"});
  EXPECT_EQ(r.header.Get("X-Tags"), "a,b");
  EXPECT_FALSE(r.header.Has("X-Skipped"));
  EXPECT_EQ(r.header.Get("Wmk-Meta-Color"), "blue");
  EXPECT_EQ(r.header.Get("Wmk-Meta-Size"), "L");

  // A fresh id on every build: the record is never written.
  Request again;
  ASSERT_TRUE(MakeDefaultHTTPRequestWithTaggedStruct("PUT", "/h", h, again).ok());
  EXPECT_NE(again.header.Get("wmk-request-id"), r.header.Get("wmk-request-id"));
  EXPECT_FALSE(h.WmkRequestId.has_value());
}

TEST(HeaderWriterTest, FailingRandomSourceLeavesTheIdOut) {
  MarshalOptions o;
  o.random = [](unsigned char*, size_t) -> base::Status { return base::Error("no entropy"); };
  testutil::ScopedLogger log(kLogDebug);
  Request r;
  auto st = MakeDefaultHTTPRequestWithTaggedStruct("GET", "/h", HeaderReq{}, r, o);
  ASSERT_TRUE(st.ok());
  EXPECT_FALSE(r.header.Has("wmk-request-id"));
  EXPECT_THAT(log.All(), HasSubstr("unable to generate wmk-request-id. no entropy"));
}

struct LengthReq {
  std::optional<std::string> Length;
  static const RecordDescriptor<LengthReq>& Descriptor() {
    static const RecordDescriptor<LengthReq> d(
        "LengthReq",
        {Field("Length", &LengthReq::Length, R"(contributesTo:"header" name:"Content-Length")")});
    return d;
  }
};

TEST(HeaderWriterTest, ContentLengthFieldMustBeDecimal) {
  Request r;
  ASSERT_TRUE(MakeDefaultHTTPRequestWithTaggedStruct("PUT", "/h", LengthReq{"12"}, r).ok());
  EXPECT_EQ(r.content_length, 12);
  EXPECT_EQ(*r.header.Values("Content-Length"), std::vector<std::string>{"12"});
  auto st = MakeDefaultHTTPRequestWithTaggedStruct("PUT", "/h", LengthReq{"12kb"}, r);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "\"12kb\" is not a whole number");
}

struct HeaderBad {
  std::optional<std::string> NoName;
  std::optional<std::string> Needed;
  std::optional<std::string> NotList;
  std::optional<std::map<std::string, std::string>> NoPrefix;
  std::optional<std::map<std::string, std::string>> NeededMap;
  std::optional<std::string> NotMap;
  static const RecordDescriptor<HeaderBad>& Descriptor() {
    using H = HeaderBad;
    static const RecordDescriptor<H> d(
        "HeaderBad",
        {
            Field("Needed", &H::Needed, R"(contributesTo:"header" name:"x-n" mandatory:"true")"),
            Field("NotList", &H::NotList,
                  R"(contributesTo:"header" name:"x-l" collectionFormat:"csv")"),
            Field("NeededMap", &H::NeededMap,
                  R"(contributesTo:"header-collection" prefix:"p-" mandatory:"true")"),
            Field("NotMap", &H::NotMap, R"(contributesTo:"header-collection" prefix:"p-")"),
            Field("NoPrefix", &H::NoPrefix, R"(contributesTo:"header-collection")"),
        });
    return d;
  }
};

TEST(HeaderWriterTest, Errors) {
  struct Case {
    std::string name;
    std::function<void(HeaderBad&)> set;
    std::string want;
  } cases[] = {
      {"mandatory nil", [](HeaderBad&) {},
       "marshaling request to a header requires not nil pointer for field: Needed"},
      {"csv on a text",
       [](HeaderBad& h) {
         h.Needed = "v";
         h.NotList = "x";
       },
       "header is tagged as csv or multi yet its type is neither an Array nor a Slice: NotList"},
      {"no prefix",
       [](HeaderBad& h) {
         h.Needed = "v";
         h.NeededMap.emplace();
       },
       "marshaling request to a header requires the 'prefix' tag for field: NoPrefix"},
      {"mandatory nil collection", [](HeaderBad& h) { h.Needed = "v"; },
       "marshaling request to a header requires not nil pointer for field: NeededMap"},
      {"collection not a map",
       [](HeaderBad& h) {
         h.Needed = "v";
         h.NeededMap.emplace();
         h.NotMap = "x";
       },
       "header-collection field NotMap must be a map of text to text, it is of type string"},
  };
  for (const auto& c : cases) {
    HeaderBad h;
    c.set(h);
    Request r;
    auto st = MakeDefaultHTTPRequestWithTaggedStruct("GET", "/h", h, r);
    ASSERT_FALSE(st.ok()) << c.name;
    EXPECT_EQ(st.error().message(), c.want) << c.name;
  }

  struct NoName {
    std::optional<std::string> Id;
    static const RecordDescriptor<NoName>& Descriptor() {
      static const RecordDescriptor<NoName> d(
          "NoName", {Field("Id", &NoName::Id, R"(contributesTo:"header")")});
      return d;
    }
  };
  Request r;
  auto st = MakeDefaultHTTPRequestWithTaggedStruct("GET", "/h", NoName{}, r);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(),
            "marshaling request to a header requires the 'name' tag for field: Id");
}

// --- JSON body ------------------------------------------------------------------------------

struct Details {
  std::optional<std::string> Certificate;
  std::optional<std::string> PublicKey;
  std::vector<std::string> IntermediateCertificates;
  std::optional<std::string> Purpose;
  std::optional<std::string> Note;
  static const RecordDescriptor<Details>& Descriptor() {
    using D = Details;
    static const RecordDescriptor<D> d(
        "Details",
        {
            Field("Certificate", &D::Certificate, R"(mandatory:"true" json:"certificate")"),
            Field("PublicKey", &D::PublicKey, R"(mandatory:"true" json:"publicKey")"),
            Field("IntermediateCertificates", &D::IntermediateCertificates,
                  R"(mandatory:"false" json:"intermediateCertificates")"),
            Field("Purpose", &D::Purpose, R"(mandatory:"true" json:"purpose")"),
            Field("Note", &D::Note, R"(mandatory:"false" json:"note")"),
        });
    return d;
  }
};

struct FedReq {
  Details Body;
  std::optional<std::string> RequestId;
  static const RecordDescriptor<FedReq>& Descriptor() {
    static const RecordDescriptor<FedReq> d(
        "FedReq",
        {Embedded("Details", &FedReq::Body, R"(contributesTo:"body")"),
         Field("RequestId", &FedReq::RequestId, R"(contributesTo:"header" name:"x-id")")});
    return d;
  }
};

TEST(BodyWriterTest, SortedKeysAndTheNullFieldPass) {
  FedReq f;
  f.Body.Certificate = "C";
  f.Body.PublicKey = "P";
  f.Body.IntermediateCertificates = {"I1"};
  Request r;
  auto st = MakeDefaultHTTPRequestWithTaggedStruct("POST", "/x509", f, r);
  ASSERT_TRUE(st.ok()) << st.error().message();
  const std::string want =
      R"({"certificate":"C","intermediateCertificates":["I1"],"publicKey":"P","purpose":null})";
  auto sent = ReadAll(*r.body);
  ASSERT_TRUE(sent.ok());
  EXPECT_EQ(*sent, want);
  EXPECT_EQ(r.header.Get("Content-Length"), std::to_string(want.size()));
  EXPECT_EQ(r.content_length, static_cast<int64_t>(want.size()));
  EXPECT_EQ(r.header.Get("Content-Type"), "application/json");
  ASSERT_TRUE(r.get_body);
  auto again = r.get_body();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*ReadAll(**again), want);
}

// A text member carrying bytes that are not UTF-8 (an error text from a server, a hand-edited
// release file) is sent with U+FFFD in their place: the request still goes out.
TEST(BodyWriterTest, BytesThatAreNotUTF8BecomeReplacementCharacters) {
  FedReq f;
  f.Body.Certificate = "C";
  f.Body.PublicKey = "P";
  f.Body.Purpose = "ok";
  f.Body.Note = std::string("cut \xE2\x82 and \xFF bytes");
  Request r;
  auto st = MakeDefaultHTTPRequestWithTaggedStruct("POST", "/x509", f, r);
  ASSERT_TRUE(st.ok()) << st.error().message();
  auto sent = ReadAll(*r.body);
  ASSERT_TRUE(sent.ok());
  EXPECT_EQ(*sent,
            "{\"certificate\":\"C\",\"note\":\"cut \xEF\xBF\xBD and \xEF\xBF\xBD "
            "bytes\",\"publicKey\":\"P\",\"purpose\":\"ok\"}");
  EXPECT_EQ(ToJSON(f.Body).value(),
            "{\"certificate\":\"C\",\"publicKey\":\"P\",\"intermediateCertificates\":[],"
            "\"purpose\":\"ok\",\"note\":\"cut \xEF\xBF\xBD and \xEF\xBF\xBD bytes\"}");
}

struct BadBody {
  struct Inner {
    std::optional<std::string> A;
    std::optional<std::string> B;
    static const RecordDescriptor<Inner>& Descriptor() {
      static const RecordDescriptor<Inner> d("Inner",
                                             {Field("A", &Inner::A, R"(mandatory:"yes" json:"a")"),
                                              Field("B", &Inner::B, R"(json:",omitempty")")});
      return d;
    }
  };
  struct Outer {
    std::optional<Inner> In;
    static const RecordDescriptor<Outer>& Descriptor() {
      static const RecordDescriptor<Outer> d(
          "Outer", {Field("In", &Outer::In, R"(mandatory:"false" json:"in")")});
      return d;
    }
  };
  Outer Payload;
  static const RecordDescriptor<BadBody>& Descriptor() {
    static const RecordDescriptor<BadBody> d(
        "BadBody", {Field("Payload", &BadBody::Payload, R"(contributesTo:"body")")});
    return d;
  }
};

struct NoKeyBody {
  struct Inner {
    std::optional<std::string> B;
    static const RecordDescriptor<Inner>& Descriptor() {
      static const RecordDescriptor<Inner> d("Inner",
                                             {Field("B", &Inner::B, R"(json:",omitempty")")});
      return d;
    }
  };
  Inner Payload;
  static const RecordDescriptor<NoKeyBody>& Descriptor() {
    static const RecordDescriptor<NoKeyBody> d(
        "NoKeyBody", {Field("Payload", &NoKeyBody::Payload, R"(contributesTo:"body")")});
    return d;
  }
};

TEST(BodyWriterTest, DeclarationFaultsAreErrorsAndSetNoBody) {
  BadBody b;
  b.Payload.In.emplace();
  Request r;
  auto st = MakeDefaultHTTPRequestWithTaggedStruct("POST", "/b", b, r);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(
      st.error().message(),
      "can not omit nil fields for field: In, due to: mandatory tag is not valid for field A");
  EXPECT_EQ(r.body, nullptr);

  st = MakeDefaultHTTPRequestWithTaggedStruct("POST", "/b", NoKeyBody{}, r);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "json tag is not valid for field B");
}

TEST(BodyWriterTest, VerboseLogShowsBodyAndOverwriteIsLogged) {
  struct Twice {
    std::optional<std::string> A;
    std::optional<std::string> B;
    static const RecordDescriptor<Twice>& Descriptor() {
      static const RecordDescriptor<Twice> d("Twice",
                                             {Field("A", &Twice::A, R"(contributesTo:"body")"),
                                              Field("B", &Twice::B, R"(contributesTo:"body")")});
      return d;
    }
  };
  testutil::ScopedLogger log(kLogVerbose);
  Request r;
  ASSERT_TRUE(MakeDefaultHTTPRequestWithTaggedStruct("POST", "/t", Twice{"a", "b"}, r).ok());
  EXPECT_EQ(*ReadAll(*r.body), "\"b\"");
  EXPECT_THAT(log.All(), HasSubstr("Marshaled body is: \"a\""));
  EXPECT_THAT(log.All(), HasSubstr("The body of the request is already set. Structure: B will "
                                   "overwrite it"));
  EXPECT_THAT(log.All(), HasSubstr("Marshaling to Request: Twice"));
}

// --- binary body ----------------------------------------------------------------------------

struct UploadReq {
  std::shared_ptr<Body> Content;
  std::optional<std::string> Length;
  static const RecordDescriptor<UploadReq>& Descriptor() {
    static const RecordDescriptor<UploadReq> d(
        "UploadReq",
        {Field("Content", &UploadReq::Content,
               R"(contributesTo:"body" encoding:"binary" mandatory:"true")"),
         Field("Length", &UploadReq::Length, R"(contributesTo:"header" name:"Content-Length")")});
    return d;
  }
};

TEST(BinaryBodyTest, LengthOfSeekableNonSeekableAndEmptyStreams) {
  // A seekable stream counts from where it stands, and stays there.
  auto seekable = MakeStringBody("0123456789");
  char skip[3];
  ASSERT_TRUE(seekable->Read(skip, 3).ok());
  Request r;
  ASSERT_TRUE(MakeDefaultHTTPRequestWithTaggedStruct("PUT", "/o", UploadReq{seekable, {}}, r).ok());
  EXPECT_EQ(r.header.Get("Content-Length"), "7");
  EXPECT_EQ(r.content_length, 7);
  EXPECT_EQ(r.header.Get("Content-Type"), "application/octet-stream");
  EXPECT_EQ(*ReadAll(*r.body), "3456789");

  // A stream that cannot seek is read into memory once.
  auto once = std::make_shared<testutil::OneShotBody>("abcdef");
  ASSERT_TRUE(MakeDefaultHTTPRequestWithTaggedStruct("PUT", "/o", UploadReq{once, {}}, r).ok());
  EXPECT_EQ(r.header.Get("Content-Length"), "6");
  EXPECT_NE(r.body, once);
  EXPECT_EQ(*ReadAll(*r.body), "abcdef");

  // Nothing to send: the empty-body marker.
  ASSERT_TRUE(
      MakeDefaultHTTPRequestWithTaggedStruct("PUT", "/o", UploadReq{MakeStringBody(""), {}}, r)
          .ok());
  EXPECT_EQ(r.header.Get("Content-Length"), "0");
  EXPECT_TRUE(IsNoBody(r.body));

  // A length given by a header field is taken as it is.
  auto stream = MakeStringBody("xyz");
  ASSERT_TRUE(MakeDefaultHTTPRequestWithTaggedStruct("PUT", "/o", UploadReq{stream, "3"}, r).ok());
  EXPECT_EQ(r.body, stream);
  EXPECT_EQ(r.content_length, 3);
}

TEST(BinaryBodyTest, Errors) {
  Request r;
  auto st = MakeDefaultHTTPRequestWithTaggedStruct("PUT", "/o", UploadReq{}, r);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(),
            "body of a binary request is mandatory and must be a readable, closable stream: field "
            "Content");

  struct Sloppy {
    std::shared_ptr<Body> Content;
    static const RecordDescriptor<Sloppy>& Descriptor() {
      static const RecordDescriptor<Sloppy> d(
          "Sloppy",
          {Field("Content", &Sloppy::Content, R"(contributesTo:"body" encoding:"binary")")});
      return d;
    }
  };
  st = MakeDefaultHTTPRequestWithTaggedStruct("PUT", "/o", Sloppy{MakeStringBody("x")}, r);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "mandatory tag is not valid for field Content");
}

// --- record entry and walk ------------------------------------------------------------------

struct Validated {
  std::optional<std::string> State;
  base::Status ValidateEnumValue() const {
    if (State && *State != "ON") return base::Error("unsupported enum value for State: " + *State);
    return {};
  }
  static const RecordDescriptor<Validated>& Descriptor() {
    static const RecordDescriptor<Validated> d(
        "Validated", {Field("State", &Validated::State, R"(json:"state")")});
    return d;
  }
};

struct WalkReq {
  std::optional<std::string> A;
  Validated V;
  std::optional<std::string> Bad;
  std::optional<std::string> After;
  static const RecordDescriptor<WalkReq>& Descriptor() {
    static const RecordDescriptor<WalkReq> d(
        "WalkReq", {Field("A", &WalkReq::A, R"(contributesTo:"header" name:"x-a")"),
                    Field("V", &WalkReq::V, R"(contributesTo:"body")"),
                    Field("Bad", &WalkReq::Bad, R"(contributesTo:"cookie")"),
                    Field("After", &WalkReq::After, R"(contributesTo:"header" name:"x-after")")});
    return d;
  }
};

TEST(MarshallerTest, FirstErrorEndsTheWalkAndExtraHeadersStillApply) {
  WalkReq w;
  w.A = "1";
  w.After = "2";
  Request r;
  auto st = MakeDefaultHTTPRequestWithTaggedStructAndExtraHeaders(
      "POST", "/w", w, {{"wmk-client-retries", "false"}, {"accept", "application/json"}}, r);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(),
            "can not marshal field: Bad. It needs to contain valid contributesTo tag");
  EXPECT_EQ(r.header.Get("X-A"), "1");
  EXPECT_FALSE(r.header.Has("X-After"));
  EXPECT_EQ(r.header.Get("Wmk-Client-Retries"), "false");
  EXPECT_EQ(*r.header.Values("Accept"), std::vector<std::string>{"application/json"});

  w.V.State = "OFF";
  st = MakeDefaultHTTPRequestWithTaggedStruct("POST", "/w", w, r);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "unsupported enum value for State: OFF");
}

TEST(MarshallerTest, InputThatIsNotARecord) {
  Request r;
  const PathReq* null_ref = nullptr;
  std::optional<PathReq> unset;
  EXPECT_EQ(HTTPRequestMarshaller(null_ref, r).error().message(),
            "can not marshal to request a pointer to structure");
  EXPECT_EQ(HTTPRequestMarshaller(unset, r).error().message(),
            "can not marshal to request a pointer to structure");
  EXPECT_EQ(HTTPRequestMarshaller(nullptr, r).error().message(),
            "can not marshal to request a nil structure");
  EXPECT_EQ(HTTPRequestMarshaller(std::string("x"), r).error().message(),
            "can not marshal to request, expects struct input. Got string");
  EXPECT_EQ(HTTPRequestMarshaller(42, r).error().message(),
            "can not marshal to request, expects struct input. Got int");
  PathReq p{"abc"};
  const PathReq* ref = &p;
  r = MakeDefaultHTTPRequest("GET", "/u/{instanceId}");
  ASSERT_TRUE(HTTPRequestMarshaller(&ref, r).ok());
  EXPECT_EQ(r.url.path, "/u/abc");
}

TEST(RequestIDTest, FiveGroupsOfLowerCaseHexWithoutDashes) {
  auto id = GenerateRequestID([](unsigned char* b, size_t n) -> base::Status {
    for (size_t i = 0; i < n; i++) b[i] = static_cast<unsigned char>(0xA0 + i);
    return {};
  });
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(*id, "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf");
}

}  // namespace
}  // namespace zorvex::sdk
