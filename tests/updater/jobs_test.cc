// The heartbeat and upgrade jobs through the real typed clients, against loopback fakes of the
// instance-agent service and object storage.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>

#include "testing/log_capture.h"
#include "testing/signing_provider.h"
#include "updater/job_fixture.h"

namespace zorvex::updater {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
namespace fs = std::filesystem;

constexpr char kHeartbeatPath[] = "/20180530/instanceagent/heartbeat";
constexpr char kUpdateInfoPath[] = "/20180530/instanceagent/updateinfo/kyvid1.instance.1";

bool anyContains(const std::vector<std::string>& lines, const std::string& part) {
  for (const auto& l : lines) {
    if (l.find(part) != std::string::npos) return true;
  }
  return false;
}

class JobsTest : public testing_jobs::JobFixture {
 protected:
  JobsTest() {
    runner = std::make_shared<testing::RecordingRunner>(
        [](const base::CommandSpec& spec) -> base::Result<base::CommandResult> {
          base::CommandResult r;
          r.pid = 4242;
          if (spec.argv.size() > 1 && spec.argv[1] == "-Kv") r.output = "Header V4 RSA Signature";
          return r;
        });
    ServeIas("POST", kHeartbeatPath, 200, "");
    clients.heartbeat = [this](const ClientMakers::Metadata&)
        -> base::Result<std::shared_ptr<instanceagent::HeartbeatClient>> {
      auto c = instanceagent::NewHeartbeatClientWithConfigurationProvider(
          std::make_shared<testing::SigningProvider>());
      if (!c.ok()) return c.error();
      ++made;
      expired = false;  // making a client fills the realm certificate cache again
      c->Host = regularIasHost;
      return std::make_shared<instanceagent::HeartbeatClient>(std::move(*c));
    };
    clients.update = [this](const ClientMakers::Metadata&)
        -> base::Result<std::shared_ptr<instanceagent::UpdateClient>> {
      auto c = instanceagent::NewUpdateClientWithConfigurationProvider(
          std::make_shared<testing::SigningProvider>());
      if (!c.ok()) return c.error();
      ++made;
      expired = false;  // making a client fills the realm certificate cache again
      c->Host = regularIasHost;
      return std::make_shared<instanceagent::UpdateClient>(std::move(*c));
    };
    clients.objectStorage = [this](const ClientMakers::Metadata&)
        -> base::Result<std::shared_ptr<sdk::objectstorage::ObjectStorageClient>> {
      auto c = sdk::objectstorage::NewObjectStorageClientWithConfigurationProvider(
          std::make_shared<testing::SigningProvider>());
      if (!c.ok()) return c.error();
      c->Host = "http://" + objectStorage.host();
      return std::make_shared<sdk::objectstorage::ObjectStorageClient>(std::move(*c));
    };
    clients.imdsCacheExpired = [this] { return expired.load(); };
    clients.fallbackIasHost = [this](const instancemetadata::InstanceMetadata&) {
      return fallbackHost;
    };
  }

  void ServeIas(const std::string& method, const std::string& path, int status,
                const std::string& body) {
    testing::Route r;
    r.method = method;
    r.path = path;
    r.reply.status = status;
    r.reply.body = body;
    r.reply.headers["wmk-request-id"] = "rid-1";
    ias.SetRoute(r);
  }

  std::vector<std::string> HeartbeatMessages() const {
    std::vector<std::string> out;
    for (const auto& req : ias.Requests()) {
      if (req.path == kHeartbeatPath) {
        out.push_back(nlohmann::json::parse(req.body).value("message", "<absent>"));
      }
    }
    return out;
  }

  testing::LoopbackHttpServer ias;
  testing::LoopbackHttpServer objectStorage;
  std::string regularIasHost = "http://" + ias.host();
  std::string fallbackHost;
  std::atomic<bool> expired{false};
  std::atomic<int> made{0};
};

TEST_F(JobsTest, HeartbeatCarriesTheReportsAndAFailedOneDoesNotRepeatThem) {
  testing::LogCapture log;
  auto a = Make();
  a->logMessagesf("first report");
  a->logMessagesf("second report");
  a->postHeartbeat();
  EXPECT_TRUE(anyContains(log.Messages(),
                          "Sent Heartbeat with wmk-request-id: rid-1; status: 200; took: "));
  auto sent = log.Messages();
  EXPECT_EQ(sent.back().back(), ' ') << "the success line keeps its trailing space";

  a->logMessagesf("lost with the failure");
  ServeIas("POST", kHeartbeatPath, 500, R"({"code":"InternalError","message":"boom"})");
  a->postHeartbeat();
  EXPECT_TRUE(anyContains(log.Messages(), "Failed to send heartbeat: took: "));
  EXPECT_FALSE(anyContains(log.Messages(), "heartbeat err: "));

  ServeIas("POST", kHeartbeatPath, 200, "");
  a->postHeartbeat();
  EXPECT_EQ(HeartbeatMessages(), (std::vector<std::string>{"first report\nsecond report\n",
                                                           "lost with the failure\n", ""}));
  auto body = nlohmann::json::parse(ias.Requests().back().body);
  EXPECT_FALSE(body.contains("instanceState"));
  EXPECT_EQ(body["agentPackageId"], "");
  EXPECT_EQ(body["osVersion"], "8.9-aarch64");
  EXPECT_THAT(ias.Requests().back().Header("User-Agent"), HasSubstr(" api/heartbeat"));
}

TEST_F(JobsTest, OpenBreakerSendsNothingAndKeepsTheMessages) {
  testing::LogCapture log;
  ServeIas("POST", kHeartbeatPath, 500, R"({"code":"InternalError","message":"boom"})");
  ServeIas("GET", kUpdateInfoPath, 500, R"({"code":"InternalError","message":"boom"})");
  auto a = Make();
  for (int i = 0; i < 3; ++i) {
    a->postHeartbeat();
    EXPECT_FALSE(a->GetUpdateInfo().ok());
  }
  size_t before = ias.RequestCount();
  a->logMessagesf("waits for a later heartbeat");
  a->postHeartbeat();
  EXPECT_FALSE(a->GetUpdateInfo().ok());
  EXPECT_EQ(ias.RequestCount(), before);
  EXPECT_TRUE(anyContains(log.Messages(), "heartbeat err: "));
  EXPECT_TRUE(anyContains(log.Messages(), "update info err: "));
  EXPECT_EQ(a->getLogMessages(), "waits for a later heartbeat\n");
}

TEST_F(JobsTest, FallbackHostStaysOnTheCachedClientUntilItIsReplaced) {
  testing::LoopbackHttpServer gone;
  regularIasHost = "http://" + gone.host();
  gone.Stop();
  fallbackHost = "http://" + ias.host();
  ServeIas("GET", kUpdateInfoPath, 200, R"({"repos":[{"region":"x","url":"u"}]})");
  testing::LogCapture log;
  auto a = Make();

  ASSERT_TRUE(a->GetUpdateInfo().ok());
  a->postHeartbeat();
  auto fallbacks = [&] {
    int n = 0;
    for (const auto& m : log.Messages()) n += m.find("Falling back to " + fallbackHost) == 0;
    return n;
  };
  EXPECT_EQ(fallbacks(), 2);
  EXPECT_EQ(made.load(), 2);

  // Later calls go straight to the fallback host.
  ASSERT_TRUE(a->GetUpdateInfo().ok());
  a->postHeartbeat();
  EXPECT_EQ(fallbacks(), 2);
  EXPECT_EQ(ias.RequestCount(), 4u);

  // A client made anew starts from the regular host again.
  expired = true;
  ASSERT_TRUE(a->GetUpdateInfo().ok());
  EXPECT_EQ(fallbacks(), 3);
  EXPECT_EQ(made.load(), 3);

  // A service's error answer never falls back.
  regularIasHost = "http://" + ias.host();
  expired = true;
  ServeIas("GET", kUpdateInfoPath, 404, R"({"code":"NotFound","message":"no"})");
  EXPECT_FALSE(a->GetUpdateInfo().ok());
  EXPECT_EQ(fallbacks(), 3);
}

TEST_F(JobsTest, UpgradeDownloadsAgainAfterADigestMismatch) {
  const std::string good = "the real package";
  ServeIas("GET", kUpdateInfoPath, 200,
           R"({"latestPackage":{"id":"pkg-7","name":"pool/z.rpm","version":"1.56.0-1","sha512":")" +
               testing_jobs::Sha512Hex(good) + R"("}})");
  testing::Route object;
  object.path = "/n/ns/b/bucket/o/pool/z.rpm";
  object.reply.body = "damaged";
  object.reply.content_type = "application/octet-stream";
  objectStorage.SetRoute(object);
  std::string stale = dir.WriteFile("cache/pool/old.rpm", "old");
  config->Agent.Repos.push_back(instanceagent::Repo{std::nullopt, RepoUrl(), "eu-frankfurt-1"});
  auto a = Make();
  upgrade job(a);

  job.Run();
  std::string file = dir.Join("cache/pool/z.rpm");
  EXPECT_THAT(a->getLogMessages(), HasSubstr("sha512 hash does not match"));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(fs::exists(stale)) << "the pool directory was emptied";

  object.reply.body = good;
  objectStorage.SetRoute(object);
  job.Run();
  EXPECT_EQ(a->getLogMessages(),
            "Try to upgrade the agent from 1.55.4-10 to 1.56.0-1 using package id pkg-7\n");
  EXPECT_EQ(testing::ReadFile(file), good);
  EXPECT_EQ(objectStorage.RequestCount(object.path), 2u);
  ASSERT_EQ(runner->specs().size(), 2u);
  EXPECT_EQ(runner->specs()[0].argv[1], "-Kv");

  // A missing object: the service's answer is logged and the download reported.
  fs::remove(file);
  objectStorage.RemoveRoute("GET", object.path);
  testing::LogCapture log;
  job.Run();
  EXPECT_THAT(a->getLogMessages(), HasSubstr("package download failed: "));
  EXPECT_TRUE(anyContains(log.Messages(), "Response Code: 404, wmk-request-id: "));
  EXPECT_TRUE(anyContains(log.Messages(),
                          "failed to download file from object storage, namespace ns, bucket "
                          "bucket, objectName pool/z.rpm, err: ["));
}

TEST_F(JobsTest, AStopEndsTheDownloadThroughItsContext) {
  ServeIas("GET", kUpdateInfoPath, 200,
           R"({"latestPackage":{"id":"pkg-7","name":"pool/z.rpm","version":"1.56.0-1","sha512":")" +
               testing_jobs::Sha512Hex("x") + R"("}})");
  testing::Route object;
  object.path = "/n/ns/b/bucket/o/pool/z.rpm";
  object.reply.body = "x";
  objectStorage.SetRoute(object);
  config->Agent.Repos.push_back(instanceagent::Repo{std::nullopt, RepoUrl(), "eu-frankfurt-1"});
  auto a = Make();
  upgrade job(a);
  a->stopContext->Cancel();  // what Stop does besides raising the stopping signal
  job.Run();
  EXPECT_THAT(a->getLogMessages(), HasSubstr("package download failed: context canceled"));
  EXPECT_EQ(objectStorage.RequestCount(object.path), 0u);
  EXPECT_FALSE(fs::exists(dir.Join("cache/pool/z.rpm")));
}

}  // namespace
}  // namespace zorvex::updater
