/*
 * Exercises the instance-metadata clients against a fake metadata server, a fake clock and
 * captured log lines. A client asks version 2 first, with a bearer header, and falls back to
 * version 1. A fetched document is held for sixty seconds by the clock, and when a refetch fails
 * on transport the held document keeps serving. When a metadata file path is given, the file
 * answers each call and the service is not asked. Later tests cover host selection, plugin and
 * agent switches read from agentConfig, and how the identity client joins the restricted-realm CA
 * bundles.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "agent/kyv/instancemetadata/instancemetadata.h"
#include "base/format.h"
#include "base/strings.h"
#include "testing/fake_clock.h"
#include "testing/fake_metadata_server.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace zorvex::instancemetadata {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Version = testing::FakeMetadataServer::Version;
using namespace std::chrono_literals;

// Builds a complete instance document that differs only in its id, so tests can tell which fetch a
// value came from.
std::string InstanceDocument(const std::string& id) {
  return R"({"id":")" + id + R"(","compartmentId":"kyvid1.compartment.a",
    "availabilityDomain":"Abcd:NORTH-AD-1","faultDomain":"FAULT-DOMAIN-2","shape":"VM.Small",
    "region":"nth","canonicalRegionName":"north-1",
    "regionInfo":{"realmKey":"vyr1","realmDomainComponent":"zorvexcloud.test",
                  "regionKey":"NTH","regionIdentifier":"north-1"}})";
}

class MetadataClientTest : public ::testing::Test {
 protected:
  // An empty metadata_file turns file mode off, while leaving it unset defers to the process-wide
  // path, as ProcessWideOptionSelectsFileMode shows.
  ClientOptions Options() {
    ClientOptions options;
    options.metadata_file = "";
    options.metadata_ip = server_.host();
    options.clock = clock_;
    return options;
  }
  // Expected URL for a version and path, in the form the client logs it.
  std::string Url(Version v, const std::string& path) {
    return "http://" + server_.host() + testing::FakeMetadataServer::Prefix(v) + path;
  }

  testing::LogCapture quiet_;  // keeps the client's lines off the test output
  testing::FakeMetadataServer server_;
  // Shared with every client built from Options, so advancing it here moves their expiry checks.
  std::shared_ptr<testing::FakeClock> clock_ = std::make_shared<testing::FakeClock>();
};

TEST_F(MetadataClientTest, VersionTwoNotFoundFallsBackToVersionOne) {
  // Only version 1 is served, so the version 2 request gets 404.
  server_.Serve(Version::kV1, "instance/", {200, InstanceDocument("kyvid1.instance.v1")});
  testing::LogCapture log;
  Client client(Options());

  auto md = client.Get();

  ASSERT_TRUE(md.ok()) << md.error().message();
  EXPECT_EQ(md->ID, "kyvid1.instance.v1");
  EXPECT_THAT(
      log.Messages(),
      ElementsAre("failed to get metadata from " + Url(Version::kV2, "instance/") +
                      " , status 404 Not Found",
                  "fetched metadata from " + Url(Version::kV1, "instance/") + " , status 200 OK"));
  auto requests = server_.http().Requests();
  ASSERT_EQ(requests.size(), 2u);
  // Only the version 2 request carries the bearer header; the fallback request goes without it.
  EXPECT_EQ(requests[0].Header("Authorization"), "Bearer Zorvex");
  EXPECT_FALSE(requests[1].HasHeader("Authorization"));

  // The version 1 document is held for the next minute.
  clock_->Advance(59s);
  // 59 seconds is still inside the hold, so GetId answers from memory and the count stays at 2.
  EXPECT_EQ(client.GetId(), "kyvid1.instance.v1");
  EXPECT_EQ(server_.RequestCount(), 2u);
}

TEST_F(MetadataClientTest, VersionTwoRefusingTheHeaderFallsBackToVersionOne) {
  // Version 2 turns down the request carrying the header. The client asks version 2 only once
  // before going to version 1.
  server_.RefuseAuthorization("instance/");
  server_.Serve(Version::kV1, "instance/", {200, InstanceDocument("kyvid1.instance.v1")});
  Client client(Options());
  EXPECT_EQ(client.GetId(), "kyvid1.instance.v1");
  EXPECT_EQ(server_.RequestCount(Version::kV2, "instance/"), 1u);
}

TEST_F(MetadataClientTest, BothVersionsFailingGivesTheVersionOneError) {
  server_.Serve(Version::kV2, "instance/", {500, "oops"});
  server_.Serve(Version::kV1, "instance/", {503, "busy"});
  Client client(Options());
  auto md = client.Get();
  ASSERT_FALSE(md.ok());
  // The caller sees the version 1 failure, not the version 2 500.
  EXPECT_EQ(md.error().message(), "failed to get metadata from " + Url(Version::kV1, "instance/") +
                                      " , status 503 Service Unavailable");
}

TEST_F(MetadataClientTest, DocumentIsHeldForSixtySeconds) {
  server_.SetInstance(InstanceDocument("kyvid1.instance.a"));
  Client client(Options());
  ASSERT_TRUE(client.Get().ok());
  server_.SetInstance(InstanceDocument("kyvid1.instance.b"));

  // Worked timing: at 30 seconds the held document answers. At 61 seconds (30 + 31) it has
  // expired, and one new request brings in document b.
  clock_->Advance(30s);
  EXPECT_EQ(client.GetId(), "kyvid1.instance.a");
  EXPECT_EQ(client.GetCompartmentId(), "kyvid1.compartment.a");
  EXPECT_EQ(server_.RequestCount(), 1u);

  clock_->Advance(31s);
  EXPECT_EQ(client.GetId(), "kyvid1.instance.b");
  EXPECT_EQ(server_.RequestCount(), 2u);
}

TEST_F(MetadataClientTest, OlderDocumentServesWhenTheServiceStopsAnswering) {
  server_.SetInstance(InstanceDocument("kyvid1.instance.a"));
  Client client(Options());
  ASSERT_TRUE(client.Get().ok());
  // From here on, every request fails on transport.
  server_.Stop();

  testing::LogCapture log;
  for (int i = 0; i < 2; ++i) {
    // Each round passes the sixty-second hold, so a fetch is tried and fails on both versions, and
    // the held document a is returned without error.
    clock_->Advance(61s);
    auto md = client.Get();
    ASSERT_TRUE(md.ok()) << md.error().message();
    EXPECT_EQ(md->ID, "kyvid1.instance.a");
  }
  // Each call tried both versions again.
  auto messages = log.Messages();
  // Two failed requests per call over two calls: messages[0] is the first call's version 2 line,
  // and messages[3] is the second call's version 1 line.
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_THAT(messages[0], HasSubstr("failed to get response from " +
                                     Url(Version::kV2, "instance/") + ", err: "));
  EXPECT_THAT(messages[3], HasSubstr("failed to get response from " +
                                     Url(Version::kV1, "instance/") + ", err: "));
}

TEST_F(MetadataClientTest, UnreachableServiceOnFirstCall) {
  server_.Stop();
  Client client(Options());
  auto md = client.Get();
  ASSERT_FALSE(md.ok());
  // With nothing held, the transport failure is returned, and the getters give empty strings and
  // kUnknown instead of failing.
  EXPECT_TRUE(md.error().Is(base::ErrorKind::kTransport));
  EXPECT_EQ(client.GetId(), "");
  EXPECT_EQ(client.GetRegion(), "");
  EXPECT_EQ(client.GetMonitoringState(), DesiredState::kUnknown);
  EXPECT_EQ(client.GetPluginState("bastion"), DesiredState::kUnknown);
}

TEST_F(MetadataClientTest, BodyCutShortKeepsTheHeldDocumentAndSkipsVersionOne) {
  server_.SetInstance(InstanceDocument("kyvid1.instance.a"));
  Client client(Options());
  ASSERT_TRUE(client.Get().ok());

  std::string next = InstanceDocument("kyvid1.instance.b");
  // Version 2 answers 200 but sends only the first 20 bytes of a body declared at its full length.
  server_.Serve(Version::kV2, "instance/",
                {200, next.substr(0, 20), "application/json", {}, 0ms, next.size()});
  clock_->Advance(61s);
  auto md = client.Get();
  ASSERT_TRUE(md.ok());
  EXPECT_EQ(md->ID, "kyvid1.instance.a");
  // A cut-short body is not a reason to try version 1: the held document answers, and version 1 is
  // never asked.
  EXPECT_EQ(server_.RequestCount(Version::kV1, "instance/"), 0u);

  // With nothing held, the cut-short body is the caller's error.
  Client fresh(Options());
  auto none = fresh.Get();
  ASSERT_FALSE(none.ok());
  // The error names the version 2 URL, the one whose body was cut.
  EXPECT_THAT(none.error().message(), HasSubstr(Url(Version::kV2, "instance/")));
}

TEST_F(MetadataClientTest, InvalidJsonIsAnErrorUntilTheDocumentIsReplaced) {
  server_.SetInstance(InstanceDocument("kyvid1.instance.a"));
  Client client(Options());
  ASSERT_TRUE(client.Get().ok());
  // A document that cannot be decoded.
  server_.SetInstance("{\"id\": ");
  clock_->Advance(61s);

  testing::LogCapture log;
  auto md = client.Get();
  // Unlike a transport failure, the decode failure is returned even though document a is held.
  // GetId then answers an empty string rather than a's id.
  ASSERT_FALSE(md.ok());
  EXPECT_THAT(md.error().message(), HasSubstr("cannot decode instance metadata"));
  EXPECT_THAT(log.Messages(), Contains(md.error().message()));
  EXPECT_EQ(client.GetId(), "");

  server_.SetInstance(InstanceDocument("kyvid1.instance.c"));
  clock_->Advance(61s);
  // Once a decodable document is served and the hold has passed, values return.
  EXPECT_EQ(client.GetId(), "kyvid1.instance.c");
}

TEST_F(MetadataClientTest, RegionAndRealmComeFromRegionInfoOnly) {
  // A region and canonical name at the top level, with no regionInfo, give an empty region and
  // realm.
  server_.SetInstance(R"({"region":"nth","canonicalRegionName":"north-1"})");
  Client client(Options());
  EXPECT_EQ(client.GetRegion(), "");
  EXPECT_EQ(client.GetRealmKey(), "");

  server_.SetInstance(InstanceDocument("kyvid1.instance.a"));
  clock_->Advance(61s);
  // After the refresh both come from regionInfo: region north-1 and realm key vyr1.
  EXPECT_EQ(client.GetRegion(), "north-1");
  EXPECT_EQ(client.GetRealmKey(), "vyr1");
  EXPECT_EQ(client.GetAvailabilityDomain(), "Abcd:NORTH-AD-1");
  EXPECT_EQ(client.GetShape(), "VM.Small");
}

// The one real-time test of this binary: a version 2 answer slower than the request limit.
TEST_F(MetadataClientTest, SlowVersionTwoTimesOutAndVersionOneServes) {
  server_.Serve(Version::kV2, "instance/",
                {200, InstanceDocument("kyvid1.instance.v2"), "application/json", {}, 5000ms});
  server_.Serve(Version::kV1, "instance/", {200, InstanceDocument("kyvid1.instance.v1")});
  ClientOptions options = Options();
  options.http = std::make_shared<CurlHttpGetter>(300ms);
  testing::LogCapture log;
  Client client(options);
  EXPECT_EQ(client.GetId(), "kyvid1.instance.v1");
  // The first logged line is the failed version 2 request.
  EXPECT_THAT(log.Messages().front(), HasSubstr("failed to get response from " +
                                                Url(Version::kV2, "instance/") + ", err: "));
}

// Answers every request with 200 and records the URLs and headers.
class RecordingGetter final : public HttpGetter {
 public:
  // Headers are not recorded; only the order of URLs is checked.
  base::Result<HttpResponse> Get(const std::string& url, const HttpHeaders& headers) override {
    urls.push_back(url);
    HttpResponse r;
    r.status_code = 200;
    r.status = "200 OK";
    r.body = "{}";
    return r;
  }
  std::vector<std::string> urls;
};

TEST(MetadataHostTest, OverrideWithPortOrTheLinkLocalAddress) {
  auto getter = std::make_shared<RecordingGetter>();
  ClientOptions options;
  options.metadata_file = "";
  options.http = getter;
  options.metadata_ip = "";
  // With metadata_ip empty, the link-local address is used. A host with a port is used as given,
  // and the identity client asks for identity/ rather than instance/.
  ASSERT_TRUE(Client(options).Get().ok());
  options.metadata_ip = "192.0.2.10:8080";
  ASSERT_TRUE(IdentityClient(options).Get().ok());
  EXPECT_THAT(getter->urls, ElementsAre("http://169.254.169.254/wmk/v2/instance/",
                                        "http://192.0.2.10:8080/wmk/v2/identity/"));
}

TEST(MetadataHostTest, AHostThatFormsNoUrlIsLoggedAsSuch) {
  ClientOptions options;
  options.metadata_file = "";
  // The space keeps a request from being formed, so each version fails before sending, and both
  // failures are logged.
  options.metadata_ip = "bad host";
  testing::LogCapture log;
  auto md = Client(options).Get();
  ASSERT_FALSE(md.ok());
  EXPECT_THAT(log.Messages(),
              ElementsAre("failed to create request for http://bad host/wmk/v2/instance/",
                          "failed to create request for http://bad host/wmk/v1/instance/"));
}

class MetadataFileTest : public MetadataClientTest {
 protected:
  ClientOptions FileOptions() {
    ClientOptions options = Options();  // the service stays reachable: it must not be asked
    options.metadata_file = path_;
    return options;
  }
  testing::TempDir dir_;
  // Initialized after dir_, which is declared first, so the directory exists when the path is
  // joined.
  std::string path_ = dir_.Join("metadata.json");
};

TEST_F(MetadataFileTest, FileServesBothClientsWithoutTheService) {
  server_.SetInstance(InstanceDocument("kyvid1.instance.service"));
  // The service serves a different id, so kyvid1.instance.file proves the answer came from the
  // file. The same file also carries the identity certificate.
  dir_.WriteFile("metadata.json", R"({"id":"kyvid1.instance.file","cert.pem":"CERT"})");
  Client client(FileOptions());
  IdentityClient identity(FileOptions());

  EXPECT_EQ(client.GetId(), "kyvid1.instance.file");
  auto id = identity.Get();
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(id->CertPem, "CERT");

  // Read again on every call, whatever the time.
  dir_.WriteFile("metadata.json", R"({"id":"kyvid1.instance.file2"})");
  // No clock advance: the file is read again on this call and gives file2.
  EXPECT_EQ(client.GetId(), "kyvid1.instance.file2");

  // A vanished file leaves the document read last.
  std::remove(path_.c_str());
  testing::LogCapture log;
  EXPECT_EQ(client.GetId(), "kyvid1.instance.file2");
  EXPECT_THAT(log.Messages(), ElementsAre("metadata file doesn't exist, " + path_));
  // Across all these calls the service was asked nothing.
  EXPECT_EQ(server_.RequestCount(), 0u);
}

TEST_F(MetadataFileTest, BadFilesAreClearErrors) {
  testing::LogCapture log;
  auto missing = Client(FileOptions()).Get();
  ASSERT_FALSE(missing.ok());
  // A missing file, an empty file and a directory in place of the file each fail on the first
  // call, with nothing held to fall back on.
  EXPECT_EQ(missing.error().message(), "stat " + path_ + ": no such file or directory");

  dir_.WriteFile("metadata.json", "");
  auto empty = Client(FileOptions()).Get();
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message(), "cannot decode instance metadata: the document is empty");

  dir_.WriteFile("dir/x", "");
  ClientOptions options = FileOptions();
  options.metadata_file = dir_.Join("dir");
  auto directory = Client(options).Get();
  ASSERT_FALSE(directory.ok());
  EXPECT_THAT(log.Messages(),
              Contains("failed to read instance metadata from file " + dir_.Join("dir")));
  EXPECT_EQ(server_.RequestCount(), 0u);
}

TEST_F(MetadataFileTest, ProcessWideOptionSelectsFileMode) {
  dir_.WriteFile("metadata.json", R"({"id":"kyvid1.instance.file"})");
  // The path is set only while the client is built and is cleared before GetId. The file still
  // answers, so the client keeps the path it saw at construction.
  SetMetadataConfigPath(path_);
  ClientOptions options = Options();
  // Unset rather than empty, so the process-wide path decides.
  options.metadata_file.reset();
  Client client(options);
  SetMetadataConfigPath("");
  EXPECT_EQ(client.GetId(), "kyvid1.instance.file");
  EXPECT_EQ(server_.RequestCount(), 0u);
}

// One row of PluginStateLookup: the plugin asked about and the state expected from the agentConfig
// written to the file.
struct PluginCase {
  std::string label;
  std::string agent_config;  // the "agentConfig" value, or empty for none
  std::string plugin;
  DesiredState want;
};

TEST_F(MetadataFileTest, PluginStateLookup) {
  // The document names plugins by display name, looked up here from the client's own table.
  const std::string bastion = PluginDisplayNames().at("bastion");
  // Among entries whose name matches the display name exactly, the first ENABLED or DISABLED
  // decides. Other states, including lower-case enabled, are passed over, so a list with neither
  // gives kUnknown.
  const PluginCase cases[] = {
      {"enabled", R"({"pluginsConfig":[{"name":")" + bastion + R"(","desiredState":"ENABLED"}]})",
       "bastion", DesiredState::kEnable},
      {"odd state then disabled",
       R"({"pluginsConfig":[{"name":")" + bastion + R"(","desiredState":"PAUSED"},{"name":")" +
           bastion + R"(","desiredState":"DISABLED"}]})",
       "bastion", DesiredState::kDisable},
      {"first deciding entry wins",
       R"({"pluginsConfig":[{"name":")" + bastion + R"(","desiredState":"ENABLED"},{"name":")" +
           bastion + R"(","desiredState":"DISABLED"}]})",
       "bastion", DesiredState::kEnable},
      {"case counts",
       R"({"pluginsConfig":[{"name":")" + base::ToLower(bastion) +
           R"(","desiredState":"ENABLED"}]})",
       "bastion", DesiredState::kUnknown},
      {"only an odd state",
       R"({"pluginsConfig":[{"name":")" + bastion + R"(","desiredState":"enabled"}]})", "bastion",
       DesiredState::kUnknown},
      {"no pluginsConfig", R"({"monitoringDisabled":false})", "bastion", DesiredState::kUnknown},
      {"no agentConfig", "", "bastion", DesiredState::kUnknown},
      {"plugin not in the table",
       R"({"pluginsConfig":[{"name":")" + bastion + R"(","desiredState":"ENABLED"}]})",
       "no-such-plugin", DesiredState::kUnknown},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.label);
    // Each case writes a new file and builds a new client, so nothing carries over between cases.
    dir_.WriteFile("metadata.json",
                   tc.agent_config.empty() ? "{}" : R"({"agentConfig":)" + tc.agent_config + "}");
    testing::LogCapture log;
    Client client(FileOptions());
    EXPECT_EQ(client.GetPluginState(tc.plugin), tc.want);
    std::string display = tc.plugin == "bastion" ? bastion : "";
    // Every lookup logs the display name it used, which is empty for a plugin the table lacks.
    EXPECT_THAT(log.Messages(), Contains("publicName " + display + " for plugin " + tc.plugin));
  }
  EXPECT_EQ(PluginDisplayNames().size(), 16u);
}

TEST_F(MetadataFileTest, AgentSwitches) {
  struct Case {
    std::string document;
    DesiredState monitoring, management, all_plugins;
  };
  // Without agentConfig all three are kUnknown. An empty agentConfig counts each missing switch as
  // enabled, and a true flag disables while a false one enables.
  const Case cases[] = {
      {"{}", DesiredState::kUnknown, DesiredState::kUnknown, DesiredState::kUnknown},
      {R"({"agentConfig":{}})", DesiredState::kEnable, DesiredState::kEnable,
       DesiredState::kEnable},
      {R"({"agentConfig":{"monitoringDisabled":true,"managementDisabled":false,"allPluginsDisabled":true}})",
       DesiredState::kDisable, DesiredState::kEnable, DesiredState::kDisable},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.document);
    dir_.WriteFile("metadata.json", tc.document);
    Client client(FileOptions());
    EXPECT_EQ(client.GetMonitoringState(), tc.monitoring);
    EXPECT_EQ(client.GetManagementState(), tc.management);
    EXPECT_EQ(client.AreAllPluginsDisabled(), tc.all_plugins);
  }
}

TEST_F(MetadataClientTest, RestrictedRealmCertificatesNeedAllFourBundles) {
  const std::string customer = "-----BEGIN CERTIFICATE-----\nCUST\n-----END CERTIFICATE-----\n";
  const std::string transitional = "-----BEGIN CERTIFICATE-----\nTRAN\n-----END CERTIFICATE-----\n";
  // Builds an identity document whose customer bundle starts with "\n " and whose transitional
  // bundle ends with two extra newlines. The internal bundle is present or absent as asked.
  auto identity = [&](bool with_internal) {
    return base::Sprintf(
        R"({"cert.pem":"C","key.pem":"K","intermediate.pem":"I","customer-ca-bundle.pem":%q,)"
        R"("identity-ca-bundle.pem":"IDENT",%s"transitional-ca-bundle.pem":%q})",
        "\n " + customer, with_internal ? R"("internal-ca-bundle.pem":"INTERNAL",)" : "",
        transitional + "\n\n");
  };
  server_.SetIdentity(identity(true));
  IdentityClient client(Options());
  auto pem = client.GetRestrictedRealmCertificates();
  ASSERT_TRUE(pem.ok());
  // Worked through: the bundles are joined with "\n" in the order customer, identity, internal,
  // transitional. The leading "\n " and the transitional bundle's trailing newlines are gone,
  // while the newline ending the customer bundle stays before the joining one.
  EXPECT_EQ(*pem,
            customer + "\nIDENT\nINTERNAL\n" + transitional.substr(0, transitional.size() - 1));

  server_.SetIdentity(identity(false));
  // After the hold, the newer document lacks the internal bundle.
  clock_->Advance(61s);
  auto none = client.GetRestrictedRealmCertificates();
  ASSERT_TRUE(none.ok());
  // The kept record still holds the older internal bundle: a key missing from the newer
  // document keeps its value.
  EXPECT_FALSE(none->empty());

  // A fresh client has only that newer document, so one missing bundle gives an empty string
  // rather than an error.
  IdentityClient fresh(Options());
  auto nothing = fresh.GetRestrictedRealmCertificates();
  ASSERT_TRUE(nothing.ok());
  EXPECT_EQ(*nothing, "");

  server_.Stop();
  IdentityClient unreachable(Options());
  // An unreachable service is an error, not an empty string.
  EXPECT_FALSE(unreachable.GetRestrictedRealmCertificates().ok());
}

// A realm whose CA bundles hold many certificates: a bundle longer than 64 KiB comes back whole,
// so the clients of that realm can be made.
TEST_F(MetadataClientTest, RestrictedRealmBundlesLongerThan64KiBAreRead) {
  std::string bundle;
  // Grows the bundle past 200 KiB (200 << 10 = 204800 bytes), well over 64 KiB.
  while (bundle.size() <= (size_t{200} << 10)) {
    bundle += "-----BEGIN CERTIFICATE-----\n" + std::string(64, 'M') + "\n" + std::string(64, 'I') +
              "\n-----END CERTIFICATE-----\n";
  }
  server_.SetIdentity(base::Sprintf(
      R"({"cert.pem":"C","key.pem":"K","intermediate.pem":"I","customer-ca-bundle.pem":%q,)"
      R"("identity-ca-bundle.pem":"IDENT","internal-ca-bundle.pem":"INTERNAL",)"
      R"("transitional-ca-bundle.pem":"TRAN"})",
      bundle));
  IdentityClient client(Options());
  auto pem = client.GetRestrictedRealmCertificates();
  ASSERT_TRUE(pem.ok()) << pem.error().message();
  // The whole bundle comes back, followed by the other three, each joined with "\n".
  EXPECT_EQ(*pem, bundle + "\nIDENT\nINTERNAL\nTRAN");
}

}  // namespace
}  // namespace zorvex::instancemetadata
