#include "agent/common/clients/factory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/common/clients/deployment.h"
#include "agent/common/clients/realm_certs.h"
#include "factory_fixture.h"
#include "sdk/auth/settings.h"
#include "sdk/config/config_provider.h"
#include "testing/log_capture.h"

namespace zorvex::clients {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The update-info request of the instance the fixture's metadata describes.
instanceagent::GetUpdateInfoRequest SampleUpdateInfo() {
  instanceagent::GetUpdateInfoRequest info;
  info.InstanceId = "kyvid1.instance.x";
  info.AvailabilityDomain = "AD-1";
  info.CompartmentId = "kyvid1.compartment.y";
  return info;
}

TEST(FactoryTest, ClientsSignedByInstancePrincipalsReachTheirServices) {
  testutil::FactoryInstance instance;
  testing::LogCapture log;
  Factory factory(instance.Options());
  auto metadata = instance.Metadata();

  auto heartbeat = factory.NewHeartbeatClient(metadata.get());
  ASSERT_TRUE(heartbeat.ok()) << heartbeat.error().message();
  EXPECT_EQ(heartbeat->Host, "https://instance-agent.re-vovuved-1.kyv.zorvexcloud.com");
  auto update = factory.NewUpdateClient(metadata.get());
  ASSERT_TRUE(update.ok()) << update.error().message();
  EXPECT_EQ(update->Host, "https://instance-agent.re-vovuved-1.kyv.zorvexcloud.com");
  auto objects = factory.NewObjectStorageClient(metadata.get());
  ASSERT_TRUE(objects.ok()) << objects.error().message();
  EXPECT_EQ(objects->Host, "https://objectstorage.re-vovuved-1.zorvexcloud.com");
  EXPECT_TRUE(log.Contains("Setting KYV_METADATA_BASE_URL= http://" +
                           instance.overrides_config_.MetadataIp + "/wmk/v2"))
      << log.All();

  // The same clients, pointed at the loopback services.
  heartbeat->Host = update->Host = objects->Host = instance.services_url();
  auto ctx = sdk::Context::Background();
  auto beat = heartbeat->Heartbeat(ctx, instanceagent::HeartbeatRequest{});
  EXPECT_TRUE(beat.ok()) << beat.error().message();
  const instanceagent::GetUpdateInfoRequest info = SampleUpdateInfo();
  auto answer = update->GetUpdateInfo(ctx, info);
  EXPECT_TRUE(answer.ok()) << answer.error().message();
  sdk::objectstorage::GetObjectRequest object;
  object.NamespaceName = "ns";
  object.BucketName = "packages";
  object.ObjectName = "pool/zorvex-cloud-agent.rpm";
  auto got = objects->GetObject(ctx, object);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*sdk::ReadAll(*got->Content), "object bytes");
  (void)got->Content->Close();

  EXPECT_THAT(instance.targets(),
              ElementsAre("/20180530/instanceagent/heartbeat",
                          "/20180530/instanceagent/updateinfo/kyvid1.instance.x"
                          "?availabilityDomain=AD-1&compartmentId=kyvid1.compartment.y",
                          "/n/ns/b/packages/o/pool/zorvex-cloud-agent.rpm"));
  EXPECT_THAT(instance.refusals(), IsEmpty());
}

// Every client of one factory signs with the same session key under the same token, also a
// client made again later (as when the realm certificate cache expires): the authentication
// service sees one token request, the metadata service one provider creation.
TEST(FactoryTest, ClientsShareOneInstancePrincipal) {
  testutil::FactoryInstance instance;
  testing::LogCapture log;
  Factory factory(instance.Options());
  auto metadata = instance.Metadata();
  auto& auth = instance.instance().auth();
  auto ctx = sdk::Context::Background();

  auto heartbeat = factory.NewHeartbeatClient(metadata.get());
  ASSERT_TRUE(heartbeat.ok()) << heartbeat.error().message();
  auto update = factory.NewUpdateClient(metadata.get());
  ASSERT_TRUE(update.ok()) << update.error().message();
  auto objects = factory.NewObjectStorageClient(metadata.get());
  ASSERT_TRUE(objects.ok()) << objects.error().message();
  auto again = factory.NewHeartbeatClient(metadata.get());
  ASSERT_TRUE(again.ok()) << again.error().message();
  heartbeat->Host = update->Host = objects->Host = again->Host = instance.services_url();

  EXPECT_TRUE(heartbeat->Heartbeat(ctx, instanceagent::HeartbeatRequest{}).ok());
  const instanceagent::GetUpdateInfoRequest info = SampleUpdateInfo();
  EXPECT_TRUE(update->GetUpdateInfo(ctx, info).ok());
  sdk::objectstorage::GetObjectRequest object;
  object.NamespaceName = "ns";
  object.BucketName = "packages";
  object.ObjectName = "pool/a.deb";
  auto got = objects->GetObject(ctx, object);
  ASSERT_TRUE(got.ok()) << got.error().message();
  (void)got->Content->Close();
  EXPECT_TRUE(again->Heartbeat(ctx, instanceagent::HeartbeatRequest{}).ok());

  EXPECT_EQ(auth.requests(), 1);
  EXPECT_EQ(auth.tokens_issued(), 1);
  // Each request's key id named by the token it carries (the tokens themselves stay unprinted).
  std::map<std::string, std::string> names = {{"ST$" + auth.last_token(), "first"}};
  auto signedWith = [&] {
    std::vector<std::string> out;
    for (const auto& id : instance.key_ids()) {
      auto it = names.find(id);
      out.push_back(it == names.end() ? "another" : it->second);
    }
    return out;
  };
  EXPECT_THAT(signedWith(), ElementsAre("first", "first", "first", "first"));
  EXPECT_THAT(instance.refusals(), IsEmpty());
  using Version = testing::FakeMetadataServer::Version;
  EXPECT_EQ(instance.instance().metadata().RequestCount(Version::kV2, "instance/region"), 1U);
  auto lines = log.Lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& line) {
                            return line.find("Setting KYV_METADATA_BASE_URL=") != std::string::npos;
                          }),
            1)
      << log.All();

  // A token near its end is renewed once, with a new session key, for every client at once.
  const std::string first_key = auth.last_session_public_key();
  instance.instance().clock().Advance(std::chrono::minutes(56));
  EXPECT_TRUE(update->GetUpdateInfo(ctx, info).ok());
  EXPECT_TRUE(heartbeat->Heartbeat(ctx, instanceagent::HeartbeatRequest{}).ok());
  EXPECT_EQ(auth.tokens_issued(), 2);
  EXPECT_NE(auth.last_session_public_key(), first_key);
  names["ST$" + auth.last_token()] = "renewed";
  EXPECT_THAT(signedWith(), ElementsAre("first", "first", "first", "first", "renewed", "renewed"));
  EXPECT_THAT(instance.refusals(), IsEmpty());
}

// A provider that could not be made is not kept: the next client tries again.
TEST(FactoryTest, AFailedInstancePrincipalIsMadeAgainNextTime) {
  testutil::FactoryInstance instance;
  Factory factory(instance.Options());
  auto& metadata_service = instance.instance().metadata();
  using Version = testing::FakeMetadataServer::Version;
  metadata_service.Remove(Version::kV2, "identity/cert.pem");

  auto failed = factory.GetConfigurationProvider();
  ASSERT_FALSE(failed.ok());
  EXPECT_THAT(failed.error().message(),
              ::testing::HasSubstr("failed to refresh the leaf certificate"));

  metadata_service.SetCertPem(sdk::auth::testutil::SharedIdentity().leaf_cert_pem);
  auto made = factory.GetConfigurationProvider();
  ASSERT_TRUE(made.ok()) << made.error().message();
  auto same = factory.GetConfigurationProvider();
  ASSERT_TRUE(same.ok());
  EXPECT_EQ(made->get(), same->get());
}

TEST(FactoryTest, DevelopmentProvidersPublishNothing) {
  testutil::FactoryInstance instance;
  sdk::auth::SetMetadataBaseUrl("http://unchanged/wmk/v2");
  {
    auto options = instance.Options();
    options.commandLine = {false, "/nonexistent/kyv-config"};
    Factory factory(options);
    auto provider = factory.GetConfigurationProvider();
    ASSERT_TRUE(provider.ok());
    EXPECT_NE(dynamic_cast<sdk::fileConfigurationProvider*>(provider->get()), nullptr);
  }
  {
    auto options = instance.Options();
    options.commandLine = {true, ""};
    Factory factory(options);
    auto provider = factory.GetConfigurationProvider();
    ASSERT_TRUE(provider.ok());
    EXPECT_NE(dynamic_cast<sdk::composingConfigurationProvider*>(provider->get()), nullptr);
    // With dev, the instance agent is the loopback endpoint whatever the region.
    EXPECT_EQ(*factory.getInstanceAgentEndpoint(nullptr), DevEndpoint());
  }
  EXPECT_EQ(sdk::auth::MetadataBaseUrl(), "http://unchanged/wmk/v2");
}

TEST(FactoryTest, TheAuthenticationEndpointIsPublishedOnlyWhenOneResults) {
  testutil::FactoryInstance instance;
  auto metadata = instance.Metadata();
  const auto previous = sdk::auth::AuthClientRegionUrl();
  testing::LogCapture log;
  {
    Factory factory(instance.Options());
    factory.SetAuthEndpoint(metadata.get());
    EXPECT_TRUE(log.Contains("NOT Setting KYV_SDK_AUTH_CLIENT_REGION_URL: endpoint is empty."));
    EXPECT_EQ(sdk::auth::AuthClientRegionUrl(), previous);
  }
  instance.overrides_config_.AuthEndpointPrefix = "auth";
  instance.overrides_config_.AuthEndpointSuffix = "example.test";
  {
    Factory factory(instance.Options());
    factory.SetAuthEndpoint(metadata.get());
    EXPECT_TRUE(log.Contains(
        "Setting KYV_SDK_AUTH_CLIENT_REGION_URL= https://auth.re-vovuved-1.example.test"));
    EXPECT_EQ(sdk::auth::AuthClientRegionUrl(), "https://auth.re-vovuved-1.example.test");
  }
  EXPECT_EQ(sdk::MetadataBaseURL(), "http://" + instance.overrides_config_.MetadataIp + "/wmk/v2");
  sdk::auth::SetAuthClientRegionUrl(previous);
}

// The first read of the instance document fails, so the authentication address cannot be formed
// when the metadata client is made; it is published at the next client's making, before the
// instance-principal provider exists, and the token request reaches the address it names.
TEST(FactoryTest, AuthenticationAddressIsPublishedAtTheFirstSuccessfulRead) {
  // The override's prefix, the instance's region and the suffix form the fake authentication
  // service's loopback address: https://127.0.0.1:<port>.
  testutil::FactoryInstance instance("0");
  const std::string auth_url = instance.auth_url();
  const std::string start = "https://127.0.";
  ASSERT_EQ(auth_url.rfind(start, 0), 0u) << auth_url;
  instance.overrides_config_.AuthEndpointPrefix = "127";
  instance.overrides_config_.AuthEndpointSuffix = auth_url.substr(start.size());
  // Nothing published yet: the provider's own address would be the region's, not the fake's.
  sdk::auth::SetAuthClientRegionUrl(std::nullopt);
  auto& metadata_service = instance.instance().metadata();
  const std::string document =
      R"({"id":"kyvid1.instance.x","compartmentId":"kyvid1.compartment.y",)"
      R"("availabilityDomain":"AD-1","canonicalRegionName":"0"})";
  metadata_service.Remove(testing::FakeMetadataServer::Version::kV1, "instance/");
  metadata_service.Remove(testing::FakeMetadataServer::Version::kV2, "instance/");

  testing::LogCapture log;
  Factory factory(instance.Options());
  auto metadata = instance.Metadata();
  factory.SetAuthEndpoint(metadata.get());  // as when the agent makes its metadata client
  EXPECT_TRUE(log.Contains("NOT Setting KYV_SDK_AUTH_CLIENT_REGION_URL")) << log.All();
  EXPECT_EQ(sdk::auth::AuthClientRegionUrl(), std::nullopt);
  // While the document cannot be read, no provider is made with the wrong address.
  EXPECT_FALSE(factory.NewHeartbeatClient(metadata.get()).ok());
  EXPECT_EQ(instance.instance().auth().requests(), 0);

  metadata_service.SetInstance(document);
  auto heartbeat = factory.NewHeartbeatClient(metadata.get());
  ASSERT_TRUE(heartbeat.ok()) << heartbeat.error().message();
  EXPECT_EQ(sdk::auth::AuthClientRegionUrl(), auth_url);
  EXPECT_TRUE(log.Contains("Setting KYV_SDK_AUTH_CLIENT_REGION_URL= " + auth_url)) << log.All();
  EXPECT_EQ(instance.instance().auth().tokens_issued(), 1);
  EXPECT_EQ(instance.instance().auth().last_path(), "/v1/x509");
}

// In a restricted realm the authentication service is trusted through the realm's CA bundles.
// When the realm CA is rotated, the bundles read again once the cache has aged (60 minutes)
// carry the new root, and the provider's next token renewal trusts it: no restart needed.
TEST(FactoryTest, TokenRenewalFollowsARotationOfTheRealmCA) {
  testutil::FactoryInstance instance;
  auto& metadata_service = instance.instance().metadata();
  auto& auth = instance.instance().auth();
  metadata_service.SetInstance(
      R"({"id":"kyvid1.instance.x","canonicalRegionName":"re-vovuved-1",)"
      R"("regionInfo":{"realmKey":"vyr5","regionIdentifier":"re-vovuved-1"}})");
  auto serveBundles = [&] {
    const std::string root = auth.tls_root_pem();
    metadata_service.SetIdentity(nlohmann::json{
        {"customer-ca-bundle.pem", root},
        {"identity-ca-bundle.pem", root},
        {"internal-ca-bundle.pem", root},
        {"transitional-ca-bundle.pem",
         root}}.dump());
  };
  serveBundles();
  RealmCertificates::Options realm_options;
  realm_options.metadata.metadata_file = "";
  realm_options.metadata.metadata_ip = metadata_service.host();
  realm_options.clock = instance.instance().Options().clock;
  realm_options.metadata.clock = realm_options.clock;
  RealmCertificates realm(realm_options);
  FactoryOptions options = instance.Options();
  options.appendIMDSCerts = [&realm](std::shared_ptr<sdk::HTTPRequestDispatcher> d) {
    return realm.AppendIMDSCerts(std::move(d));
  };
  options.reapplyIMDSCerts = [&realm](std::shared_ptr<sdk::HTTPRequestDispatcher> d) {
    return realm.ReapplyIMDSCerts(std::move(d));
  };
  Factory factory(std::move(options));

  auto provider = factory.GetConfigurationProvider();
  ASSERT_TRUE(provider.ok()) << provider.error().message();
  ASSERT_TRUE((*provider)->KeyID().ok());
  ASSERT_EQ(auth.tokens_issued(), 1);

  auth.RotateTLSRoot();
  serveBundles();
  // Past the cache's age and the token's renewal time.
  instance.instance().clock().Advance(std::chrono::minutes(61));
  ASSERT_TRUE(realm.IMDSCacheExpired());
  auto key_id = (*provider)->KeyID();
  ASSERT_TRUE(key_id.ok()) << key_id.error().message();
  EXPECT_EQ(auth.tokens_issued(), 2);
  EXPECT_EQ(*key_id, "ST$" + auth.last_token());
  // The renewal left the cache's age alone: the agent's next use of its clients rebuilds them.
  EXPECT_TRUE(realm.IMDSCacheExpired());
}

TEST(FactoryTest, NoMetadataClientNoEndpoint) {
  EXPECT_EQ(GetMetadata(nullptr).error().message(), "instance metadata c is null");
}

}  // namespace
}  // namespace zorvex::clients
