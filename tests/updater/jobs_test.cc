// The heartbeat and upgrade jobs through the real typed clients, against loopback fakes of the
// instance-agent service and object storage.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "base/strings.h"
#include "testing/fake_clock.h"
#include "testing/local_http_server.h"
#include "testing/log_capture.h"
#include "testing/signing_provider.h"
#include "updater/job_fixture.h"

namespace zorvex::updater {
namespace {

using ::testing::HasSubstr;
namespace fs = std::filesystem;

constexpr char kHeartbeatPath[] = "/20180530/instanceagent/heartbeat";
constexpr char kUpdateInfoPath[] = "/20180530/instanceagent/updateinfo/kyvid1.instance.1";

std::vector<std::string> Matching(const std::vector<std::string>& lines, const std::string& part) {
  std::vector<std::string> out;
  for (const auto& l : lines) {
    if (l.find(part) != std::string::npos) out.push_back(l);
  }
  return out;
}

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
    clients.objectStorage = ObjectStorageAt([this] { return objectStorage.host(); });
    clients.imdsCacheExpired = [this] { return expired.load(); };
    clients.fallbackIasHost = [this](const instancemetadata::InstanceMetadata&) {
      return fallbackHost;
    };
  }

  // Makes object storage clients that talk to the loopback server at host().
  static decltype(ClientMakers::objectStorage) ObjectStorageAt(std::function<std::string()> host) {
    return [host = std::move(host)](const ClientMakers::Metadata&)
               -> base::Result<std::shared_ptr<sdk::objectstorage::ObjectStorageClient>> {
      auto c = sdk::objectstorage::NewObjectStorageClientWithConfigurationProvider(
          std::make_shared<testing::SigningProvider>());
      if (!c.ok()) return c.error();
      c->Host = "http://" + host();
      return std::make_shared<sdk::objectstorage::ObjectStorageClient>(std::move(*c));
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
  a->heartbeatJob().postHeartbeat();
  EXPECT_TRUE(anyContains(log.Messages(),
                          "Sent Heartbeat with wmk-request-id: rid-1; status: 200; took: 7.25s"))
      << ::testing::PrintToString(log.Messages());
  ASSERT_TRUE(a->upgradeJob().discovery().GetUpdateInfo().ok());
  EXPECT_TRUE(anyContains(log.Messages(), "status: 200; took: 3s"))
      << ::testing::PrintToString(log.Messages());
}

// The reports of a heartbeat the service could not judge (500) are put back, once: the service
// fails three heartbeats (which opens the breaker "heartbeat"), then recovers. Each report
// travels with two heartbeats at most; the first heartbeat after the breaker's open period
// carries what the last failed run put back and what came while the breaker was open.
TEST_F(JobsTest, HeartbeatCarriesTheReportsAndAnUnjudgedOneGivesThemBackOnce) {
  testing::LogCapture log;
  auto breakerClock = std::make_shared<testing::FakeClock>();
  breakers.clock = breakerClock;
  breakers.intn = [](int64_t) { return int64_t{0}; };
  auto a = Make();
  a->messages().logMessagesf("first report");
  a->messages().logMessagesf("second report");
  a->heartbeatJob().postHeartbeat();
  EXPECT_TRUE(anyContains(log.Messages(),
                          "Sent Heartbeat with wmk-request-id: rid-1; status: 200; took: "));
  auto sent = log.Messages();
  EXPECT_EQ(sent.back().back(), ' ') << "the success line keeps its trailing space";

  ServeIas("POST", kHeartbeatPath, 500, R"({"code":"InternalError","message":"boom"})");
  for (int run = 1; run <= 3; ++run) {
    a->messages().logMessagesf("report of failed run %d", run);
    a->heartbeatJob().postHeartbeat();
  }
  EXPECT_TRUE(anyContains(log.Messages(), "Failed to send heartbeat: took: "));
  EXPECT_FALSE(anyContains(log.Messages(), "heartbeat err: "));
  EXPECT_TRUE(log.Contains(
      "Dropped 23 bytes of reported messages: already put back once, they failed to go out with "
      "a second heartbeat"));
  // The breaker is open now: nothing is sent and nothing is lost.
  a->messages().logMessagesf("report while the breaker is open");
  a->heartbeatJob().postHeartbeat();
  EXPECT_TRUE(anyContains(log.Messages(), "heartbeat err: "));

  ServeIas("POST", kHeartbeatPath, 200, "");
  breakerClock->Advance(std::chrono::hours(1));
  a->heartbeatJob().postHeartbeat();
  a->heartbeatJob().postHeartbeat();
  EXPECT_EQ(
      HeartbeatMessages(),
      (std::vector<std::string>{"first report\nsecond report\n", "report of failed run 1\n",
                                "report of failed run 1\nreport of failed run 2\n",
                                "report of failed run 2\nreport of failed run 3\n",
                                "report of failed run 3\nreport while the breaker is open\n", ""}));
  auto body = nlohmann::json::parse(ias.Requests().back().body);
  EXPECT_FALSE(body.contains("instanceState"));
  EXPECT_EQ(body["agentPackageId"], "");
  EXPECT_EQ(body["osVersion"], "8.9-aarch64");
  EXPECT_THAT(ias.Requests().back().Header("User-Agent"), HasSubstr(" api/heartbeat"));
}

// A service that refuses every heartbeat carrying a marker text (an offered package id it does
// not take back in a message): the refused heartbeat's messages are dropped, with one line
// saying how many bytes and why, so the next heartbeat is accepted and the breaker never opens.
TEST_F(JobsTest, AHeartbeatRefusedForItsContentDropsItsMessagesAndTheNextIsAccepted) {
  testing::Route heartbeats;
  heartbeats.method = "POST";
  heartbeats.path = kHeartbeatPath;
  heartbeats.refused_body_texts = {"pkg-unwelcome"};
  heartbeats.refusal = testing::HttpReply{
      400, R"({"code":"InvalidParameter","message":"bad package id"})", "application/json"};
  ias.SetRoute(heartbeats);
  testing::LogCapture log;
  auto a = Make();
  for (int run = 1; run <= 5; ++run) {
    if (run == 1)
      a->messages().logMessagesf("Try to upgrade the agent using package id pkg-unwelcome");
    a->messages().logMessagesf("report of run %d", run);
    a->heartbeatJob().postHeartbeat();
  }
  EXPECT_EQ(
      HeartbeatMessages(),
      (std::vector<std::string>{
          "Try to upgrade the agent using package id pkg-unwelcome\nreport of run 1\n",
          "report of run 2\n", "report of run 3\n", "report of run 4\n", "report of run 5\n"}));
  EXPECT_EQ(Matching(log.Messages(), "Dropped ").size(), 1u);
  EXPECT_TRUE(log.Contains(
      "Dropped 72 bytes of reported messages: the service answered the heartbeat with status "
      "400"));
  EXPECT_EQ(Matching(log.Messages(), "Sent Heartbeat with").size(), 4u);
  EXPECT_FALSE(anyContains(log.Messages(), "heartbeat err: "));
}

// Which failed heartbeats give their messages back: those the service cannot have judged for
// their content (no answer, 5xx, 429, 408, 401); any other answer drops them.
TEST_F(JobsTest, OnlyAHeartbeatTheServiceCouldNotJudgeGivesItsMessagesBack) {
  struct Case {
    int status;  // the answer to the first heartbeat; 0: no answer at all
    bool kept;
  };
  const Case cases[] = {{0, true},    {500, true},  {503, true},  {429, true},
                        {408, true},  {401, true},  {400, false}, {404, false},
                        {409, false}, {413, false}, {302, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    testing::LoopbackHttpServer gone;
    gone.Stop();
    regularIasHost = "http://" + (c.status == 0 ? gone.host() : ias.host());
    ServeIas("POST", kHeartbeatPath, c.status == 0 ? 200 : c.status,
             R"({"code":"Failure","message":"no"})");
    ias.ClearRequests();
    auto a = Make();
    a->messages().logMessagesf("the report");
    a->heartbeatJob().postHeartbeat();
    regularIasHost = "http://" + ias.host();
    expired = true;  // the next heartbeat's client is made anew, on the answering host
    ServeIas("POST", kHeartbeatPath, 200, "");
    a->heartbeatJob().postHeartbeat();
    EXPECT_EQ(HeartbeatMessages().back(), c.kept ? "the report\n" : "");
  }
}

TEST_F(JobsTest, OpenBreakerSendsNothingAndKeepsTheMessages) {
  testing::LogCapture log;
  ServeIas("POST", kHeartbeatPath, 500, R"({"code":"InternalError","message":"boom"})");
  ServeIas("GET", kUpdateInfoPath, 500, R"({"code":"InternalError","message":"boom"})");
  auto a = Make();
  for (int i = 0; i < 3; ++i) {
    a->heartbeatJob().postHeartbeat();
    EXPECT_FALSE(a->upgradeJob().discovery().GetUpdateInfo().ok());
  }
  size_t before = ias.RequestCount();
  a->messages().logMessagesf("waits for a later heartbeat");
  a->heartbeatJob().postHeartbeat();
  EXPECT_FALSE(a->upgradeJob().discovery().GetUpdateInfo().ok());
  EXPECT_EQ(ias.RequestCount(), before);
  EXPECT_TRUE(anyContains(log.Messages(), "heartbeat err: "));
  EXPECT_TRUE(anyContains(log.Messages(), "update info err: "));
  EXPECT_EQ(a->messages().getLogMessages(), "waits for a later heartbeat\n");
}

TEST_F(JobsTest, FallbackHostStaysOnTheCachedClientUntilItIsReplaced) {
  testing::LoopbackHttpServer gone;
  regularIasHost = "http://" + gone.host();
  gone.Stop();
  fallbackHost = "http://" + ias.host();
  ServeIas("GET", kUpdateInfoPath, 200, R"({"repos":[{"region":"x","url":"u"}]})");
  testing::LogCapture log;
  auto a = Make();

  ASSERT_TRUE(a->upgradeJob().discovery().GetUpdateInfo().ok());
  a->heartbeatJob().postHeartbeat();
  auto fallbacks = [&] {
    int n = 0;
    for (const auto& m : log.Messages()) n += m.find("Falling back to " + fallbackHost) == 0;
    return n;
  };
  EXPECT_EQ(fallbacks(), 2);
  EXPECT_EQ(made.load(), 2);

  // Later calls go straight to the fallback host.
  ASSERT_TRUE(a->upgradeJob().discovery().GetUpdateInfo().ok());
  a->heartbeatJob().postHeartbeat();
  EXPECT_EQ(fallbacks(), 2);
  EXPECT_EQ(ias.RequestCount(), 4u);

  // A client made anew starts from the regular host again.
  expired = true;
  ASSERT_TRUE(a->upgradeJob().discovery().GetUpdateInfo().ok());
  EXPECT_EQ(fallbacks(), 3);
  EXPECT_EQ(made.load(), 3);

  // A service's error answer never falls back.
  regularIasHost = "http://" + ias.host();
  expired = true;
  ServeIas("GET", kUpdateInfoPath, 404, R"({"code":"NotFound","message":"no"})");
  EXPECT_FALSE(a->upgradeJob().discovery().GetUpdateInfo().ok());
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
  upgrade& job = a->upgradeJob();

  job.Run();
  std::string file = dir.Join("cache/pool/z.rpm");
  EXPECT_THAT(a->messages().getLogMessages(), HasSubstr("sha512 hash does not match"));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(fs::exists(stale)) << "the pool directory was emptied";

  // The same offer is fetched again once a day has passed.
  object.reply.body = good;
  objectStorage.SetRoute(object);
  wall->Advance(std::chrono::hours(24));
  job.Run();
  EXPECT_EQ(a->messages().getLogMessages(),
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
  EXPECT_THAT(a->messages().getLogMessages(), HasSubstr("package download failed: "));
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
  EXPECT_THAT(a->messages().getLogMessages(), HasSubstr("package download failed: "));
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
  upgrade& job = a->upgradeJob();
  a->stopContext().Cancel();  // what Stop does besides raising the stopping signal
  job.Run();
  EXPECT_THAT(a->messages().getLogMessages(),
              HasSubstr("package download failed: context canceled"));
  EXPECT_EQ(objectStorage.RequestCount(object.path), 0u);
  EXPECT_FALSE(fs::exists(dir.Join("cache/pool/z.rpm")));
}

// Object storage speaking just enough HTTP for resumed downloads: the object with its ETag,
// "Range: bytes=K-" answered with 206 and Content-Range, "If-Match" with 412 when the ETag
// differs, a body cut after some bytes, and a mode that ignores ranges (200, the whole object).
class RangeObjectServer {
 public:
  struct Seen {
    std::string range;
    std::string ifMatch;
    int status = 0;
  };
  RangeObjectServer() : server_([this](int fd) { Serve(fd); }) {}

  std::string host() const { return "127.0.0.1:" + std::to_string(server_.port()); }
  void Set(std::string object, std::string etag) {
    std::lock_guard lock(mu_);
    object_ = std::move(object);
    etag_ = std::move(etag);
  }
  void CutAfter(std::optional<size_t> n) {
    std::lock_guard lock(mu_);
    cutAfter_ = n;
  }
  void IgnoreRanges(bool on) {
    std::lock_guard lock(mu_);
    ignoreRanges_ = on;
  }
  std::vector<Seen> TakeSeen() {
    std::lock_guard lock(mu_);
    return std::exchange(seen_, {});
  }

 private:
  void Serve(int fd) {
    httplib::Request head;
    if (testing::RawTCPServer::ReadRequestHead(fd, &head)) {
      std::string answer;
      {
        std::lock_guard lock(mu_);
        Seen seen{head.get_header_value("Range"), head.get_header_value("If-Match")};
        size_t from = 0;
        std::string status = "200 OK";
        std::string extra;
        if (!seen.ifMatch.empty() && seen.ifMatch != etag_) {
          std::string body = R"({"code":"PreconditionFailed","message":"etag"})";
          answer =
              "HTTP/1.1 412 Precondition Failed\r\nContent-Type: application/json\r\n"
              "Connection: close\r\nContent-Length: " +
              std::to_string(body.size()) + "\r\n\r\n" + body;
          seen.status = 412;
        } else {
          if (base::HasPrefix(seen.range, "bytes=") && !ignoreRanges_) {
            from = std::stoul(seen.range.substr(6));
            status = "206 Partial Content";
            extra = "Content-Range: bytes " + std::to_string(from) + "-" +
                    std::to_string(object_.size() - 1) + "/" + std::to_string(object_.size()) +
                    "\r\n";
          }
          std::string body = object_.substr(from);
          answer =
              "HTTP/1.1 " + status +
              "\r\nContent-Type: application/octet-stream\r\nConnection: close\r\nETag: " + etag_ +
              "\r\n" + extra + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
              (cutAfter_ ? body.substr(0, *cutAfter_) : body);
          seen.status = std::stoi(status);
        }
        seen_.push_back(seen);
      }
      size_t sent = 0;
      while (sent < answer.size()) {
        ssize_t n = ::send(fd, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
      }
    }
    ::close(fd);
  }

  std::mutex mu_;
  std::string object_;
  std::string etag_;
  std::optional<size_t> cutAfter_;
  bool ignoreRanges_ = false;
  std::vector<Seen> seen_;
  testing::RawTCPServer server_;
};

// The upgrade job against the range-speaking object server: a cut transfer's partial file is
// continued by the next run.
class ResumeTest : public JobsTest {
 protected:
  ResumeTest() {
    clients.objectStorage = ObjectStorageAt([this] { return objects.host(); });
    config->Agent.Repos.push_back(instanceagent::Repo{std::nullopt, RepoUrl(), "eu-frankfurt-1"});
    Offer(package);
    objects.Set(package, "\"e1\"");
  }

  void Offer(const std::string& content) {
    ServeIas("GET", kUpdateInfoPath, 200,
             R"({"latestPackage":{"id":"pkg-7","name":"pool/z.rpm","version":"1.56.0-1",)"
             R"("sha512":")" +
                 testing_jobs::Sha512Hex(content) + R"("}})");
  }
  // The partial files in the pool directory.
  std::vector<std::string> Partials() {
    std::vector<std::string> out;
    if (!fs::exists(dir.Join("cache/pool"))) return out;
    for (const auto& e : fs::directory_iterator(dir.Join("cache/pool"))) {
      if (base::HasSuffix(e.path().string(), ".partial")) out.push_back(e.path().string());
    }
    return out;
  }
  // One run whose transfer is cut after `n` bytes: a partial file of `n` bytes stays.
  void CutRun(upgrade& job, size_t n) {
    objects.CutAfter(n);
    job.Run();
    objects.CutAfter(std::nullopt);
    ASSERT_EQ(Partials().size(), 1u);
    EXPECT_EQ(fs::file_size(Partials()[0]), n);
    EXPECT_FALSE(fs::exists(file));
    objects.TakeSeen();
  }
  bool Installed() const { return runner->specs().size() == 2; }

  std::string package = [] {
    std::string s;
    for (size_t i = 0; i < 300000; i++) s += static_cast<char>('a' + (i * 7919) % 26);
    return s;
  }();
  std::string file = dir.Join("cache/pool/z.rpm");
  RangeObjectServer objects;
};

TEST_F(ResumeTest, ACutTransferIsContinuedAndInstalled) {
  auto a = Make();
  upgrade& job = a->upgradeJob();
  CutRun(job, 100000);
  EXPECT_THAT(a->messages().getLogMessages(), HasSubstr("package download failed: "));

  job.Run();
  auto seen = objects.TakeSeen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].range, "bytes=100000-");
  EXPECT_EQ(seen[0].ifMatch, "\"e1\"");
  EXPECT_EQ(seen[0].status, 206);
  EXPECT_EQ(testing::ReadFile(file), package);
  EXPECT_TRUE(Installed());
  EXPECT_TRUE(Partials().empty());
  EXPECT_FALSE(fs::exists(dir.Join("cache/.download-mismatch")));
}

// The next run starts over from byte 0 in a fresh file when the object was written again under
// the same offer (412), when the server ignores the range (200), or when the partial file
// belongs to another offer.
TEST_F(ResumeTest, AChangedObjectOrOfferOrAServerWithoutRangesStartsOver) {
  struct Case {
    std::string what;
    std::function<void()> between;
    std::vector<int> statuses;  // of the next run's reads
    bool rangedFirst;
  };
  const std::string newer = package + "v2";
  const std::vector<Case> cases = {
      {"the object was written again", [&] { objects.Set(package, "\"e2\""); }, {412, 200}, true},
      {"ranges ignored", [&] { objects.IgnoreRanges(true); }, {200}, true},
      {"another offer",
       [&] {
         objects.Set(newer, "\"e1\"");
         Offer(newer);
       },
       {200},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir.Join("cache/pool"));
    const size_t started = runner->specs().size();
    objects.Set(package, "\"e1\"");
    objects.IgnoreRanges(false);
    Offer(package);
    auto a = Make();
    upgrade& job = a->upgradeJob();
    CutRun(job, 100000);
    c.between();
    job.Run();
    auto seen = objects.TakeSeen();
    ASSERT_EQ(seen.size(), c.statuses.size());
    for (size_t i = 0; i < seen.size(); i++) EXPECT_EQ(seen[i].status, c.statuses[i]) << i;
    EXPECT_EQ(!seen[0].range.empty(), c.rangedFirst);
    EXPECT_TRUE(seen.back().range.empty() || c.what == "ranges ignored");
    EXPECT_EQ(runner->specs().size(), started + 2) << a->messages().getLogMessages();
    EXPECT_TRUE(Partials().empty());
  }
}

// Bytes of the partial file altered on disk: the whole file's digest does not match, the file
// is removed, and, as the fault may lie here rather than with the offer, the next run fetches
// the package from its start at once.
TEST_F(ResumeTest, AnAlteredPartialFileFailsTheDigestAndTheNextRunStartsOver) {
  auto a = Make();
  upgrade& job = a->upgradeJob();
  CutRun(job, 100000);
  {
    std::fstream f(Partials()[0], std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(5000);
    f.put('#');
  }
  job.Run();
  EXPECT_THAT(a->messages().getLogMessages(), HasSubstr("sha512 hash does not match"));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(Installed());
  EXPECT_EQ(objects.TakeSeen().size(), 1u);

  job.Run();
  auto seen = objects.TakeSeen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].range, "");
  EXPECT_TRUE(Installed());
  EXPECT_EQ(testing::ReadFile(file), package);
}

// A package whose offered digest never matches is fetched once, then not again for a day,
// while a changed offer is fetched at once.
TEST_F(ResumeTest, AMismatchHoldsTheSameOfferBackForADay) {
  Offer("something else");
  auto a = Make();
  upgrade& job = a->upgradeJob();
  job.Run();
  EXPECT_THAT(a->messages().getLogMessages(), HasSubstr("sha512 hash does not match"));
  EXPECT_EQ(objects.TakeSeen().size(), 1u);

  testing::LogCapture log;
  wall->Advance(std::chrono::hours(23));
  job.Run();
  EXPECT_TRUE(objects.TakeSeen().empty());
  EXPECT_TRUE(anyContains(log.Messages(), "Skipping the download of pool/z.rpm"));
  // Each held run reports the mismatch again, with the digest the download had, and the hold.
  EXPECT_EQ(a->messages().getLogMessages(),
            "Try to upgrade the agent from 1.55.4-10 to 1.56.0-1 using package id pkg-7\n"
            "sha512 hash does not match. wants " +
                testing_jobs::Sha512Hex("something else") + ", got " +
                testing_jobs::Sha512Hex(package) +
                "\nSkipping the download of pool/z.rpm: its last download did not match the "
                "offered digest; the same offer is downloaded again in 1h0m0s\n");

  wall->Advance(std::chrono::hours(1));
  job.Run();
  EXPECT_EQ(objects.TakeSeen().size(), 1u) << "a day later";

  Offer(package);
  job.Run();
  EXPECT_EQ(objects.TakeSeen().size(), 1u) << "a changed offer";
  EXPECT_TRUE(Installed());
}

// A partial file given to another user, or opened to everyone, is not continued or handed to
// the package tool: it is removed and the package fetched from its start into a file of the
// updater's own.
TEST_F(ResumeTest, AForeignOrOpenPartialFileIsRemovedAndTheDownloadStartsOver) {
  for (const bool foreign : {true, false}) {
    SCOPED_TRACE(foreign ? "another user's, mode 0777" : "writable by others");
    fs::remove_all(dir.Join("cache/pool"));
    const size_t started = runner->specs().size();
    auto a = Make();
    upgrade& job = a->upgradeJob();
    CutRun(job, 100000);
    const std::string partial = Partials()[0];
    ASSERT_EQ(::chmod(partial.c_str(), foreign ? 0777 : 0666), 0);
    if (foreign) {
      ASSERT_EQ(::chown(partial.c_str(), 65534, 65534), 0);
    }
    job.Run();
    auto seen = objects.TakeSeen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].range, "") << "fetched from its start";
    EXPECT_EQ(runner->specs().size(), started + 2);
    EXPECT_EQ(testing::ReadFile(file), package);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(st.st_mode & S_IWOTH, 0u);
    EXPECT_TRUE(Partials().empty());
  }
}

// Without room for the package and the margin, once the pool clean-up has freed what it frees,
// nothing is written, and the run's report says so.
TEST_F(ResumeTest, NoRoomForThePackageEndsTheRunBeforeAByteIsWritten) {
  freeBytes = 1 << 20;
  dir.WriteFile("cache/pool/keep", "k");
  auto a = Make();
  upgrade& job = a->upgradeJob();
  job.Run();
  const std::string report = a->messages().getLogMessages();  // taking the report empties it
  EXPECT_THAT(report,
              ::testing::StartsWith("Try to upgrade the agent from 1.55.4-10 to 1.56.0-1 using "
                                    "package id pkg-7\npackage download failed: not enough "
                                    "free space in " +
                                    dir.Join("cache")));
  EXPECT_THAT(report, HasSubstr(" for pool/z.rpm: "));
  auto seen = objects.TakeSeen();
  EXPECT_EQ(seen.size(), 1u) << "without an offered size, the answer's length is checked";
  EXPECT_FALSE(fs::exists(dir.Join("cache/pool/keep"))) << "the clean-up ran before the check";
  EXPECT_TRUE(Partials().empty());
  EXPECT_FALSE(fs::exists(file));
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
    upgrade& job = a->upgradeJob();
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

    std::string messages = a->messages().getLogMessages();
    EXPECT_EQ(treeBelow(dir.path(), {"cache", "log"}), before) << messages;
    if (!c.pool.empty()) {
      EXPECT_THAT(messages, HasSubstr("passes through a symbolic link below the cache directory"));
    }
  }
}

}  // namespace
}  // namespace zorvex::updater
