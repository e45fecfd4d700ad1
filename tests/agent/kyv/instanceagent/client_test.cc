/*
 * Drives the instance-agent update and heartbeat clients against a loopback HTTPS server, then
 * checks both what the clients decoded and what the server received. Each test builds a client
 * through a factory and repoints its host and HTTP client at the server. It then queues replies
 * with Then, makes calls, and reads the recorded requests with seen. The handler and the test
 * thread share the recorded requests and the reply queue under one mutex. A queued reply answers
 * the next request, and with the queue empty every request gets the default reply. The last two
 * tests need no server and check host selection and text forms.
 */
#include "agent/kyv/instanceagent/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "sdk/records/service_error.h"
#include "sdk/transport/transport.h"
#include "testing/local_http_server.h"
#include "testing/signature_check.h"
#include "testing/signing_provider.h"
#include "testing/test_pki.h"

namespace zorvex::instanceagent {
namespace {

using ::testing::HasSubstr;

// The instance-agent service on an HTTPS loopback server: every request is recorded with the
// result of checking its signature with the provider's public key.
class InstanceAgentServiceTest : public ::testing::Test {
 protected:
  // One received request. seen_ gets one of these per request in arrival order, retries included.
  struct Seen {
    std::string method;
    std::string target;
    std::string body;
    std::string request_id;
    testing::SignatureCheck signature;
  };
  // An answer the server gives. The defaults also form default_reply_, so a Reply given only a
  // status and body still carries the request id svc-req-1.
  struct Reply {
    int status = 200;
    std::string body = "{}";
    std::map<std::string, std::string> headers = {{"wmk-request-id", "svc-req-1"}};
  };

  // The server's certificate comes from ca_, which is why ca_ is declared before server_: members
  // are built in declaration order.
  InstanceAgentServiceTest() : server_(ca_.IssueServer()) {
    // One handler serves both routes. It can run while the test thread calls Then or seen, hence
    // the shared lock.
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      seen_.push_back(
          {req.method, req.target, req.body, req.get_header_value("wmk-request-id"),
           testing::CheckRequestSignature(req, testing::SigningProvider::PublicKeyPEM())});
      // The front of the queue answers this request and is removed only after use, so queued
      // replies answer requests in order. For example, one queued 503 followed by a retry gives
      // 503 and then the default 200.
      const Reply& r = replies_.empty() ? default_reply_ : replies_.front();
      res.status = r.status;
      for (const auto& [k, v] : r.headers) res.set_header(k, v);
      res.set_content(r.body, "application/json");
      if (!replies_.empty()) replies_.erase(replies_.begin());
    };
    server_.server().Post("/20180530/instanceagent/heartbeat", handler);
    // The instance id is part of this path, so the pattern accepts any id after the last slash.
    server_.server().Get(R"(/20180530/instanceagent/updateinfo/.*)", handler);
    server_.Start();
  }

  // Records a failure without stopping the test if the factory refused. It then swaps in the
  // server's base URL and an HTTP client whose TLS configuration carries the test CA certificate,
  // so the loopback server's certificate verifies.
  template <typename Client>
  Client PointedAtServer(base::Result<Client> made) {
    EXPECT_TRUE(made.ok()) << made.error().message();
    Client client = std::move(made).value();
    client.Host = server_.base_url();
    client.HTTPClient =
        std::make_shared<sdk::HTTPClient>(*sdk::DefaultTransport(sdk::TLSConfig{ca_.cert_pem()}));
    return client;
  }
  // Each call builds a fresh client with its own signing provider. Tests that must keep
  // configuration between calls hold on to one client.
  UpdateClient Update() {
    return PointedAtServer(
        NewUpdateClientWithConfigurationProvider(std::make_shared<testing::SigningProvider>()));
  }
  HeartbeatClient Beat() {
    return PointedAtServer(
        NewHeartbeatClientWithConfigurationProvider(std::make_shared<testing::SigningProvider>()));
  }
  // Queues one reply for the next request not yet answered from the queue.
  void Then(Reply r) {
    std::lock_guard lock(mu_);
    replies_.push_back(std::move(r));
  }
  // Returns a copy, so later requests do not change what a test already holds.
  std::vector<Seen> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

  testing::TestCA ca_;
  testing::LocalHTTPServer server_;
  std::mutex mu_;
  std::vector<Seen> seen_;
  std::vector<Reply> replies_;
  Reply default_reply_;
};

// A request with all three values GetUpdateInfo refuses to go without. Tests remove or blank one
// at a time.
GetUpdateInfoRequest FullRequest() {
  GetUpdateInfoRequest r;
  r.InstanceId = "kyvid1.instance.vyr1.phx.abc";
  r.AvailabilityDomain = "Uocm:PHX-AD-1";
  r.CompartmentId = "kyvid1.compartment.vyr1..xyz";
  return r;
}

TEST_F(InstanceAgentServiceTest, GetUpdateInfoIsSignedAndDecodesTheAnswer) {
  // This reply's own request id and etag headers replace the defaults, so the response must show
  // svc-req-7 rather than svc-req-1.
  Then({200,
        R"({"latestPackage":{"id":"p1","name":"zorvex-cloud-agent","version":"1.56.0-3",)"
        R"("filesize":1234,"sha512":"ab"},"repos":[{"id":"r1","url":"https://repo/r1"}]})",
        {{"wmk-request-id", "svc-req-7"}, {"etag", "e-1"}}});
  auto request = FullRequest();
  // The caller's id goes out in the wmk-request-id header (checked below), but the response
  // reports the server's id.
  request.WmkRequestId = "caller-req-1";
  auto response = Update().GetUpdateInfo(sdk::Context::Background(), request);
  ASSERT_TRUE(response.ok()) << response.error().message();
  ASSERT_TRUE(response->UpdateInfo.LatestPackage.has_value());
  EXPECT_EQ(response->UpdateInfo.LatestPackage->Version, "1.56.0-3");
  ASSERT_EQ(response->UpdateInfo.Repos.size(), 1u);
  EXPECT_EQ(response->WmkRequestId, "svc-req-7");
  EXPECT_EQ(response->Etag, "e-1");
  ASSERT_NE(response->RawResponse, nullptr);
  EXPECT_EQ(response->RawResponse->status_code, 200);

  auto got = seen();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "GET");
  // Worked example of the query: the colon in Uocm:PHX-AD-1 becomes %3A, the dots in the
  // compartment id are left as they are, and the instance id sits in the path.
  EXPECT_EQ(got[0].target,
            "/20180530/instanceagent/updateinfo/kyvid1.instance.vyr1.phx.abc"
            "?availabilityDomain=Uocm%3APHX-AD-1&compartmentId=kyvid1.compartment.vyr1..xyz");
  EXPECT_EQ(got[0].request_id, "caller-req-1");
  EXPECT_TRUE(got[0].signature.ok) << got[0].signature.why;
  // The key id carries the provider's security token after the ST$ prefix. A GET signs only date,
  // request target and host, with no body hash, unlike the POST further down.
  EXPECT_EQ(got[0].signature.key_id, "ST$test-security-token");
  EXPECT_EQ(got[0].signature.headers, "date (request-target) host");
}

TEST_F(InstanceAgentServiceTest, GetUpdateInfoWithoutItsMandatoryValuesSendsNothing) {
  struct Case {
    const char* name;
    void (*change)(GetUpdateInfoRequest&);
  };
  // Each case removes or blanks one value. An empty instance id is refused, while empty query
  // values are sent (next test).
  const Case cases[] = {
      {"no instance", [](GetUpdateInfoRequest& r) { r.InstanceId.reset(); }},
      {"empty instance", [](GetUpdateInfoRequest& r) { r.InstanceId = ""; }},
      {"no availability domain", [](GetUpdateInfoRequest& r) { r.AvailabilityDomain.reset(); }},
      {"no compartment", [](GetUpdateInfoRequest& r) { r.CompartmentId.reset(); }},
  };
  auto client = Update();
  for (const auto& c : cases) {
    auto request = FullRequest();
    c.change(request);
    auto response = client.GetUpdateInfo(sdk::Context::Background(), request);
    EXPECT_FALSE(response.ok()) << c.name;
  }
  // Refused requests never reach the wire: the server recorded nothing for any of the four cases.
  EXPECT_TRUE(seen().empty());
}

TEST_F(InstanceAgentServiceTest, EmptyQueryValuesAreSentAndAnEmptyAnswerMeansNoPackage) {
  auto request = FullRequest();
  request.AvailabilityDomain = "";
  request.CompartmentId = "";
  // With the queue empty, the default reply {} answers. It decodes to no package and no repos, and
  // the response takes svc-req-1 from the default header.
  auto response = Update().GetUpdateInfo(sdk::Context::Background(), request);
  ASSERT_TRUE(response.ok()) << response.error().message();
  EXPECT_FALSE(response->UpdateInfo.LatestPackage.has_value());
  EXPECT_TRUE(response->UpdateInfo.Repos.empty());
  EXPECT_EQ(response->WmkRequestId, "svc-req-1");
  ASSERT_EQ(seen().size(), 1u);
  // Empty strings are still sent as keys with empty values, whereas unset ones fail in the test
  // above.
  EXPECT_THAT(seen()[0].target, ::testing::EndsWith("?availabilityDomain=&compartmentId="));
}

TEST_F(InstanceAgentServiceTest, HeartbeatPostsTheInfoWithASignedBodyHash) {
  HeartbeatRequest request;
  request.HeartbeatInfo.InstanceId = "kyvid1.instance.x";
  request.HeartbeatInfo.AgentVersion = "1.55.4-10";
  request.HeartbeatInfo.Message = "hello\n";
  auto response = Beat().Heartbeat(sdk::Context::Background(), request);
  ASSERT_TRUE(response.ok()) << response.error().message();
  EXPECT_EQ(response->WmkRequestId, "svc-req-1");

  auto got = seen();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].target, "/20180530/instanceagent/heartbeat");
  // Keys come out sorted rather than in field order, unset fields are left out, and the newline in
  // the message is escaped.
  EXPECT_EQ(got[0].body,
            R"({"agentVersion":"1.55.4-10","instanceId":"kyvid1.instance.x","message":"hello\n"})");
  EXPECT_TRUE(got[0].signature.ok) << got[0].signature.why;
  // A POST also signs the body's SHA-256 header, so a changed body would fail the check.
  EXPECT_THAT(got[0].signature.headers, HasSubstr("x-content-sha256"));
}

TEST_F(InstanceAgentServiceTest, ServiceErrorsComeBackAfterOneAttemptUnlessTheRequestAsksMore) {
  Reply unavailable{503,
                    R"({"code":"ServiceUnavailable","message":"busy"})",
                    {{"wmk-request-id", "svc-req-503"}}};
  // One queued 503. With no retry policy anywhere, the call fails after this single request.
  Then(unavailable);
  auto client = Beat();
  auto once = client.Heartbeat(sdk::Context::Background(), HeartbeatRequest{});
  ASSERT_FALSE(once.ok());
  // The failure is a service error carrying the status, the request id from the 503's own header,
  // and the raw response.
  const auto* failure = sdk::IsServiceError(once.error());
  ASSERT_NE(failure, nullptr) << once.error().message();
  EXPECT_EQ(failure->GetHTTPStatusCode(), 503);
  EXPECT_EQ(failure->GetWmkRequestID(), "svc-req-503");
  ASSERT_NE(sdk::ResponseOf(once.error()), nullptr);
  EXPECT_EQ(sdk::ResponseOf(once.error())->status_code, 503);
  EXPECT_EQ(seen().size(), 1u);

  // The client configuration's policy does not apply; the request's own does.
  sdk::CustomClientConfiguration configuration;
  // Five attempts with zero wait between them, so retries cost no test time.
  configuration.RetryPolicy = std::make_shared<sdk::RetryPolicy>(sdk::NewRetryPolicyWithOptions(
      {sdk::ReplaceWithValuesFromRetryPolicy(sdk::DefaultRetryPolicyWithoutEventualConsistency()),
       sdk::WithMaximumNumberAttempts(5),
       sdk::WithNextDuration(
           [](const sdk::KYVOperationResponse&) { return std::chrono::nanoseconds(0); })}));
  client.Configuration = configuration;
  Then(unavailable);
  // Still one request (the count goes from 1 to 2): the policy set on client.Configuration is not
  // used for this call.
  EXPECT_FALSE(client.Heartbeat(sdk::Context::Background(), HeartbeatRequest{}).ok());
  EXPECT_EQ(seen().size(), 2u);

  HeartbeatRequest retried;
  // The client's policy placed on the request itself. Attempt one takes the queued 503 (count 3),
  // attempt two gets the default 200 (count 4), and the call succeeds.
  retried.RequestMetadata.RetryPolicy = *client.RetryPolicy();
  Then(unavailable);
  auto second = client.Heartbeat(sdk::Context::Background(), retried);
  EXPECT_TRUE(second.ok()) << second.error().message();
  EXPECT_EQ(seen().size(), 4u);
}

// An error answer whose body is not JSON (a proxy's or a load balancer's page) still says which
// service answered; a name the error body gives itself is kept.
TEST_F(InstanceAgentServiceTest, ServiceErrorsNameTheService) {
  // Reply{502, ...} keeps the default headers, so the message still shows svc-req-1. The error
  // code is empty because the body is not JSON.
  Then(Reply{502, "<html>bad gateway</html>"});
  auto beat = Beat().Heartbeat(sdk::Context::Background(), HeartbeatRequest{});
  ASSERT_FALSE(beat.ok());
  EXPECT_THAT(beat.error().message(),
              ::testing::StartsWith("Error returned by InstanceAgent Service. Http Status Code: "
                                    "502. Error Code: . Wmk request id: svc-req-1. Message: "
                                    "Failed to parse json from response body"));
  EXPECT_THAT(beat.error().message(), ::testing::HasSubstr("resolve this InstanceAgent issue"));
  ASSERT_NE(sdk::ResponseOf(beat.error()), nullptr);

  // A JSON error body that names no target service gets InstanceAgent as its target and keeps its
  // own code.
  Then(Reply{401, R"({"code":"NotAuthenticated","message":"no"})"});
  auto info = Update().GetUpdateInfo(sdk::Context::Background(), FullRequest());
  ASSERT_FALSE(info.ok());
  const auto* failure = sdk::IsServiceError(info.error());
  ASSERT_NE(failure, nullptr);
  EXPECT_EQ(failure->GetTargetService(), "InstanceAgent");
  EXPECT_EQ(failure->GetCode(), "NotAuthenticated");

  // Here the body names its own target service, and the message uses it in place of InstanceAgent.
  Then(Reply{500, R"({"code":"InternalError","target-service":"Gateway"})"});
  auto named = Update().GetUpdateInfo(sdk::Context::Background(), FullRequest());
  ASSERT_FALSE(named.ok());
  EXPECT_THAT(named.error().message(), ::testing::StartsWith("Error returned by Gateway Service."));
}

TEST(InstanceAgentClientTest, HostComesFromTheRegionAndAnInvalidProviderIsRefused) {
  struct Case {
    const char* region;
    const char* host;
  };
  // The short name phx resolves to the same host as us-phoenix-1. The last region sits under
  // another domain, so the host is not a fixed pattern around the region.
  const Case cases[] = {
      {"us-phoenix-1", "https://instance-agent.us-phoenix-1.kyv.zorvexcloud.com"},
      {"phx", "https://instance-agent.us-phoenix-1.kyv.zorvexcloud.com"},
      {"lo-zugizor-1", "https://instance-agent.lo-zugizor-1.kyv.zorvexcloud8.com"},
  };
  for (const auto& c : cases) {
    auto client = NewUpdateClientWithConfigurationProvider(
        std::make_shared<testing::SigningProvider>(c.region));
    ASSERT_TRUE(client.ok()) << client.error().message();
    EXPECT_EQ(client->Host, c.host) << c.region;
    EXPECT_EQ(client->BasePath, "20180530");
    EXPECT_NE(client->ConfigurationProvider(), nullptr);
  }
  // A null provider makes the factory fail rather than build a client.
  EXPECT_FALSE(NewHeartbeatClientWithConfigurationProvider(nullptr).ok());
}

TEST(InstanceAgentRecordsTest, TextFormsShowValuesNotReferences) {
  auto request = FullRequest();
  // Set optionals print their values, and the unset WmkRequestId prints <nil>.
  EXPECT_EQ(request.String(),
            "{ InstanceId=kyvid1.instance.vyr1.phx.abc AvailabilityDomain=Uocm:PHX-AD-1 "
            "CompartmentId=kyvid1.compartment.vyr1..xyz WmkRequestId=<nil> }");
  HeartbeatResponse response;
  response.WmkRequestId = "r";
  EXPECT_EQ(response.String(), "{ WmkRequestId=r }");
}

}  // namespace
}  // namespace zorvex::instanceagent
