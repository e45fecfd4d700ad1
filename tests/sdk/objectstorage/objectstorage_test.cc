#include "sdk/objectstorage/objectstorage.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "sdk/call/circuit_breaker.h"
#include "sdk/config/region.h"
#include "sdk/records/service_error.h"
#include "sdk/transport/transport.h"
#include "testing/local_http_server.h"
#include "testing/scoped_env.h"
#include "testing/scoped_process_wide.h"
#include "testing/signature_check.h"
#include "testing/signing_provider.h"
#include "testing/test_pki.h"

namespace zorvex::sdk::objectstorage {
namespace {

std::shared_ptr<ConfigurationProvider> Provider(std::string region = "us-phoenix-1") {
  return std::make_shared<testing::SigningProvider>(std::move(region));
}

ObjectStorageClient NewClient() {
  auto client = NewObjectStorageClientWithConfigurationProvider(Provider());
  EXPECT_TRUE(client.ok()) << client.error().message();
  return std::move(client).value();
}

GetObjectRequest Request(std::string object = "agents/1.56.0/zorvex-cloud-agent.rpm") {
  GetObjectRequest r;
  r.NamespaceName = "ns1";
  r.BucketName = "agent-packages";
  r.ObjectName = std::move(object);
  return r;
}

// Object storage on an HTTPS loopback server that checks each request's signature.
class ObjectStorageServiceTest : public ::testing::Test {
 protected:
  ObjectStorageServiceTest() : server_(ca_.IssueServer()) {
    server_.server().Get(R"(/n/([^/]+)/b/([^/]+)/o/(.+))", [this](const httplib::Request& req,
                                                                  httplib::Response& res) {
      {
        std::lock_guard lock(mu_);
        targets_.push_back(req.target);
        names_.push_back(req.matches[3]);
        checks_.push_back(
            testing::CheckRequestSignature(req, testing::SigningProvider::PublicKeyPEM()));
      }
      if (req.matches[2] == "missing") {
        res.status = 404;
        res.set_header("wmk-request-id", "svc-404");
        res.set_content(R"({"code":"BucketNotFound","message":"no"})", "application/json");
        return;
      }
      res.set_header("wmk-request-id", "svc-1");
      res.set_header("wmk-meta-owner", "release-team");
      res.set_header("wmk-meta-build", "1056");
      res.set_header("etag", "etag-1");
      res.set_header("storage-tier", "Standard");
      res.set_header("last-modified", "Tue, 15 Dec 2026 10:00:00 GMT");
      res.set_content(content_, "application/octet-stream");
    });
    server_.Start();
    client_ = NewClient();
    client_.Host = server_.base_url();
    client_.HTTPClient = std::make_shared<HTTPClient>(*DefaultTransport(TLSConfig{ca_.cert_pem()}));
  }

  testing::TestCA ca_;
  testing::LocalHTTPServer server_;
  ObjectStorageClient client_;
  std::string content_ = std::string(3 << 20, 'z') + "end";
  std::mutex mu_;
  std::vector<std::string> targets_;
  std::vector<std::string> names_;  // the object names as the server decoded them
  std::vector<testing::SignatureCheck> checks_;
};

TEST_F(ObjectStorageServiceTest, ObjectNameSlashesTravelAsSeparatorsAndTheBodyStaysOpen) {
  auto response = client_.GetObject(Context::Background(), Request());
  ASSERT_TRUE(response.ok()) << response.error().message();
  ASSERT_EQ(targets_.size(), 1u);
  EXPECT_EQ(targets_[0], "/n/ns1/b/agent-packages/o/agents/1.56.0/zorvex-cloud-agent.rpm");
  EXPECT_TRUE(checks_[0].ok) << checks_[0].why;

  EXPECT_EQ(response->RawResponse->status_code, 200);
  EXPECT_EQ(response->WmkRequestId, "svc-1");
  EXPECT_EQ(response->ETag, "etag-1");
  EXPECT_EQ(response->ContentLength, static_cast<int64_t>(content_.size()));
  EXPECT_EQ(response->StorageTier, GetObjectStorageTierEnum("Standard"));
  EXPECT_TRUE(response->LastModified.has_value());
  EXPECT_EQ(response->WmkMeta,
            (std::map<std::string, std::string>{{"build", "1056"}, {"owner", "release-team"}}));
  EXPECT_FALSE(response->IsNotModified);

  // The answer's body is the open stream: all of the object is still to be read from it.
  ASSERT_NE(response->Content, nullptr);
  auto all = ReadAll(*response->Content);
  ASSERT_TRUE(all.ok()) << all.error().message();
  EXPECT_EQ(all->size(), content_.size());
  EXPECT_EQ(all->substr(all->size() - 3), "end");
  EXPECT_TRUE(response->Content->Close().ok());
}

TEST_F(ObjectStorageServiceTest, ObjectNamesArePlainTextOnTheWire) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"pkg/a b+c.rpm", "pkg/a%20b+c.rpm"},
      {"pkg/100%.rpm", "pkg/100%25.rpm"},
      {"pkg/q?x#y;z.rpm", "pkg/q%3Fx%23y;z.rpm"},
      {"pkg/\"quoted\" caf\xc3\xa9.rpm", "pkg/%22quoted%22%20caf%C3%A9.rpm"},
      {"pkg/./x/../y.rpm", "pkg/./x/../y.rpm"},
  };
  for (const auto& [name, escaped] : cases) {
    SCOPED_TRACE(name);
    auto response = client_.GetObject(Context::Background(), Request(name));
    ASSERT_TRUE(response.ok()) << response.error().message();
    EXPECT_TRUE(response->Content->Close().ok());
    std::lock_guard lock(mu_);
    EXPECT_EQ(targets_.back(), "/n/ns1/b/agent-packages/o/" + escaped);
    EXPECT_EQ(names_.back(), name);
    EXPECT_TRUE(checks_.back().ok) << checks_.back().why;
  }
}

TEST_F(ObjectStorageServiceTest, AMissingBucketIsAServiceErrorOfGetObject) {
  auto request = Request();
  request.BucketName = "missing";
  auto response = client_.GetObject(Context::Background(), request);
  ASSERT_FALSE(response.ok());
  const auto* failure = IsServiceError(response.error());
  ASSERT_NE(failure, nullptr) << response.error().message();
  EXPECT_EQ(failure->GetHTTPStatusCode(), 404);
  EXPECT_EQ(failure->GetCode(), "BucketNotFound");
  EXPECT_EQ(failure->GetWmkRequestID(), "svc-404");
  EXPECT_EQ(failure->GetTargetService(), "ObjectStorage");
  EXPECT_EQ(failure->GetOperationName(), "GetObject");
  EXPECT_EQ(targets_.size(), 1u);  // 404 is not retried by the default policy
  // The answer travels inside the error.
  auto answered = ResponseOf(response.error());
  ASSERT_NE(answered, nullptr);
  EXPECT_EQ(answered->status_code, 404);
  EXPECT_EQ(answered->header.Get("wmk-request-id"), "svc-404");
}

// Answers every request with an empty 200 and keeps the URLs it was sent.
class RecordingDispatcher final : public HTTPRequestDispatcher {
 public:
  base::Result<std::shared_ptr<Response>> Do(sdk::Request& request) override {
    std::lock_guard lock(mu_);
    urls.push_back(request.url);
    streamed.push_back(request.stream_body);
    auto r = std::make_shared<Response>();
    r->status_code = 200;
    r->body = MakeStringBody("");
    return r;
  }
  std::mutex mu_;
  std::vector<URL> urls;
  std::vector<bool> streamed;
};

TEST(ObjectStorageClientTest, PlaceholdersAreFilledForTheCallOnlyAndRequestsNeedABucket) {
  auto client = NewClient();
  EXPECT_EQ(client.Host, "https://objectstorage.us-phoenix-1.zorvexcloud.com");
  EXPECT_TRUE(client.RequiredParamsInEndpoint().empty());

  client.Configuration.RealmSpecificServiceEndpointTemplateEnabled = true;
  client.SetRegion("phx");
  EXPECT_EQ(client.Host,
            "https://{namespaceName+Dot}objectstorage.us-phoenix-1.kyv.zorvexcloud.com");
  ASSERT_EQ(client.RequiredParamsInEndpoint().count("namespaceName"), 1u);
  EXPECT_TRUE(client.RequiredParamsInEndpoint().at("namespaceName")[0].EndsWithDot);

  // A placeholder nobody fills is dropped for the call, braces included.
  client.Host += "{leftover}";
  const std::string host = client.Host;
  auto dispatcher = std::make_shared<RecordingDispatcher>();
  client.HTTPClient = dispatcher;
  auto response = client.GetObject(Context::Background(), Request("a/b"));
  ASSERT_TRUE(response.ok()) << response.error().message();
  ASSERT_EQ(dispatcher->urls.size(), 1u);
  EXPECT_EQ(dispatcher->urls[0].host, "ns1.objectstorage.us-phoenix-1.kyv.zorvexcloud.com");
  EXPECT_EQ(dispatcher->urls[0].path, "/n/ns1/b/agent-packages/o/a/b");
  // The object's body is streamed: bounded by its stalls, not by the overall limit.
  EXPECT_TRUE(dispatcher->streamed[0]);
  EXPECT_EQ(client.Host, host);

  auto no_bucket = Request();
  no_bucket.BucketName.reset();
  EXPECT_FALSE(client.GetObject(Context::Background(), no_bucket).ok());
  EXPECT_EQ(dispatcher->urls.size(), 1u);
}

// A host from an object-storage prefix override keeps "${namespace}" for the call to fill: the
// request reaches "<namespace>.<rest>" (a *.localhost name, which libcurl sends to loopback),
// and the client's own host keeps the placeholder for the next namespace.
TEST(ObjectStorageClientTest, TheNamespaceOfAnOverrideHostIsFilledPerCall) {
  testing::LocalHTTPServer server;
  std::mutex mu;
  std::vector<std::string> hosts;
  server.server().Get(R"(/n/([^/]+)/b/([^/]+)/o/(.+))",
                      [&](const httplib::Request& req, httplib::Response& res) {
                        std::lock_guard lock(mu);
                        hosts.push_back(req.get_header_value("Host"));
                        res.set_content("pkg", "application/octet-stream");
                      });
  server.Start();
  auto client = NewClient();
  client.Host = "http://${namespace}.objectstorage.localhost:" + std::to_string(server.port());
  const std::string host = client.Host;
  for (const std::string ns : {"ns1", "other-ns"}) {
    auto request = Request("pool/z.rpm");
    request.NamespaceName = ns;
    auto response = client.GetObject(Context::Background(), request);
    ASSERT_TRUE(response.ok()) << response.error().message();
    auto body = ReadAll(*response->Content);
    (void)response->Content->Close();
    ASSERT_TRUE(body.ok());
    EXPECT_EQ(*body, "pkg");
    EXPECT_EQ(client.Host, host);
  }
  std::lock_guard lock(mu);
  EXPECT_EQ(hosts, (std::vector<std::string>{
                       "ns1.objectstorage.localhost:" + std::to_string(server.port()),
                       "other-ns.objectstorage.localhost:" + std::to_string(server.port())}));
}

std::string BreakerName(const ObjectStorageClient& client) {
  const auto* breaker =
      dynamic_cast<const KyvCircuitBreaker*>(client.Configuration.CircuitBreaker.get());
  return breaker == nullptr ? "<none>" : breaker->Setting().name;
}

TEST(ObjectStorageClientTest, TheApplicationsBreakerSettingReplacesTheServiceDefault) {
  const std::string service_default = BreakerName(NewClient());
  {
    testing::ScopedProcessWide<GlobalCircuitBreakerSettings> settings(
        ProcessCircuitBreakerSettings(), std::make_shared<GlobalCircuitBreakerSettings>());
    SetGlobalCircuitBreakerSetting(
        NewCircuitBreakerSettingWithOptions({WithName("ApplicationBreaker")}));
    EXPECT_EQ(BreakerName(NewClient()), "ApplicationBreaker");
  }
  // The process-wide setting itself was never touched.
  EXPECT_EQ(BreakerName(NewClient()), service_default);
}

TEST(ObjectStorageClientTest, EnumerationsAreKnownRegardlessOfCase) {
  EXPECT_EQ(GetObjectStorageTierEnum::MappingLowerCase("infrequentaccess"),
            GetObjectStorageTierEnum("InfrequentAccess"));
  EXPECT_EQ(GetObjectArchivalStateEnum::MappingLowerCase("RESTORING"),
            GetObjectArchivalStateEnum("Restoring"));
  EXPECT_FALSE(GetObjectArchivalStateEnum::Mapping("restored").has_value());
}

TEST(ObjectStorageClientTest, ConstructionNeedsAValidProviderAndAHost) {
  EXPECT_FALSE(NewObjectStorageClientWithConfigurationProvider(nullptr).ok());
  // A dotted region without a usable template still gets the service's own name.
  auto dotted = NewObjectStorageClientWithConfigurationProvider(Provider("xx.example.test"));
  ASSERT_TRUE(dotted.ok()) << dotted.error().message();
  EXPECT_EQ(dotted->Host, "https://objectstorage.xx.example.test");
  EXPECT_NE(dotted->Configuration.CircuitBreaker, nullptr);
}

}  // namespace
}  // namespace zorvex::sdk::objectstorage
