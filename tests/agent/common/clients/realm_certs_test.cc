#include "agent/common/clients/realm_certs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "sdk/core/context.h"
#include "sdk/transport/transport.h"
#include "testing/fake_clock.h"
#include "testing/fake_metadata_server.h"
#include "testing/local_http_server.h"
#include "testing/log_capture.h"
#include "testing/test_pki.h"

namespace zorvex::clients {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;
using testing::FakeMetadataServer;

std::string InstanceDoc(const std::string& realm) {
  return nlohmann::json{{"id", "ocid1.instance.test"},
                        {"regionInfo", {{"realmKey", realm}, {"regionIdentifier", "re-vovuved-1"}}}}
      .dump();
}

// Four bundles, each a root of its own.
struct Bundles {
  testing::TestCA customer{"customer"}, identity{"identity"}, internal{"internal"},
      transitional{"transitional"};
  std::string Doc(bool with_transitional) const {
    nlohmann::json doc = {{"customer-ca-bundle.pem", customer.cert_pem()},
                          {"identity-ca-bundle.pem", identity.cert_pem()},
                          {"internal-ca-bundle.pem", internal.cert_pem()}};
    if (with_transitional) doc["transitional-ca-bundle.pem"] = transitional.cert_pem();
    return doc.dump();
  }
};

class RealmCertsTest : public ::testing::Test {
 protected:
  RealmCertificates::Options Options() {
    RealmCertificates::Options options;
    options.metadata.metadata_file = "";
    options.metadata.metadata_ip = metadata_.host();
    options.metadata.clock = clock_;
    options.clock = clock_;
    return options;
  }
  std::shared_ptr<sdk::HTTPClient> NewHTTPClient() {
    auto transport = sdk::CurlDispatcher::Create(sdk::TLSConfig{});
    return std::make_shared<sdk::HTTPClient>(*transport, seconds(10));
  }
  // A GET of `url` through the client: its status, or the transport error's text.
  static std::string Fetch(sdk::HTTPRequestDispatcher& client, const std::string& url) {
    sdk::Request request;
    request.url = *sdk::URL::Parse(url);
    request.context = sdk::Context::Background();
    auto response = client.Do(request);
    if (!response.ok()) return response.error().message();
    (void)(*response)->body->Close();
    return std::to_string((*response)->status_code);
  }

  std::shared_ptr<testing::FakeClock> clock_ = std::make_shared<testing::FakeClock>();
  FakeMetadataServer metadata_;
};

TEST_F(RealmCertsTest, OrdinaryRealmChangesNothingAndAsksEveryTime) {
  metadata_.SetInstance(InstanceDoc("vyr1"));
  RealmCertificates certs(Options());
  EXPECT_TRUE(certs.IMDSCacheExpired());
  auto client = NewHTTPClient();
  auto before = client->transport();
  for (int i = 1; i <= 3; ++i) {
    auto result = certs.AppendIMDSCerts(client);
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result->get(), client.get());
    EXPECT_EQ(client->transport(), before);
    EXPECT_EQ(metadata_.RequestCount(FakeMetadataServer::Version::kV2, "instance/"),
              static_cast<size_t>(i));
  }
  EXPECT_EQ(metadata_.RequestCount(FakeMetadataServer::Version::kV2, "identity/"), 0u);
  EXPECT_TRUE(certs.imdsCertCacheEmpty());
  EXPECT_FALSE(certs.IMDSCacheExpired());  // the time is renewed even so
}

TEST_F(RealmCertsTest, RestrictedRealmTrustsExactlyItsBundles) {
  Bundles bundles;
  metadata_.SetInstance(InstanceDoc("vyr6"));
  metadata_.SetIdentity(bundles.Doc(true));
  testing::LogCapture log;
  RealmCertificates certs(Options());
  auto client = NewHTTPClient();
  auto result = certs.AppendIMDSCerts(client);
  ASSERT_TRUE(result.ok()) << result.error().message();
  EXPECT_TRUE(log.Contains("Using Root CA via IMDS in supported realm 'vyr6'"));
  EXPECT_FALSE(certs.imdsCertCacheEmpty());

  // A server whose chain ends in one of the bundles is trusted...
  testing::LocalHTTPServer trusted(bundles.internal.IssueServer());
  trusted.server().Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("ok", "text/plain");
  });
  trusted.Start();
  EXPECT_EQ(Fetch(*client, trusted.base_url() + "/"), "200");

  // ...one whose chain ends in another root is refused.
  testing::TestCA other("some public root");
  testing::LocalHTTPServer untrusted(other.IssueServer());
  untrusted.server().Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("ok", "text/plain");
  });
  untrusted.Start();
  EXPECT_NE(Fetch(*client, untrusted.base_url() + "/"), "200");

  // Reused for an hour: no further document is read.
  size_t requests = metadata_.RequestCount();
  clock_->Advance(minutes(60));
  ASSERT_TRUE(certs.AppendIMDSCerts(NewHTTPClient()).ok());
  EXPECT_EQ(metadata_.RequestCount(), requests);
  clock_->Advance(seconds(1));
  ASSERT_TRUE(certs.AppendIMDSCerts(NewHTTPClient()).ok());
  EXPECT_GT(metadata_.RequestCount(), requests);

  // The cache's age is elapsed time: the wall clock stepped a day forward or an hour back
  // neither expires it nor keeps it.
  requests = metadata_.RequestCount();
  clock_->StepWall(hours(24));
  EXPECT_FALSE(certs.IMDSCacheExpired());
  clock_->StepWall(-hours(25));
  EXPECT_FALSE(certs.IMDSCacheExpired());
  ASSERT_TRUE(certs.AppendIMDSCerts(NewHTTPClient()).ok());
  EXPECT_EQ(metadata_.RequestCount(), requests);
  clock_->Advance(minutes(61));
  EXPECT_TRUE(certs.IMDSCacheExpired());
}

// The renewal hook gives a client the realm's trust as AppendIMDSCerts does, but never touches
// the cache: its age is what makes the agent rebuild its clients, and token renewals come at
// least hourly.
TEST_F(RealmCertsTest, ReapplyingTrustsTheBundlesAndLeavesTheCacheAlone) {
  using Version = FakeMetadataServer::Version;
  // Outside the restricted realms: nothing changes, and an expired (or never filled) cache
  // stays expired.
  metadata_.SetInstance(InstanceDoc("vyr1"));
  RealmCertificates ordinary(Options());
  auto plain = NewHTTPClient();
  auto before = plain->transport();
  ASSERT_TRUE(ordinary.ReapplyIMDSCerts(plain).ok());
  EXPECT_EQ(plain->transport(), before);
  EXPECT_TRUE(ordinary.IMDSCacheExpired());
  ASSERT_TRUE(ordinary.AppendIMDSCerts(plain).ok());
  clock_->Advance(minutes(61));
  ASSERT_TRUE(ordinary.ReapplyIMDSCerts(plain).ok());
  EXPECT_TRUE(ordinary.IMDSCacheExpired());
  EXPECT_TRUE(ordinary.imdsCertCacheEmpty());

  // In a restricted realm: the cached bundles while fresh, without a document read...
  Bundles bundles;
  metadata_.SetInstance(InstanceDoc("vyr6"));
  metadata_.SetIdentity(bundles.Doc(true));
  RealmCertificates restricted(Options());
  ASSERT_TRUE(restricted.AppendIMDSCerts(NewHTTPClient()).ok());
  testing::LocalHTTPServer trusted(bundles.customer.IssueServer());
  trusted.server().Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("ok", "text/plain");
  });
  trusted.Start();
  size_t identity_reads = metadata_.RequestCount(Version::kV2, "identity/");
  auto client = NewHTTPClient();
  ASSERT_TRUE(restricted.ReapplyIMDSCerts(client).ok());
  EXPECT_EQ(Fetch(*client, trusted.base_url() + "/"), "200");
  EXPECT_EQ(metadata_.RequestCount(Version::kV2, "identity/"), identity_reads);

  // ...and once the hour is over, the bundles read now, with the age kept: the agent's next
  // client still finds the cache expired, and its AppendIMDSCerts fills it.
  clock_->Advance(minutes(61));
  client = NewHTTPClient();
  ASSERT_TRUE(restricted.ReapplyIMDSCerts(client).ok());
  EXPECT_EQ(Fetch(*client, trusted.base_url() + "/"), "200");
  EXPECT_EQ(metadata_.RequestCount(Version::kV2, "identity/"), identity_reads + 1);
  EXPECT_TRUE(restricted.IMDSCacheExpired());
  ASSERT_TRUE(restricted.AppendIMDSCerts(NewHTTPClient()).ok());
  EXPECT_FALSE(restricted.IMDSCacheExpired());

  // A failed read of the bundles fails the hook and leaves the cache as it was.
  clock_->Advance(minutes(61));
  metadata_.Remove(Version::kV2, "identity/");
  metadata_.Remove(Version::kV1, "identity/");
  client = NewHTTPClient();
  before = client->transport();
  EXPECT_FALSE(restricted.ReapplyIMDSCerts(client).ok());
  EXPECT_EQ(client->transport(), before);
  EXPECT_FALSE(restricted.imdsCertCacheEmpty());
  EXPECT_TRUE(restricted.IMDSCacheExpired());
}

TEST_F(RealmCertsTest, RealmTLSSettings) {
  Bundles bundles;
  auto tls = RealmTLSConfig("junk\n" + bundles.customer.cert_pem() + bundles.identity.cert_pem());
  ASSERT_TRUE(tls.has_value());
  EXPECT_EQ(sdk::CountPEMCertificates(tls->ca_pem), 2u);
  // A broken block (bad base64, bad DER, cut short) or a block of another kind is passed over:
  // the certificates after it still join the pool.
  const std::string brokenBlocks[] = {
      "-----BEGIN CERTIFICATE-----\n!!not base64!!\n-----END CERTIFICATE-----\n",
      "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n",
      "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n",
  };
  for (const auto& broken : brokenBlocks) {
    SCOPED_TRACE(broken);
    auto kept = RealmTLSConfig(bundles.customer.cert_pem() + broken + bundles.identity.cert_pem() +
                               broken + bundles.internal.cert_pem());
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(sdk::CountPEMCertificates(kept->ca_pem), 3u);
  }
  auto cut = RealmTLSConfig(bundles.customer.cert_pem() + "-----BEGIN CERTIFICATE-----\nMIIB");
  ASSERT_TRUE(cut.has_value());
  EXPECT_EQ(sdk::CountPEMCertificates(cut->ca_pem), 1u);
  EXPECT_EQ(tls->tls12_cipher_list,
            "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES256-GCM-"
            "SHA384:ECDHE-ECDSA-AES128-GCM-SHA256");
  auto client = NewHTTPClient();
  auto before = client->transport();
  auto refused = AppendPemCertsToCAPool(client, "no certificate here");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "failed to append ca-certs to cert pool");
  EXPECT_EQ(client->transport(), before);
}

TEST_F(RealmCertsTest, MissingBundleOrCapitalRealmGivesNoCertificates) {
  struct Case {
    std::string realm;
    bool with_transitional;
    bool logs_realm;
  };
  for (const Case& c : {Case{"vyr6", false, true}, Case{"VYR5", true, false}}) {
    SCOPED_TRACE(c.realm);
    Bundles bundles;
    metadata_.SetInstance(InstanceDoc(c.realm));
    metadata_.SetIdentity(bundles.Doc(c.with_transitional));
    testing::LogCapture log;
    RealmCertificates certs(Options());
    auto client = NewHTTPClient();
    auto before = client->transport();
    ASSERT_TRUE(certs.AppendIMDSCerts(client).ok());
    EXPECT_EQ(client->transport(), before);
    EXPECT_EQ(log.Contains("Using Root CA via IMDS in supported realm '" + c.realm + "'"),
              c.logs_realm);
  }
}

TEST_F(RealmCertsTest, IdentityFailureInRestrictedRealmEmptiesTheCache) {
  metadata_.SetInstance(InstanceDoc("vyr11"));
  metadata_.Remove(FakeMetadataServer::Version::kV2, "identity/");
  metadata_.Remove(FakeMetadataServer::Version::kV1, "identity/");
  RealmCertificates certs(Options());
  auto client = NewHTTPClient();
  auto before = client->transport();
  auto result = certs.AppendIMDSCerts(client);
  EXPECT_FALSE(result.ok());
  EXPECT_EQ(client->transport(), before);
  EXPECT_TRUE(certs.imdsCertCacheEmpty());
}

TEST_F(RealmCertsTest, CacheExpiresStrictlyAfterSixtyMinutes) {
  RealmCertificates certs(Options());
  EXPECT_TRUE(certs.IMDSCacheExpired());
  certs.updateIMDSCertCache(std::string("pem"));
  EXPECT_FALSE(certs.IMDSCacheExpired());
  clock_->Advance(minutes(60));
  EXPECT_FALSE(certs.IMDSCacheExpired());
  clock_->Advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(certs.IMDSCacheExpired());
}

}  // namespace
}  // namespace zorvex::clients
