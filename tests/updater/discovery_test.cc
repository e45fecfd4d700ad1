#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include "agent/common/clients/factory.h"
#include "agent/common/clients/realm_certs.h"
#include "sdk/auth/auth_test_util.h"
#include "sdk/core/http.h"
#include "sdk/core/transport_error.h"
#include "testing/local_http_server.h"
#include "testing/log_capture.h"
#include "updater/job_fixture.h"
#include "updater/service_call.h"

namespace zorvex::updater {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

class DiscoveryTest : public testing_jobs::JobFixture {
 protected:
  // The index of one package for the system key of Make()'s defaults.
  void ServeIndex(const std::string& prefix, const std::string& version = "1.56.0-1") {
    ServeDocument(prefix + "/config",
                  R"({"Zorvex Linux Server 8.9-aarch64":"pkg-1","Other 1-aarch64":"pkg-2"})");
    ServeDocument(prefix + "/index",
                  R"({"pkg-1":{"FileName":"pool/zorvex.rpm","SHA512":"abc","size":42,)"
                  R"("version":")" +
                      version + R"(","extra":[1]},"pkg-2":null} trailing)");
  }
};

TEST_F(DiscoveryTest, RepoOfTheRegionSeattleLooksUpR1) {
  metadata.SetInstance(testing_jobs::InstanceJson("us-seattle-1"));
  auto a = Make();
  a->upgradeJob().discovery().repositories().setRepos("r1", {"https://r1.example/n/a/b/c/o"});
  a->upgradeJob().discovery().repositories().setRepos("us-seattle-1",
                                                      {"https://seattle.example/n/a/b/c/o"});
  EXPECT_EQ(a->upgradeJob().discovery().repositories().getRepo(), "https://r1.example/n/a/b/c/o");

  // An unknown region draws among the regions, then among the region's URLs.
  draws.clear();
  metadata.SetInstance(testing_jobs::InstanceJson("xx-nowhere-1"));
  a = Make();
  a->upgradeJob().discovery().repositories().setRepos("a", {"u1"});
  a->upgradeJob().discovery().repositories().setRepos("b", {"u2", "u3", "u4"});
  pick = 1;
  EXPECT_EQ(a->upgradeJob().discovery().repositories().getRepo(), "u3");
  EXPECT_EQ(draws, (std::vector<int64_t>{2, 3}));
}

// The immediate first upgrade run can overlap the first scheduled one: one run learns
// repositories from its update info while the other draws one (ThreadSanitizer shows a race).
TEST_F(DiscoveryTest, RepositoriesGrowWhileAnOverlappingRunReadsThem) {
  auto a = Make();
  a->upgradeJob().discovery().repositories().setRepos("eu-frankfurt-1", {"u0"});
  std::thread reader([&] {
    for (int i = 0; i < 100; i++)
      EXPECT_EQ(a->upgradeJob().discovery().repositories().getRepo(), "u0");
  });
  for (int i = 0; i < 100; i++) {
    instanceagent::UpdateInfo info;
    instanceagent::Repo repo;
    repo.Region = "xx-region-" + std::to_string(i);
    repo.Url = "https://repo.example/" + std::to_string(i);
    info.Repos.push_back(repo);
    EXPECT_EQ(a->upgradeJob().discovery().getNextPkgFromUpdateInfo(&info), std::nullopt);
  }
  reader.join();
  EXPECT_EQ(a->upgradeJob().discovery().repositories().repos().size(), 101u);
}

// Only an error of the HTTP client itself, with no answer, sends a call to the fallback host.
TEST(TransportLevelErrorTest, OnlyTheHttpClientsOwnErrorWithoutAnAnswer) {
  auto transport = [] {
    sdk::TransportErrorDetail d;
    d.connection_reset = true;
    return base::Error(R"(Post "https://ias.example/x": connection reset by peer)",
                       base::ErrorKind::kTransport)
        .WithDetail(std::make_shared<sdk::TransportErrorDetail>(d));
  };
  auto response = std::make_shared<sdk::Response>();
  response->status_code = 200;
  struct Case {
    std::string label;
    base::Error err;
    bool want;
  };
  const Case cases[] = {
      {"no answer", transport(), true},
      {"signing failed: the authentication service was unreachable",
       base::Error("failed to renew security token").WithCause(transport()), false},
      {"the body broke off after the answer", sdk::WithResponse(transport(), response), false},
      {"any other error", base::Error("can not create an HTTP transfer handle"), false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.label);
    EXPECT_EQ(isTransportLevelError(tc.err), tc.want);
  }
}

TEST_F(DiscoveryTest, NoRepositoryWithoutTableOrMetadata) {
  testing::LogCapture log;
  auto a = Make();
  EXPECT_EQ(a->upgradeJob().discovery().repositories().getRepo(), std::nullopt);
  EXPECT_THAT(log.Messages(), Contains("There needs to be atleast one region with a repo"));

  metadata.Stop();
  a = Make();
  a->upgradeJob().discovery().repositories().setRepos("eu-frankfurt-1", {"u1"});
  EXPECT_EQ(a->upgradeJob().discovery().repositories().getRepo(), std::nullopt);
  EXPECT_THAT(log.Messages(), Contains(HasSubstr("Failed to retrieve instance metadata: ")));
}

TEST_F(DiscoveryTest, PackageFromTheRepositoryIndex) {
  ServeIndex("/n/ns/b/bucket/o");
  testing::LogCapture log;
  auto a = Make();
  a->upgradeJob().discovery().repositories().setRepos(
      "eu-frankfurt-1", {RepoUrl() + "/"});  // a trailing slash does not double
  auto pkg = a->upgradeJob().discovery().getNextPkgFromRepo();
  ASSERT_TRUE(pkg.has_value());
  EXPECT_EQ(pkg->Id, "pkg-1");
  EXPECT_EQ(pkg->Name, "pool/zorvex.rpm");
  EXPECT_EQ(pkg->Version, "1.56.0-1");
  EXPECT_EQ(pkg->Filesize, 42);
  EXPECT_EQ(pkg->Sha512, "abc");
  EXPECT_EQ(a->messages().getLogMessages(), "");
}

// A large repository's index: 4,000 entries of real shape (about 1 MB, 40,000 values) are read
// whole, and the package is found at its last entry. An index holding more values than its
// bound allows is refused as undecodable.
TEST_F(DiscoveryTest, LargeIndexIsRead) {
  auto index = [](int entries) {
    std::string doc = "{";
    for (int i = 0; i < entries; ++i) {
      if (i > 0) doc += ",\n";
      doc += "\"pkg-" + std::to_string(i) + "\":{\"filename\":\"pool/zorvex-agent-1.55." +
             std::to_string(i) + "-1.el8.aarch64.rpm\",\"sha512\":\"" + std::string(128, 'a') +
             "\",\"size\":61234567,\"version\":\"1.55." + std::to_string(i) + "-1\"}";
    }
    return doc + "}";
  };
  ServeDocument("/n/ns/b/bucket/o/config", R"({"Zorvex Linux Server 8.9-aarch64":"pkg-3999"})");
  ServeDocument("/n/ns/b/bucket/o/index", index(4000));
  auto a = Make();
  a->upgradeJob().discovery().repositories().setRepos("eu-frankfurt-1", {RepoUrl()});
  auto pkg = a->upgradeJob().discovery().getNextPkgFromRepo();
  ASSERT_TRUE(pkg.has_value()) << a->messages().getLogMessages();
  EXPECT_EQ(pkg->Version, "1.55.3999-1");
  EXPECT_EQ(pkg->Name, "pool/zorvex-agent-1.55.3999-1.el8.aarch64.rpm");

  // Ten values an entry: 6,600 entries pass the bound of one value per 64 bytes of the cap.
  ServeDocument("/n/ns/b/bucket/o/index", index(6600));
  a = Make();
  a->upgradeJob().discovery().repositories().setRepos("eu-frankfurt-1", {RepoUrl()});
  EXPECT_EQ(a->upgradeJob().discovery().getNextPkgFromRepo(), std::nullopt);
  EXPECT_THAT(a->messages().getLogMessages(),
              HasSubstr("Failed to get index info from repo invalid JSON: JSON document of more "
                        "than 65536 values. Skipping upgrade..."));
}

// Documents that give no package: silently, or with the report of the document that failed.
TEST_F(DiscoveryTest, DocumentsWithoutAPackage) {
  const std::string errorAnswer = R"({"code":"ObjectNotFound","message":"gone"})";
  const std::string goodIndex = R"({"pkg-1":{"filename":"p/z.rpm","version":"1.56.0"}})";
  const std::string goodConfig = R"({"Zorvex Linux Server 8.9-aarch64":"pkg-1"})";
  struct Case {
    std::string name, config, index;
    int configStatus = 200;
    std::string report;  // empty: no report
  };
  const std::vector<Case> cases = {
      {"config error answer decodes as a map without the key", errorAnswer, goodIndex, 404, ""},
      {"package id missing from the index", R"({"Zorvex Linux Server 8.9-aarch64":"nope"})",
       goodIndex, 200, ""},
      {"null config", "null", goodIndex, 200, ""},
      {"index error answer does not decode", goodConfig, errorAnswer, 200,
       "Failed to get index info from repo "},
      {"config member not a text", R"({"Zorvex Linux Server 8.9-aarch64":7})", goodIndex, 200,
       "Failed to get config info from repo "},
      {"config not an object", "[1]", goodIndex, 200, "Failed to get config info from repo "},
      {"empty config", "", goodIndex, 200,
       "Failed to get config info from repo empty document: no JSON value. Skipping upgrade..."},
      {"broken index", goodConfig, R"({"pkg-1":{"size":"x"}})", 200,
       "Failed to get index info from repo "},
      {"fractional size", goodConfig, R"({"pkg-1":{"size":1.5}})", 200,
       "Failed to get index info from repo "},
      {"index larger than the bound", goodConfig,
       R"({"pkg-1":{"filename":")" + std::string(kMaxIndexDocumentBytes, 'x') + R"("}})", 200,
       "Failed to get index info from repo "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServeDocument("/n/ns/b/bucket/o/config", c.config, c.configStatus);
    ServeDocument("/n/ns/b/bucket/o/index", c.index);
    auto a = Make();
    a->upgradeJob().discovery().repositories().setRepos("eu-frankfurt-1", {RepoUrl()});
    EXPECT_EQ(a->upgradeJob().discovery().getNextPkgFromRepo(), std::nullopt);
    std::string messages = a->messages().getLogMessages();
    if (c.report.empty()) {
      EXPECT_EQ(messages, "");
    } else {
      EXPECT_THAT(messages, HasSubstr(c.report));
      EXPECT_THAT(messages, HasSubstr(". Skipping upgrade...\n"));
    }
  }
}

TEST_F(DiscoveryTest, FetchWithoutAnswerIsLoggedAndReported) {
  testing::LogCapture log;
  auto a = Make();
  a->upgradeJob().discovery().repositories().setRepos("eu-frankfurt-1", {RepoUrl()});
  repoServer.Stop();
  EXPECT_EQ(a->upgradeJob().discovery().getNextPkgFromRepo(), std::nullopt);
  EXPECT_THAT(log.Messages(), Contains(HasSubstr("failed with error ")));
  EXPECT_THAT(a->messages().getLogMessages(), HasSubstr("Failed to get config info from repo "));
}

TEST_F(DiscoveryTest, UpdateInfoRepositoriesAreLearnedBeforeTheIndexIsRead) {
  ServeIndex("/n/learned/b/bucket/o");
  auto a = Make();
  instanceagent::UpdateInfo info;
  instanceagent::Repo repo;
  repo.Region = "eu-frankfurt-1";
  repo.Url = RepoUrl("learned");
  info.Repos.push_back(repo);
  info.Repos.push_back(instanceagent::Repo{});  // without region and URL: left out
  EXPECT_EQ(a->upgradeJob().discovery().getNextPkgFromUpdateInfo(&info), std::nullopt);
  EXPECT_EQ(a->upgradeJob().discovery().repositories().repos().size(), 1u);
  auto pkg = a->upgradeJob().discovery().getNextPkgFromRepo();
  ASSERT_TRUE(pkg.has_value());
  EXPECT_EQ(pkg->Id, "pkg-1");

  info.LatestPackage = instanceagent::PackageSummary{};
  info.LatestPackage->Id = "svc";
  EXPECT_EQ(a->upgradeJob().discovery().getNextPkgFromUpdateInfo(&info)->Id, "svc");
  EXPECT_EQ(a->upgradeJob().discovery().getNextPkgFromUpdateInfo(nullptr), std::nullopt);
}

// The update client is made anew once the realm certificate cache has aged past the hour, and
// with it a fallback host taken earlier is dropped, even though the instance-principal
// provider renews its token (and with it adjusts its authentication client for the realm) more
// often than that. The pieces are the system's own: the client factory, the instance-principal
// provider against a fake authentication service, the realm certificate cache, all on one fake
// clock; only the instance-agent service is a loopback stand-in (regular and fallback hosts).
TEST_F(DiscoveryTest, UpdateClientIsMadeAnewAfterTheHourDespiteTokenRenewals) {
  constexpr char kPath[] = "/20180530/instanceagent/updateinfo/kyvid1.instance.1";
  sdk::auth::testutil::Instance instance;
  instance.auth().set_token_lifetime(std::chrono::minutes(30));

  // The regular host gets no answer through during the first call (a reset for each of the
  // three attempts of the SDK's refreshable call), then answers.
  constexpr int kAttemptsPerCall = 3;
  std::atomic<int> regularConnections{0};
  std::atomic<int> regularAnswers{0};
  testing::RawTCPServer regular([&](int fd) {
    if (regularConnections++ < kAttemptsPerCall) {
      testing::RawTCPServer::ResetAfterRequest(fd);
      return;
    }
    httplib::Request request;
    if (testing::RawTCPServer::ReadRequestHead(fd, &request) &&
        request.target.rfind(kPath, 0) == 0) {
      ++regularAnswers;
    }
    const std::string answer =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
        "Connection: close\r\n\r\n{}";
    (void)::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
    ::close(fd);
  });
  testing::LoopbackHttpServer fallback;
  testing::Route route;
  route.path = kPath;
  route.reply.body = "{}";
  fallback.SetRoute(route);

  clients::RealmCertificates::Options realmOptions;
  realmOptions.metadata.metadata_file = "";
  realmOptions.metadata.metadata_ip = metadata.host();
  realmOptions.clock = instance.Options().clock;
  clients::RealmCertificates realm(realmOptions);

  overrides::ClientEndpointOverridesConfig overridesConfig;
  overridesConfig.MetadataIp = instance.metadata().host();
  overrides::EndpointOverrides endpointOverrides(overridesConfig);
  clients::FactoryOptions factoryOptions;
  factoryOptions.overrides = &endpointOverrides;
  sdk::auth::DispatcherModifier trustAuth = instance.TrustAuthService();
  factoryOptions.appendIMDSCerts = [&realm,
                                    trustAuth](std::shared_ptr<sdk::HTTPRequestDispatcher> d)
      -> base::Result<std::shared_ptr<sdk::HTTPRequestDispatcher>> {
    auto adjusted = realm.AppendIMDSCerts(std::move(d));
    if (!adjusted.ok()) return adjusted;
    return trustAuth(*adjusted);
  };
  factoryOptions.reapplyIMDSCerts = [&realm](std::shared_ptr<sdk::HTTPRequestDispatcher> d) {
    return realm.ReapplyIMDSCerts(std::move(d));
  };
  factoryOptions.auth = instance.Options();
  clients::Factory factory(std::move(factoryOptions));

  this->clients.update = [&](const ClientMakers::Metadata& md)
      -> base::Result<std::shared_ptr<instanceagent::UpdateClient>> {
    auto made = factory.NewUpdateClient(md.get());
    if (!made.ok()) return made.error();
    made->Host = regular.base_url();  // the service's own name does not resolve here
    return std::make_shared<instanceagent::UpdateClient>(std::move(*made));
  };
  this->clients.imdsCacheExpired = [&realm] { return realm.IMDSCacheExpired(); };
  this->clients.setAuthEndpoint = [&factory](const ClientMakers::Metadata& md) {
    factory.SetAuthEndpoint(md.get());
  };
  this->clients.fallbackIasHost = [&](const instancemetadata::InstanceMetadata&) {
    return "http://" + fallback.host();
  };
  testing::LogCapture log;
  auto a = Make();

  // Hourly runs. The first falls back; the next one, within the hour of the client's making,
  // keeps the fallback host although its token was renewed; the runs after that go to the
  // regular host.
  struct Run {
    int regular;
    size_t fallback;
  };
  const std::vector<Run> expected = {{0, 1}, {0, 2}, {1, 2}, {2, 2}};
  for (size_t hour = 0; hour < expected.size(); ++hour) {
    SCOPED_TRACE(base::Sprintf("hour %d", hour));
    if (hour > 0) instance.clock().Advance(std::chrono::hours(1));
    auto info = a->upgradeJob().discovery().GetUpdateInfo();
    ASSERT_TRUE(info.ok()) << info.error().message();
    EXPECT_EQ(regularAnswers.load(), expected[hour].regular);
    EXPECT_EQ(fallback.RequestCount(kPath), expected[hour].fallback);
  }
  EXPECT_EQ(instance.auth().tokens_issued(), 4);  // one per run: the tokens last 30 minutes
  EXPECT_THAT(log.Messages(), Contains(HasSubstr("Falling back to http://" + fallback.host())));
}

}  // namespace
}  // namespace zorvex::updater
