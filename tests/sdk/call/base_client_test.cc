#include "sdk/call/base_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <mutex>

#include "sdk/core/redact.h"
#include "sdk/pipeline_test_util.h"
#include "sdk/records/marshal.h"
#include "sdk/records/service_error.h"
#include "testing/fake_clock.h"
#include "testing/local_http_server.h"
#include "testing/signature_check.h"
#include "testing/signing_provider.h"

namespace zorvex::sdk {
namespace {

using pipetest::ScriptedDispatcher;
using pipetest::TestProvider;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

EnvLookup Env(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) {
    auto it = vars.find(std::string(name));
    return it == vars.end() ? std::string() : it->second;
  };
}

struct Fixture {
  std::shared_ptr<TestProvider> provider = std::make_shared<TestProvider>();
  std::shared_ptr<ScriptedDispatcher> dispatcher = std::make_shared<ScriptedDispatcher>();
  std::shared_ptr<testing::FakeClock> clock = std::make_shared<testing::FakeClock>();
  std::shared_ptr<pipetest::RecordingContextSleeper> sleeper =
      std::make_shared<pipetest::RecordingContextSleeper>(clock.get());
  BaseClient client;

  Fixture() {
    client = DefaultBaseClientWithSigner(DefaultRequestSigner(provider), Env({}));
    client.HTTPClient = dispatcher;
    client.clock = clock;
    client.sleeper = sleeper;
    client.Host = "svc.example.com";
    client.BasePath = "20180530";
  }
};

Request GetRequest(const std::string& path) {
  Request r = MakeDefaultHTTPRequest("GET", path);
  return r;
}

TEST(BaseClientTest, RefreshableCredentialsGetThreeAttemptsOn401) {
  struct Case {
    std::string name;
    std::vector<int> statuses;  // 0: no answer
    int want_status;
    size_t want_sends;
    size_t want_waits;
  };
  const std::vector<Case> cases = {
      {"401-401-200", {401, 401, 200}, 200, 3, 2},
      {"401 three times", {401, 401, 401}, 401, 3, 2},
      {"no answer then 200", {0, 200}, 200, 2, 1},
      {"500 ends the loop", {500}, 500, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.provider->refreshable = true;
    for (int s : c.statuses) {
      if (s == 0) {
        f.dispatcher->ThenError(base::Error("connection refused", base::ErrorKind::kTransport));
      } else {
        f.dispatcher->ThenStatus(s, R"({"code":"NotAuthenticated","message":"m"})");
      }
    }
    ASSERT_TRUE(f.client.IsRefreshableAuthType());
    auto result = f.client.Call(Context::Background(), GetRequest("/instanceagent/x"));
    ASSERT_NE(ResponseOf(result), nullptr);
    EXPECT_EQ(ResponseOf(result)->status_code, c.want_status);
    EXPECT_EQ(result.ok(), c.want_status == 200);
    if (c.want_status >= 400) {
      const ServiceError* se = IsServiceError(result.error());
      ASSERT_NE(se, nullptr);
      EXPECT_EQ(se->GetHTTPStatusCode(), c.want_status);
    }
    auto sent = f.dispatcher->sent();
    ASSERT_EQ(sent.size(), c.want_sends);
    for (const auto& s : sent)
      EXPECT_THAT(s.request.header.Get("Authorization"), HasSubstr("keyId="));
    EXPECT_EQ(f.sleeper->waits(),
              std::vector<std::chrono::nanoseconds>(c.want_waits, std::chrono::seconds(1)));
  }
}

TEST(BaseClientTest, ProvidersThatDoNotRefreshGetOneAttempt) {
  Fixture f;
  f.dispatcher->ThenStatus(401, "{}");
  EXPECT_FALSE(f.client.IsRefreshableAuthType());
  auto result = f.client.Call(Context::Background(), GetRequest("/x"));
  EXPECT_EQ(ResponseOf(result)->status_code, 401);
  EXPECT_EQ(f.dispatcher->sent().size(), 1u);
}

TEST(BaseClientTest, PreparesHostAndBasePath) {
  struct Case {
    std::string host, base_path, path;
    std::string want_url;  // empty: an error is expected
  };
  const std::vector<Case> cases = {
      {"svc.example.com", "20180530", "/instanceagent/updateinfo/abc1",
       "https://svc.example.com/20180530/instanceagent/updateinfo/abc1"},
      {"svc.example.com", "20180530", "/20180530/instanceagent/x",
       "https://svc.example.com/20180530/instanceagent/x"},  // not doubled
      {"https://svc.example.com:8443", "v1/x509", "", "https://svc.example.com:8443/v1/x509"},
      {"http://127.0.0.1:9000", "", "/n/ns/b/bucket/o/a b",
       "http://127.0.0.1:9000/n/ns/b/bucket/o/a%20b"},
      // Path values are plain text with or without a base path: "%" itself is escaped.
      {"svc", "v1", "/o/a%2Fb", "https://svc/v1/o/a%252Fb"},
      {"svc", "v1", "/a//./b/../c", "https://svc/v1/a/c"},
      {"svc", "", "/o/a%2Fb", "https://svc/o/a%252Fb"},
      {"svc", "v1", "/o/%zz", "https://svc/v1/o/%25zz"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + " " + c.base_path + " " + c.path);
    Fixture f;
    f.client.Host = c.host;
    f.client.BasePath = c.base_path;
    Request r = GetRequest(c.path);
    auto st = f.client.PrepareRequest(r);
    if (c.want_url.empty()) {
      EXPECT_FALSE(st.ok());
      continue;
    }
    ASSERT_TRUE(st.ok()) << st.error().message();
    EXPECT_EQ(r.url.String(), c.want_url);
    EXPECT_EQ(r.header.Get("Date"), "Wed, 01 May 2024 13:45:10 GMT");
  }
}

// Path values holding characters that are special in a URL reach a raw socket percent-encoded,
// byte for byte as signed: the server rebuilds the signed text from the request line it read
// and verifies it with OpenSSL, and decoding the target gives the values back.
TEST(BaseClientWireTest, PathValuesAreEscapedAndTheSignedTargetIsTheOneOnTheWire) {
  struct Case {
    std::string value;
    std::string escaped;
  };
  const std::vector<Case> cases = {
      {"a b", "a%20b"},
      {"100%", "100%25"},
      {"%41", "%2541"},
      {"a+b", "a+b"},
      {"what?", "what%3F"},
      {"x#y", "x%23y"},
      {"k;v", "k;v"},
      {"say \"hi\"", "say%20%22hi%22"},
      {"it's", "it%27s"},
      {"caf\xc3\xa9 \xff", "caf%C3%A9%20%FF"},
      {"dir/sub file", "dir/sub%20file"},
  };
  std::mutex mu;
  std::vector<httplib::Request> received;
  testing::RawTCPServer server([&](int fd) {
    httplib::Request head;
    if (testing::RawTCPServer::ReadRequestHead(fd, &head)) {
      std::lock_guard lock(mu);
      received.push_back(std::move(head));
    }
    const std::string answer =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
        "Connection: close\r\n\r\n{}";
    (void)::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
    ::close(fd);
  });
  auto provider = std::make_shared<testing::SigningProvider>();
  for (const std::string base_path : {"v1", ""}) {
    BaseClient client = DefaultBaseClientWithSigner(DefaultRequestSigner(provider), Env({}));
    client.Host = server.base_url();
    client.BasePath = base_path;
    const std::string prefix = base_path.empty() ? "" : "/" + base_path;
    for (const auto& c : cases) {
      SCOPED_TRACE("base path \"" + base_path + "\", value " + c.value);
      Request r = GetRequest("/o/" + c.value);
      r.url.raw_query = "versionId=a%2Bb";
      auto result = client.Call(Context::Background(), r);
      ASSERT_TRUE(result.ok()) << result.error().message();
      (void)(*result)->body->Close();
      std::lock_guard lock(mu);
      ASSERT_FALSE(received.empty());
      const httplib::Request& got = received.back();
      EXPECT_EQ(got.target, prefix + "/o/" + c.escaped + "?versionId=a%2Bb");
      std::string path = got.target.substr(0, got.target.find('?'));
      EXPECT_EQ(httplib::detail::decode_url(path, false), prefix + "/o/" + c.value);
      auto check = testing::CheckRequestSignature(got, testing::SigningProvider::PublicKeyPEM());
      EXPECT_TRUE(check.ok) << check.why;
      EXPECT_EQ(check.headers, "date (request-target) host");
    }
  }
}

TEST(BaseClientTest, StepsBeforeTheSendEndTheCallWithTheirError) {
  {
    Fixture f;
    f.client.UserAgent = "";
    auto r = f.client.Call(Context::Background(), GetRequest("/x"));
    EXPECT_EQ(r.error().message(), "user agent can not be blank");
  }
  {
    Fixture f;
    f.client.Interceptor = [](Request&) { return base::Status(base::Error("intercepted")); };
    auto r = f.client.Call(Context::Background(), GetRequest("/x"));
    EXPECT_EQ(r.error().message(), "intercepted");
    EXPECT_TRUE(f.dispatcher->sent().empty());
  }
  {
    Fixture f;
    f.provider->fail_on = "PrivateRSAKey";
    auto r = f.client.Call(Context::Background(), GetRequest("/x"));
    EXPECT_EQ(r.error().message(), "no key for you");
    EXPECT_EQ(ResponseOf(r), nullptr);
    EXPECT_TRUE(f.dispatcher->sent().empty());
  }
}

TEST(BaseClientTest, ServiceErrorsComeWithTheirResponse) {
  Fixture f;
  f.dispatcher->Then([](const Request&) -> base::Result<std::shared_ptr<Response>> {
    auto r = std::make_shared<Response>();
    r->status_code = 404;
    r->status = "404 Not Found";
    r->header.Set("wmk-request-id", "rid-404");
    r->body = MakeStringBody(R"({"code":"NotAuthorizedOrNotFound","message":"gone"})");
    return r;
  });
  auto result = f.client.Call(Context::Background(), GetRequest("/x"));
  ASSERT_NE(ResponseOf(result), nullptr);
  const ServiceError* se = IsServiceError(result.error());
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(se->GetCode(), "NotAuthorizedOrNotFound");
  EXPECT_EQ(se->GetWmkRequestID(), "rid-404");
  // The response travels inside the error, body still readable, also after the typed client
  // completes the service error.
  base::Error completed =
      PostProcessServiceError(result.error(), "Svc", "GetThing", "https://example.invalid/op");
  for (const base::Error* err : std::vector<const base::Error*>{&result.error(), &completed}) {
    std::shared_ptr<Response> response = ResponseOf(*err);
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(response->status_code, 404);
    EXPECT_EQ(response->header.Get("wmk-request-id"), "rid-404");
    EXPECT_THAT(*ReadAll(*response->body), HasSubstr("gone"));
    (void)response->body->Seek(0, SEEK_SET);
  }
}

TEST(ErrorShapeTest, WithResponseKeepsTheDetailAlreadyThere) {
  auto response = std::make_shared<Response>();
  response->status_code = 200;
  TransportErrorDetail eof;
  eof.unexpected_eof = true;
  base::Error cut = pipetest::TransportFailure("unexpected EOF", eof);
  EXPECT_EQ(ResponseOf(cut), nullptr);

  base::Error carried = WithResponse(cut, response);
  EXPECT_EQ(ResponseOf(carried), response);
  EXPECT_EQ(carried.message(), cut.message());
  EXPECT_EQ(carried.kind(), cut.kind());
  ASSERT_NE(carried.As<TransportErrorDetail>(), nullptr);  // the transport's detail is kept
  EXPECT_TRUE(carried.As<TransportErrorDetail>()->unexpected_eof);

  base::Error plain = WithResponse(base::Error("context canceled"), response);
  EXPECT_EQ(ResponseOf(plain), response);
  EXPECT_EQ(plain.cause(), nullptr);  // no detail to keep: no wrapping

  auto other = std::make_shared<Response>();
  EXPECT_EQ(ResponseOf(WithResponse(carried, other)), response);  // the first response stays
  EXPECT_EQ(ResponseOf(WithResponse(cut, nullptr)), nullptr);
}

TEST(BaseClientTest, BuffersSmallBodiesAndStreamsLargeOnes) {
  for (size_t size : {size_t{1000}, size_t{1024000}, size_t{1024001}}) {
    SCOPED_TRACE(size);
    Fixture f;
    pipetest::ScopedSDKLog log(kLogVerbose);
    bool buffered = false;
    f.dispatcher->Then([&](const Request& r) -> base::Result<std::shared_ptr<Response>> {
      buffered = dynamic_cast<const StringBody*>(r.body.get()) != nullptr && r.get_body != nullptr;
      auto resp = std::make_shared<Response>();
      resp->status_code = 200;
      resp->body = MakeStringBody("");
      return resp;
    });
    // DELETE is not hashed by the signer, so the body reaches the send as it was given.
    Request r = MakeDefaultHTTPRequest("DELETE", "/x");
    r.body = std::make_shared<pipetest::ForwardBody>(std::string(size, 'b'));
    r.content_length = static_cast<int64_t>(size);
    auto result = f.client.Call(Context::Background(), r);
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(buffered, size <= 1024000);
    EXPECT_EQ(f.dispatcher->sent()[0].body.size(), size);
    EXPECT_EQ(log.All().find("not dumping body too big") != std::string::npos, size > 1024000);
  }
}

TEST(BaseClientTest, UsesTheCircuitBreakerWhenConfigured) {
  class Refusing final : public SDKCircuitBreaker {
   public:
    CallResult Execute(const std::function<CallResult()>&) override {
      return base::Error("circuit breaker is open", base::ErrorKind::kCircuitOpen);
    }
  };
  Fixture f;
  f.client.Configuration.CircuitBreaker = std::make_shared<Refusing>();
  auto r = f.client.Call(Context::Background(), GetRequest("/x"));
  EXPECT_TRUE(r.error().Is(base::ErrorKind::kCircuitOpen));
  EXPECT_TRUE(f.dispatcher->sent().empty());
}

TEST(ClientConstructionTest, ChecksTheProviderInOrder) {
  auto provider = std::make_shared<TestProvider>();
  provider->fail_on = "Region";
  auto client = NewClientWithConfig(provider);
  ASSERT_FALSE(client.ok());
  EXPECT_EQ(client.error().message(),
            "can not create client, bad configuration: Region unavailable");
  EXPECT_THAT(provider->asked,
              ElementsAre("TenancyKYVID", "UserKYVID", "KeyFingerprint", "Region"));

  provider->fail_on.clear();
  provider->asked.clear();
  EXPECT_TRUE(IsConfigurationProviderValid(*provider).ok());
  EXPECT_THAT(provider->asked, ElementsAre("TenancyKYVID", "UserKYVID", "KeyFingerprint", "Region",
                                           "KeyID", "PrivateRSAKey"));
}

TEST(ClientConstructionTest, OnBehalfOfTokenIsSentAndSigned) {
  auto provider = std::make_shared<TestProvider>();
  provider->obo_token = "obo-secret";
  auto client = NewClientWithConfig(provider);
  ASSERT_TRUE(client.ok()) << client.error().message();
  auto dispatcher = std::make_shared<ScriptedDispatcher>();
  dispatcher->ThenStatus(200);
  client->HTTPClient = dispatcher;
  client->Host = "svc";
  ASSERT_TRUE(client->Call(Context::Background(), GetRequest("/x")).ok());
  const Request sent = dispatcher->sent().at(0).request;
  EXPECT_EQ(sent.header.Get("wmk-obo-token"), "obo-secret");
  EXPECT_THAT(sent.header.Get("Authorization"),
              HasSubstr("headers=\"date (request-target) host wmk-obo-token\""));
}

TEST(ClientConstructionTest, EnvironmentSwitches) {
  EXPECT_THAT(DefaultUserAgent(Env({})),
              ::testing::StartsWith("Zorvex-Kyv-CppSDK/65.93.2 (linux/"));
  EXPECT_THAT(DefaultUserAgent(Env({{"KYV_SDK_APPEND_USER_AGENT", "tzp/1.2"}})),
              ::testing::EndsWith(") tzp/1.2"));

  for (auto [value, is_true, is_false] :
       std::vector<std::tuple<std::string, bool, bool>>{{"TRUE", true, false},
                                                        {"True", true, false},
                                                        {"true", true, false},
                                                        {"FALSE", false, true},
                                                        {"1", false, false},
                                                        {"yes", false, false},
                                                        {"", false, false}}) {
    SCOPED_TRACE(value);
    auto env = Env({{"V", value}});
    EXPECT_EQ(IsEnvVarTrue("V", env), is_true);
    EXPECT_EQ(IsEnvVarFalse("V", env), is_false);
  }

  EXPECT_EQ(DefaultClientRetryPolicy(Env({{"KYV_SDK_DEFAULT_RETRY_ENABLED", "True"}}))
                ->MaximumNumberAttempts,
            9u);
  EXPECT_EQ(DefaultClientRetryPolicy(Env({{"KYV_SDK_DEFAULT_RETRY_ENABLED", "false"}}))
                ->MaximumNumberAttempts,
            1u);
  EXPECT_EQ(DefaultClientRetryPolicy(Env({{"KYV_SDK_DEFAULT_RETRY_ENABLED", "yes"}})), nullptr);
  SetGlobalRetryPolicy(std::make_shared<const RetryPolicy>(
      NewRetryPolicyWithOptions({WithMaximumNumberAttempts(4)})));
  EXPECT_EQ(DefaultClientRetryPolicy(Env({{"KYV_SDK_DEFAULT_RETRY_ENABLED", "false"}}))
                ->MaximumNumberAttempts,
            4u);
  SetGlobalRetryPolicy(nullptr);

  BaseClient c;
  c.Host = "svc.example.com";
  EXPECT_EQ(c.Endpoint(), "https://svc.example.com");
  c.Host = "http://127.0.0.1:80";
  EXPECT_EQ(c.Endpoint(), "http://127.0.0.1:80");
  c.env = Env({{"KYV_REALM_SPECIFIC_SERVICE_ENDPOINT_TEMPLATE_ENABLED", "true"}});
  EXPECT_TRUE(c.IsKyvRealmSpecificServiceEndpointTemplateEnabled());
  c.Configuration.RealmSpecificServiceEndpointTemplateEnabled = false;
  EXPECT_FALSE(c.IsKyvRealmSpecificServiceEndpointTemplateEnabled());
}

// A whole call at verbose level over a real connection: no secret may reach the log, whether
// the answer is a success or a service error.
TEST(BaseClientSafetyTest, VerboseDumpsNeverShowSecrets) {
  const std::string kToken = "eyJhbGciOiJSUzI1NiJ9.session-token-value.sig";
  const std::string kObo = "obo-token-secret-value";
  const std::string kKeyBody = "MIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEAAoIBAQC7";
  testing::LocalHTTPServer server;
  server.server().Post("/v1/x509", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content("{\"token\": \"" + kToken + "\"}", "application/json");
  });
  server.server().Post("/v1/fail", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 400;
    res.set_content(
        "{\"code\":\"InvalidParameter\",\"message\":\"bad\",\"securityToken\":\"" + kToken + "\"}",
        "application/json");
  });
  server.Start();

  auto provider = std::make_shared<TestProvider>();
  provider->obo_token = kObo;
  provider->key_id = "ZT$" + kToken;
  auto client = NewClientWithConfig(provider);
  ASSERT_TRUE(client.ok());
  client->Host = server.base_url();
  pipetest::ScopedSDKLog log(kLogVerbose);

  std::string signature;
  for (const std::string path : {"/v1/x509", "/v1/fail"}) {
    Request r = MakeDefaultHTTPRequest("POST", path);
    std::string body = "{\"privateKey\":\"-----BEGIN PRIVATE KEY-----\\n" + kKeyBody +
                       "\\n-----END PRIVATE KEY-----\\n\",\"sessionToken\":\"" + kToken + "\"}";
    r.body = MakeStringBody(body);
    r.content_length = static_cast<int64_t>(body.size());
    auto result = client->Call(Context::Background(), r);
    ASSERT_NE(ResponseOf(result), nullptr) << (result.ok() ? "" : result.error().message());
    std::string auth = ResponseOf(result)->request->header.Get("Authorization");
    signature = auth.substr(auth.find("signature=\"") + 11, 40);
    ASSERT_EQ(signature.size(), 40u);
    if (ResponseOf(result)->body) (void)ResponseOf(result)->body->Close();
  }

  std::string all = log.All();
  EXPECT_THAT(all, HasSubstr("Dump Request"));
  EXPECT_THAT(all, HasSubstr("Dump Response"));
  EXPECT_THAT(all, HasSubstr("Dump Request Body"));
  EXPECT_THAT(all, HasSubstr(std::string(kRedactionMarker)));
  for (const std::string& secret : {kToken, kObo, kKeyBody, signature}) {
    EXPECT_THAT(all, Not(HasSubstr(secret))) << all;
  }
}

}  // namespace
}  // namespace zorvex::sdk
