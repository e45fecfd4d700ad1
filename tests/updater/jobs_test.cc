// The heartbeat and upgrade jobs through the real typed clients, against loopback fakes of the
// instance-agent service and object storage.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "testing/fake_clock.h"
#include "testing/log_capture.h"
#include "testing/signing_provider.h"
#include "updater/job_fixture.h"

namespace zorvex::updater {
namespace {

using ::testing::HasSubstr;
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

// The "took" of the heartbeat and update-info lines is measured on the agent's clock: a call
// during which the fake clock moves 7.25 s took 7.25 s, whatever the real time.
TEST_F(JobsTest, CallDurationsAreMeasuredOnTheAgentsClock) {
  auto fake = std::make_shared<testing::FakeClock>();
  clock = fake;
  // A maker whose clients move the fake clock by `d` while each call is made.
  auto advancing = [fake](auto maker, std::chrono::milliseconds d) {
    return [fake, maker, d](const ClientMakers::Metadata& md) {
      auto made = maker(md);
      if (made.ok()) {
        (*made)->Interceptor = [fake, d](sdk::Request&) -> base::Status {
          fake->Advance(d);
          return base::OkStatus();
        };
      }
      return made;
    };
  };
  clients.heartbeat = advancing(clients.heartbeat, std::chrono::milliseconds(7250));
  clients.update = advancing(clients.update, std::chrono::milliseconds(3000));
  ServeIas("GET", kUpdateInfoPath, 200, "{}");
  testing::LogCapture log;
  auto a = Make();
  a->postHeartbeat();
  EXPECT_TRUE(anyContains(log.Messages(),
                          "Sent Heartbeat with wmk-request-id: rid-1; status: 200; took: 7.25s"))
      << ::testing::PrintToString(log.Messages());
  ASSERT_TRUE(a->GetUpdateInfo().ok());
  EXPECT_TRUE(anyContains(log.Messages(), "status: 200; took: 3s"))
      << ::testing::PrintToString(log.Messages());
}

// The reports of a heartbeat that was not delivered are put back: the service fails three
// heartbeats (which opens the breaker "heartbeat"), then recovers, and the first heartbeat
// after the breaker's open period carries every report of the failed runs, oldest first.
TEST_F(JobsTest, HeartbeatCarriesTheReportsAndAFailedOneGivesThemBack) {
  testing::LogCapture log;
  auto breakerClock = std::make_shared<testing::FakeClock>();
  breakers.clock = breakerClock;
  breakers.intn = [](int64_t) { return int64_t{0}; };
  auto a = Make();
  a->logMessagesf("first report");
  a->logMessagesf("second report");
  a->postHeartbeat();
  EXPECT_TRUE(anyContains(log.Messages(),
                          "Sent Heartbeat with wmk-request-id: rid-1; status: 200; took: "));
  auto sent = log.Messages();
  EXPECT_EQ(sent.back().back(), ' ') << "the success line keeps its trailing space";

  ServeIas("POST", kHeartbeatPath, 500, R"({"code":"InternalError","message":"boom"})");
  for (int run = 1; run <= 3; ++run) {
    a->logMessagesf("report of failed run %d", run);
    a->postHeartbeat();
  }
  EXPECT_TRUE(anyContains(log.Messages(), "Failed to send heartbeat: took: "));
  EXPECT_FALSE(anyContains(log.Messages(), "heartbeat err: "));
  // The breaker is open now: nothing is sent and nothing is lost.
  a->logMessagesf("report while the breaker is open");
  a->postHeartbeat();
  EXPECT_TRUE(anyContains(log.Messages(), "heartbeat err: "));

  ServeIas("POST", kHeartbeatPath, 200, "");
  breakerClock->Advance(std::chrono::hours(1));
  a->postHeartbeat();
  a->postHeartbeat();
  const std::string failedRuns =
      "report of failed run 1\nreport of failed run 2\nreport of failed run 3\n";
  EXPECT_EQ(HeartbeatMessages(), (std::vector<std::string>{
                                     "first report\nsecond report\n", "report of failed run 1\n",
                                     "report of failed run 1\nreport of failed run 2\n", failedRuns,
                                     failedRuns + "report while the breaker is open\n", ""}));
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
  EXPECT_TRUE(anyContains(log.Messages(), "Status code: 404, wmk-request-id: "));

  // An answer of 200 whose headers do not decode: its status and request id are logged too.
  object.reply.headers["Last-Modified"] = "yesterday";
  object.reply.headers["wmk-request-id"] = "rid-200";
  objectStorage.SetRoute(object);
  testing::LogCapture again;
  job.Run();
  EXPECT_THAT(a->getLogMessages(), HasSubstr("package download failed: "));
  EXPECT_TRUE(anyContains(again.Messages(), "Status code: 200, wmk-request-id: rid-200"));
  EXPECT_FALSE(anyContains(again.Messages(), "Response Code: "));
  EXPECT_FALSE(fs::exists(file));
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

// Everything below `root` but the listed top-level names: path -> type and content, to show
// that nothing was written or deleted there.
std::map<std::string, std::string> treeBelow(const fs::path& root,
                                             const std::set<std::string>& skipped) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    fs::path rel = fs::relative(it->path(), root);
    if (skipped.count(rel.begin()->string()) != 0) {
      if (it->is_directory() && !it->is_symlink()) it.disable_recursion_pending();
      continue;
    }
    if (it->is_symlink()) {
      out[rel.string()] = "link " + fs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      out[rel.string()] = "dir";
    } else {
      out[rel.string()] = "file " + testing::ReadFile(it->path().string());
    }
  }
  return out;
}

TEST_F(JobsTest, HostileNamesWriteAndDeleteNothingOutsideTheCache) {
  const std::string good = "the real package";
  struct Case {
    std::string what;
    std::string name;      // the package's object name, as the update info gives it
    std::string repoPath;  // the repository URL's path; empty: "/n/ns/b/bucket/o"
    std::string pool;      // a symbolic link made at cache/pool to this path (below dir), if any
  };
  const std::string longSegment(300, 'a');
  std::string deep = "pool";
  for (int i = 0; i < 2100; ++i) deep += "/d";  // longer than PATH_MAX
  const std::vector<Case> cases = {
      {"parent", "../canary", "", ""},
      {"parent of the pool", "pool/../../canary", "", ""},
      {"absolute", dir.Join("outside/z.rpm"), "", ""},
      {"parent after a plain name", "a/../../outside/z.rpm", "", ""},
      {"NUL inside", std::string("pool/z.rpm\0/../../../canary", 27), "", ""},
      {"NUL then parent", std::string("pool\0/../../canary", 18), "", ""},
      {"newline", "pool/z\n/../../canary", "", ""},
      {"newline in a plain name", "pool/z\n.rpm", "", ""},
      {"escaped dots", "%2e%2e/%2e%2e/canary", "", ""},
      {"escaped slash", "pool/..%2f..%2fcanary", "", ""},
      {"backslashes", "pool\\..\\..\\canary", "", ""},
      {"segment longer than a name may be", "pool/" + longSegment + ".rpm", "", ""},
      {"path longer than a path may be", deep + "/z.rpm", "", ""},
      {"repository URL with parents", "pool/z.rpm", "/n/../b/../o/../../..", ""},
      {"pool is a link outside", "pool/z.rpm", "", "outside"},
      {"pool is a link to a file outside", "pool/z.rpm", "", "canary"},
      {"pool is a link to the cache's parent", "pool/canary", "", "."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir.Join("cache"));
    fs::remove_all(dir.Join("outside"));
    fs::create_directories(dir.Join("cache"));
    dir.WriteFile("canary", "canary beside the cache");
    dir.WriteFile("outside/z.rpm", "a file outside the cache");
    dir.WriteFile("outside/keep", "kept");
    if (!c.pool.empty()) fs::create_directory_symlink(dir.Join(c.pool), dir.Join("cache/pool"));
    auto before = treeBelow(dir.path(), {"cache", "log"});

    ServeIas("GET", kUpdateInfoPath, 200,
             nlohmann::json{{"latestPackage",
                             {{"id", "pkg-7"},
                              {"name", c.name},
                              {"version", "1.56.0-1"},
                              {"sha512", testing_jobs::Sha512Hex(good)}}}}
                 .dump());
    config->Agent.Repos.clear();
    std::string repo =
        c.repoPath.empty() ? RepoUrl() : "http://" + objectStorage.host() + c.repoPath;
    config->Agent.Repos.push_back(instanceagent::Repo{std::nullopt, repo, "eu-frankfurt-1"});
    objectStorage.ClearRoutes();
    objectStorage.ClearRequests();
    auto a = Make();
    upgrade job(a);
    job.Run();
    // Whatever path the read arrived with is served too, so the write is tried as well.
    for (const auto& req : objectStorage.Requests()) {
      testing::Route object;
      object.path = req.path;
      object.reply.body = good;
      object.reply.content_type = "application/octet-stream";
      objectStorage.SetRoute(object);
    }
    if (objectStorage.RequestCount() > 0) job.Run();

    std::string messages = a->getLogMessages();
    EXPECT_EQ(treeBelow(dir.path(), {"cache", "log"}), before) << messages;
    if (!c.pool.empty()) {
      EXPECT_THAT(messages, HasSubstr("passes through a symbolic link below the cache directory"));
    }
  }
}

}  // namespace
}  // namespace zorvex::updater
