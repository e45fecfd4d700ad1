/*
 * Tests the request signer. Requests are built from tagged records by the marshaling code under a
 * fake clock, given a scheme, host and path prefix, then signed with the committed or a generated
 * RSA key. The resulting Authorization headers are compared with fixed values, and the openssl
 * command line checks them over signing strings spelled out in each test, so header order and
 * request-target format are tested apart from the signer's code. Further tests cover which methods
 * get a body hash, that failures leave no Authorization header, replacing the body-hash predicate,
 * and that no key ID, signature or key text reaches the log.
 */
#include "sdk/signing/signer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/process.h"
#include "sdk/records/marshal.h"
#include "sdk/sdk_test_util.h"
#include "testing/fake_clock.h"
#include "testing/temp_dir.h"

namespace zorvex::sdk {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kHost[] = "instance-agent.us-ashburn-1.kyv.example.com";
// Appears verbatim as keyId in the expected Authorization headers, and its "token-abc" part is
// searched for in the log test.
constexpr char kKeyID[] = "ZT$token-abc";

// InstanceId fills the {instanceId} path segment, the two middle fields become query parameters
// and WmkRequestId an optional header, so one record covers path, query and header placement.
struct UpdateInfoReq {
  std::optional<std::string> InstanceId;
  std::optional<std::string> AvailabilityDomain;
  std::optional<std::string> CompartmentId;
  std::optional<std::string> WmkRequestId;
  static const RecordDescriptor<UpdateInfoReq>& Descriptor() {
    using R = UpdateInfoReq;
    static const RecordDescriptor<R> d(
        "UpdateInfoReq",
        {
            Field("InstanceId", &R::InstanceId,
                  R"(mandatory:"true" contributesTo:"path" name:"instanceId")"),
            Field("AvailabilityDomain", &R::AvailabilityDomain,
                  R"(mandatory:"true" contributesTo:"query" name:"availabilityDomain")"),
            Field("CompartmentId", &R::CompartmentId,
                  R"(mandatory:"true" contributesTo:"query" name:"compartmentId")"),
            Field("WmkRequestId", &R::WmkRequestId,
                  R"(mandatory:"false" contributesTo:"header" name:"wmk-request-id")"),
        });
    return d;
  }
};

// Fields left as nullopt are expected not to appear in the JSON, as the golden POST body
// {"instanceId":"i1"} shows.
struct Info {
  std::optional<std::string> InstanceId;
  std::optional<std::string> OsName;
  static const RecordDescriptor<Info>& Descriptor() {
    static const RecordDescriptor<Info> d(
        "Info", {Field("InstanceId", &Info::InstanceId, R"(mandatory:"false" json:"instanceId")"),
                 Field("OsName", &Info::OsName, R"(mandatory:"false" json:"osName")")});
    return d;
  }
};

struct HeartbeatReq {
  Info Body;
  // The single field contributes to the body, so the JSON of the nested Info record becomes the
  // whole request body.
  static const RecordDescriptor<HeartbeatReq>& Descriptor() {
    static const RecordDescriptor<HeartbeatReq> d(
        "HeartbeatReq", {Field("Body", &HeartbeatReq::Body, R"(contributesTo:"body")")});
    return d;
  }
};

// What the call pipeline does before signing: scheme, host and the base path.
Request Built(const std::string& method, const std::string& path, const auto& record) {
  MarshalOptions o;
  // A fixed clock keeps the Date header the same on every run, and with it every signature below.
  o.clock = std::make_shared<zorvex::testing::FakeClock>();  // Wed, 01 May 2024 13:45:10 GMT
  Request r;
  // EXPECT rather than ASSERT, since gtest's fatal assertions only work in functions returning
  // void.
  EXPECT_TRUE(MakeDefaultHTTPRequestWithTaggedStruct(method, path, record, r, o).ok());
  r.url.scheme = "https";
  r.url.host = kHost;
  // The prefix goes in front of the marshaled path, whose placeholder is already filled, giving
  // /20180530/instanceagent/updateinfo/abc1 for the GET tests.
  r.url.path = "/20180530" + r.url.path;
  return r;
}

class SignerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    key_ = testutil::TestKey();
    ASSERT_NE(key_, nullptr);
    provider_ = std::make_shared<testutil::FixedKeyProvider>(kKeyID, key_);
  }
  std::shared_ptr<const RSAPrivateKey> key_;
  std::shared_ptr<testutil::FixedKeyProvider> provider_;
};

// The expected signatures were made with the openssl command line over the signing strings:
//   printf '%s\n%s\n%s' 'date: ...' '(request-target): ...' 'host: ...' |
//     openssl dgst -sha256 -sign testdata/signing_test_key.pem | openssl base64 -A
TEST_F(SignerTest, GoldenGetWithQuery) {
  Request r = Built("GET", "/instanceagent/updateinfo/{instanceId}",
                    UpdateInfoReq{"abc1", "AD-1", "ocid1.compartment.kyv..aaa", std::nullopt});
  // A GET carries no body, so only date, (request-target) and host are signed and no content hash
  // header is set.
  ASSERT_TRUE(DefaultRequestSigner(provider_)->Sign(r).ok());
  EXPECT_EQ(
      r.header.Get("Authorization"),
      "Signature version=\"1\",headers=\"date (request-target) host\",keyId=\"ZT$token-abc\","
      "algorithm=\"rsa-sha256\",signature="
      "\"HCqDybXIyNL2m87el31TM82DeMp08ZGyrqySpkkzBJ3FjvMkAad1dca9"
      "E7Q4N8L5rwjCnqnADzB3enRdWz00aj+zNDJkj3UcFr0hSNsrgNWri648AUsltGHWwy4f/EDsq8crFKJ4srxsrICjhtOK"
      "UGTgkyAD/w0jzWsITxbXDV6KgIAtoTt+scaMll+TAFr5OkWw5A0xZfrslFfXKaGqxcvM4vC9Pzrfd3ijgBu44hUT5Nuu"
      "fb5waA62vfq3CXGvsWjKqy1Qf9XUsHFn2DQ33UWEVlZRATxLxyCot/HbpZCYbkFOBHUsuFd2mraXkxFfQeOiMVi3BM8H"
      "1FY9r2t7BA==\"");
  EXPECT_FALSE(r.header.Has("X-Content-SHA256"));
}

TEST_F(SignerTest, GoldenPostWithBody) {
  Request r = Built("POST", "/instanceagent/heartbeat", HeartbeatReq{Info{"i1", std::nullopt}});
  // With a body, the signed list grows by content-length, content-type and x-content-sha256 after
  // the three defaults; the length 19 is the byte count of {"instanceId":"i1"}.
  ASSERT_TRUE(DefaultRequestSigner(provider_)->Sign(r).ok());
  EXPECT_EQ(r.header.Get("X-Content-SHA256"), "gc59OfJ3uc6AV/PmkDrtijLolXI0WamUdO6LsUAv7rk=");
  EXPECT_EQ(r.header.Get("Content-Length"), "19");
  EXPECT_EQ(
      r.header.Get("Authorization"),
      "Signature version=\"1\",headers=\"date (request-target) host content-length content-type "
      "x-content-sha256\",keyId=\"ZT$token-abc\",algorithm=\"rsa-sha256\",signature=\"Tti7ZilU4keq"
      "qjs/fQH8jflzcecysNptK6oAWwEnmJ/Yn20y6h3GiDIX7rGIPsYn+Xt62wUwCwGaXmHdMfzzUPdZnosGQfWZKKcBKwvk"
      "5dYHmbo3FX1bgwD67tMOhLFTLO+p8i+EGiWz0YMar6nN5varDrkVDKy2Vq4w48n0VsDETVBICjPH7Xqf9m3snLq8lshG"
      "WOuhP15R0A/L5rgTa2WbmlpjzbK6tW1i4OSQO2GU1ZmhxCf8zWGEPIiEmyz7HyPh0N4WLt5VKakoM8jfJHElJZscZCPP"
      "gtGA28ejtvHRXYv5alsgbkxdJ3dnXl8597aoPO1pxPfHnrjnCiFcFg==\"");
  // The body still sends the same bytes.
  EXPECT_EQ(*ReadAll(*r.body), R"({"instanceId":"i1"})");
}

// Returns the text after the first `from` up to the next `to`. It is empty when `from` is missing,
// and it is the whole rest when `to` is missing, since substr clamps the npos-based length.
// Example: Between("a sig=\"xy\" b", "sig=\"", "\"") gives xy.
std::string Between(const std::string& s, const std::string& from, const std::string& to) {
  size_t a = s.find(from);
  if (a == std::string::npos) return {};
  a += from.size();
  return s.substr(a, s.find(to, a) - a);
}

// Verifies the request's signature with the openssl command line over a signing string that
// the shell builds from the given lines.
void ExpectOpenSSLVerifies(const Request& r, const RSAPrivateKey& key,
                           const std::vector<std::string>& lines) {
  zorvex::testing::TempDir dir;
  auto pub = key.PublicKeyPEM();
  ASSERT_TRUE(pub.ok());
  std::string pub_path = dir.WriteFile("pub.pem", *pub);
  std::string sig = Between(r.header.Get("Authorization"), "signature=\"", "\"");
  ASSERT_FALSE(sig.empty());
  // The script decodes $1 into sig.bin inside directory $2, then shifts both away. It builds a
  // printf format with one %s per remaining argument, joined by \n with no trailing newline; three
  // lines give %s\n%s\n%s, matching how the signing string is joined.
  std::string script =
      "sigfile=\"$2/sig.bin\"; printf %s \"$1\" | openssl base64 -d -A > \"$sigfile\" && "
      "shift 2 && fmt='%s'; i=1; while [ $i -lt $# ]; do fmt=\"$fmt\\n%s\"; i=$((i+1)); done; "
      "printf \"$fmt\" \"$@\" | openssl dgst -sha256 -verify \"" +
      pub_path + "\" -signature \"$sigfile\"";
  // The "sh" after the script becomes $0, so the signature and directory land in $1 and $2. The
  // lines follow as separate arguments, which keeps spaces and quotes in them intact.
  std::vector<std::string> argv = {"sh", "-c", script, "sh", sig, dir.path()};
  argv.insert(argv.end(), lines.begin(), lines.end());
  base::SystemCommandRunner runner;
  auto res = runner.Run({argv});
  ASSERT_TRUE(res.ok()) << res.error().message();
  // Both the exit status and the output are checked, since openssl dgst -verify prints Verified OK
  // on success.
  EXPECT_TRUE(res->Success()) << res->output;
  EXPECT_THAT(res->output, HasSubstr("Verified OK"));
}

TEST_F(SignerTest, OpenSSLVerifiesGetWithQuery) {
  // The space, slash and ampersand in the query values must appear as +, %2F and %26 in the signed
  // target. The wmk-request-id header set here is not among the verified lines.
  Request r = Built("GET", "/instanceagent/updateinfo/{instanceId}",
                    UpdateInfoReq{"abc1", "AD 1/x", "c&d", "rid-1"});
  ASSERT_TRUE(DefaultRequestSigner(provider_)->Sign(r).ok());
  ExpectOpenSSLVerifies(
      r, *key_,
      {"date: Wed, 01 May 2024 13:45:10 GMT",
       "(request-target): get "
       "/20180530/instanceagent/updateinfo/abc1?availabilityDomain=AD+1%2Fx&compartmentId=c%26d",
       std::string("host: ") + kHost});
}

TEST_F(SignerTest, OpenSSLVerifiesPostWithBody) {
  // A freshly generated key and a key ID with slashes and a colon check that signing and the keyId
  // parameter do not depend on the committed key.
  auto generated = RSAPrivateKey::Generate(2048);
  ASSERT_TRUE(generated.ok());
  auto provider =
      std::make_shared<testutil::FixedKeyProvider>("tenancy/fed-x509/ab:cd", *generated);
  Request r = Built("POST", "/instanceagent/heartbeat", HeartbeatReq{Info{"i1", "Linux \"8\""}});
  ASSERT_TRUE(
      RequestSigner(provider, kAuthServiceGenericHeaders, kDefaultBodyHeaders)->Sign(r).ok());
  EXPECT_THAT(r.header.Get("Authorization"),
              HasSubstr("headers=\"date (request-target) content-length content-type "
                        "x-content-sha256\",keyId=\"tenancy/fed-x509/ab:cd\""));
  // The escaped quotes in osName count towards the content length, so this literal must match the
  // marshaled JSON byte for byte.
  std::string body = R"({"instanceId":"i1","osName":"Linux \"8\""})";
  ExpectOpenSSLVerifies(
      r, **generated,
      {"date: Wed, 01 May 2024 13:45:10 GMT",
       "(request-target): post /20180530/instanceagent/heartbeat",
       "content-length: " + std::to_string(body.size()), "content-type: application/json",
       "x-content-sha256: " + r.header.Get("X-Content-SHA256")});
  EXPECT_EQ(*ReadAll(*r.body), body);
}

TEST_F(SignerTest, BodyHashingByMethod) {
  struct Case {
    std::string method;
    std::shared_ptr<Body> body;
    bool hashed;
    std::string want_hash;
    std::string want_length;
  } cases[] = {
      // SHA-256 of empty input.
      {"POST", nullptr, true, "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=", "0"},
      {"PATCH", NoBody(), true, "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=", "0"},
      {"PUT", std::make_shared<testutil::OneShotBody>("abc"), true,
       "ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=", "3"},
      {"GET", MakeStringBody("abc"), false, "", "0"},
      {"DELETE", MakeStringBody("abc"), false, "", "0"},
  };
  // POST, PATCH and PUT are hashed even with a null or empty body, giving the empty-input hash and
  // length 0. GET and DELETE expect no hash and length 0 despite a three-byte body. The PUT case
  // uses a stream that cannot seek.
  for (const auto& c : cases) {
    Request r = MakeDefaultHTTPRequest(c.method, "/x");
    r.url.host = kHost;
    r.body = c.body;
    ASSERT_TRUE(DefaultRequestSigner(provider_)->Sign(r).ok()) << c.method;
    EXPECT_EQ(r.header.Get("X-Content-SHA256"), c.want_hash) << c.method;
    EXPECT_EQ(r.header.Get("Content-Length"), c.want_length) << c.method;
    // Whether x-content-sha256 is in the signed header list must agree with whether the method was
    // hashed.
    EXPECT_EQ(r.header.Get("Authorization").find("x-content-sha256") != std::string::npos, c.hashed)
        << c.method;
  }

  // A stream that cannot seek is read once, closed, and replaced by a copy that can be resent.
  auto once = std::make_shared<testutil::OneShotBody>("payload");
  Request r = MakeDefaultHTTPRequest("PUT", "/x");
  r.body = once;
  ASSERT_TRUE(DefaultRequestSigner(provider_)->Sign(r).ok());
  EXPECT_EQ(once->closes, 1);
  EXPECT_EQ(r.content_length, 7);
  EXPECT_EQ(*ReadAll(*r.body), "payload");
  ASSERT_TRUE(r.get_body);
  // get_body must hand out another complete copy, so a resent request still carries the payload
  // after the first copy was read.
  EXPECT_EQ(*ReadAll(**r.get_body()), "payload");
}

TEST(SigningStringTest, LowerCaseNamesEscapedTargetAndMissingHeaders) {
  Request r;
  r.method = "GET";
  r.url.host = "h:8443";
  r.url.path = "/a b";
  r.header.Set("Date", "D");
  // Header names are lower-cased in the signing string, the space in the path is percent-encoded
  // and the port stays in host. A header the request lacks still gets a line with an empty value,
  // and lines are joined by \n with none at the end.
  EXPECT_EQ(SigningString(r, {"Date", "(request-target)", "host", "x-missing"}),
            "date: D\n(request-target): get /a%20b\nhost: h:8443\nx-missing: ");
  r.url.path.clear();
  r.url.raw_query = "a=1";
  // An empty path becomes / before the raw query.
  EXPECT_EQ(SigningString(r, {"(request-target)"}), "(request-target): get /?a=1");
}

TEST_F(SignerTest, FailuresLeaveNoAuthorization) {
  Request r = MakeDefaultHTTPRequest("POST", "/x");
  r.body = std::make_shared<testutil::OneShotBody>("x", /*fail_read=*/true);
  auto st = DefaultRequestSigner(provider_)->Sign(r);
  ASSERT_FALSE(st.ok());
  // The body error is wrapped with a prefix naming the hashing step, keeping the reader's own
  // message at the end.
  EXPECT_EQ(st.error().message(),
            "can not read body of request while calculating body hash: disk on fire");
  EXPECT_FALSE(r.header.Has("Authorization"));

  provider_->key_error_ = base::Error("instance principal key unavailable");
  // A fresh GET keeps body hashing out of the way, so only the key lookup can fail here.
  r = MakeDefaultHTTPRequest("GET", "/x");
  st = DefaultRequestSigner(provider_)->Sign(r);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "instance principal key unavailable");
  EXPECT_FALSE(r.header.Has("Authorization"));

  // Clearing the key error leaves the key ID as the only failing step, and its message is the one
  // reported.
  provider_->key_error_.reset();
  provider_->key_id_error_ = base::Error("no security token");
  st = DefaultRequestSigner(provider_)->Sign(r);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "no security token");
  EXPECT_FALSE(r.header.Has("Authorization"));
}

TEST_F(SignerTest, NewSignerFromKYVRequestSignerSwapsThePredicate) {
  auto never = NewSignerFromKYVRequestSigner(DefaultRequestSigner(provider_),
                                             [](const Request&) { return false; });
  ASSERT_TRUE(never.ok());
  Request r = MakeDefaultHTTPRequest("POST", "/x");
  ASSERT_TRUE((*never)->Sign(r).ok());
  EXPECT_FALSE(r.header.Has("X-Content-SHA256"));
  EXPECT_THAT(r.header.Get("Authorization"), HasSubstr("headers=\"date (request-target) host\""));

  class OtherSigner final : public HTTPRequestSigner {
   public:
    base::Status Sign(Request&) const override { return {}; }
  };
  // A signer that is not a kyvRequestSigner cannot be wrapped and yields the error below instead.
  auto other = NewSignerFromKYVRequestSigner(std::make_shared<OtherSigner>(), nullptr);
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().message(),
            "can not create a signer, input signer needs to be of type kyvRequestSigner");
}

TEST_F(SignerTest, NothingSecretReachesTheLog) {
  testutil::ScopedLogger log(kLogVerbose);
  Request r = Built("POST", "/instanceagent/heartbeat", HeartbeatReq{Info{"i1", "Linux"}});
  ASSERT_TRUE(DefaultRequestSigner(provider_)->Sign(r).ok());
  std::string signature = Between(r.header.Get("Authorization"), "signature=\"", "\"");
  ASSERT_FALSE(signature.empty());
  std::string all = log.All();
  EXPECT_THAT(all, HasSubstr("Marshaling to body"));  // the log was on
  EXPECT_THAT(all, Not(HasSubstr("token-abc")));
  // Only the first 24 characters of the signature are searched, so a log line holding a shortened
  // signature is still caught.
  EXPECT_THAT(all, Not(HasSubstr(signature.substr(0, 24))));
  EXPECT_THAT(all, Not(HasSubstr("Signature version")));
  EXPECT_THAT(all, Not(HasSubstr("PRIVATE KEY")));
}

}  // namespace
}  // namespace zorvex::sdk
