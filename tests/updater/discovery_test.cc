#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>

#include "sdk/core/http.h"
#include "sdk/core/transport_error.h"
#include "testing/log_capture.h"
#include "updater/job_fixture.h"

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
  a->repos["r1"] = {"https://r1.example/n/a/b/c/o"};
  a->repos["us-seattle-1"] = {"https://seattle.example/n/a/b/c/o"};
  EXPECT_EQ(a->getRepo(), "https://r1.example/n/a/b/c/o");

  // An unknown region draws among the regions, then among the region's URLs.
  draws.clear();
  metadata.SetInstance(testing_jobs::InstanceJson("xx-nowhere-1"));
  a = Make();
  a->repos["a"] = {"u1"};
  a->repos["b"] = {"u2", "u3", "u4"};
  pick = 1;
  EXPECT_EQ(a->getRepo(), "u3");
  EXPECT_EQ(draws, (std::vector<int64_t>{2, 3}));
}

// The immediate first upgrade run can overlap the first scheduled one: one run learns
// repositories from its update info while the other draws one (ThreadSanitizer shows a race).
TEST_F(DiscoveryTest, RepositoriesGrowWhileAnOverlappingRunReadsThem) {
  auto a = Make();
  a->repos["eu-frankfurt-1"] = {"u0"};
  std::thread reader([&] {
    for (int i = 0; i < 100; i++) EXPECT_EQ(a->getRepo(), "u0");
  });
  for (int i = 0; i < 100; i++) {
    instanceagent::UpdateInfo info;
    instanceagent::Repo repo;
    repo.Region = "xx-region-" + std::to_string(i);
    repo.Url = "https://repo.example/" + std::to_string(i);
    info.Repos.push_back(repo);
    EXPECT_EQ(a->getNextPkgFromUpdateInfo(&info), std::nullopt);
  }
  reader.join();
  std::lock_guard guard(a->reposMu);
  EXPECT_EQ(a->repos.size(), 101u);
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
  EXPECT_EQ(a->getRepo(), std::nullopt);
  EXPECT_THAT(log.Messages(), Contains("There needs to be atleast one region with a repo"));

  metadata.Stop();
  a = Make();
  a->repos["eu-frankfurt-1"] = {"u1"};
  EXPECT_EQ(a->getRepo(), std::nullopt);
  EXPECT_THAT(log.Messages(), Contains(HasSubstr("Failed to retrieve instance metadata: ")));
}

TEST_F(DiscoveryTest, PackageFromTheRepositoryIndex) {
  ServeIndex("/n/ns/b/bucket/o");
  testing::LogCapture log;
  auto a = Make();
  a->repos["eu-frankfurt-1"] = {RepoUrl() + "/"};  // a trailing slash does not double
  auto pkg = a->getNextPkgFromRepo();
  ASSERT_TRUE(pkg.has_value());
  EXPECT_EQ(pkg->Id, "pkg-1");
  EXPECT_EQ(pkg->Name, "pool/zorvex.rpm");
  EXPECT_EQ(pkg->Version, "1.56.0-1");
  EXPECT_EQ(pkg->Filesize, 42);
  EXPECT_EQ(pkg->Sha512, "abc");
  EXPECT_EQ(a->getLogMessages(), "");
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
  a->repos["eu-frankfurt-1"] = {RepoUrl()};
  auto pkg = a->getNextPkgFromRepo();
  ASSERT_TRUE(pkg.has_value()) << a->getLogMessages();
  EXPECT_EQ(pkg->Version, "1.55.3999-1");
  EXPECT_EQ(pkg->Name, "pool/zorvex-agent-1.55.3999-1.el8.aarch64.rpm");

  // Ten values an entry: 6,600 entries pass the bound of one value per 64 bytes of the cap.
  ServeDocument("/n/ns/b/bucket/o/index", index(6600));
  a = Make();
  a->repos["eu-frankfurt-1"] = {RepoUrl()};
  EXPECT_EQ(a->getNextPkgFromRepo(), std::nullopt);
  EXPECT_THAT(a->getLogMessages(),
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
    a->repos["eu-frankfurt-1"] = {RepoUrl()};
    EXPECT_EQ(a->getNextPkgFromRepo(), std::nullopt);
    std::string messages = a->getLogMessages();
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
  a->repos["eu-frankfurt-1"] = {RepoUrl()};
  repoServer.Stop();
  EXPECT_EQ(a->getNextPkgFromRepo(), std::nullopt);
  EXPECT_THAT(log.Messages(), Contains(HasSubstr("failed with error ")));
  EXPECT_THAT(a->getLogMessages(), HasSubstr("Failed to get config info from repo "));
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
  EXPECT_EQ(a->getNextPkgFromUpdateInfo(&info), std::nullopt);
  EXPECT_EQ(a->repos.size(), 1u);
  auto pkg = a->getNextPkgFromRepo();
  ASSERT_TRUE(pkg.has_value());
  EXPECT_EQ(pkg->Id, "pkg-1");

  info.LatestPackage = instanceagent::PackageSummary{};
  info.LatestPackage->Id = "svc";
  EXPECT_EQ(a->getNextPkgFromUpdateInfo(&info)->Id, "svc");
  EXPECT_EQ(a->getNextPkgFromUpdateInfo(nullptr), std::nullopt);
}

}  // namespace
}  // namespace zorvex::updater
