/*
 * Tests how the client factory forms service endpoints from an instance metadata document, the dev
 * flag, and prefix and suffix overrides, for four services: auth, instance agent, object storage
 * and the fallback host. The fixture installs a process-wide region registry whose home folder is
 * a temporary directory and whose metadata dispatcher always fails. That way, looking up a region
 * the SDK does not know ends without network. Metadata writes an instance document into that
 * directory and builds a client that reads it. Each test builds a Factory from a dev setting and
 * an EndpointOverrides, then checks the returned URLs and log lines.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "agent/common/clients/deployment.h"
#include "agent/common/clients/factory.h"
#include "sdk/config/region.h"
#include "testing/log_capture.h"
#include "testing/scoped_process_wide.h"
#include "testing/temp_dir.h"

namespace zorvex::clients {
namespace {

// Region look-ups of regions the SDK does not know end at once: no home-folder files, and a
// metadata service that never answers.
class FailingDispatcher final : public sdk::HTTPRequestDispatcher {
 public:
  // Every request fails with kTransport, so the registry falls back at once instead of waiting on
  // a metadata service.
  base::Result<std::shared_ptr<sdk::Response>> Do(sdk::Request&) override {
    return base::Error("no metadata service in this test", base::ErrorKind::kTransport);
  }
};

class EndpointTest : public ::testing::Test {
 protected:
  // The fixture's registry stays installed for as long as installed_ lives, which is the fixture's
  // lifetime.
  EndpointTest() {
    sdk::RegionRegistry::Options options;
    options.home_folder = [this] { return home_.path(); };
    options.metadata_dispatcher = std::make_shared<FailingDispatcher>();
    installed_.emplace(sdk::ProcessRegionRegistry(),
                       std::make_shared<sdk::RegionRegistry>(options));
  }

  // A metadata client reading its instance document from a file.
  std::shared_ptr<instancemetadata::Client> Metadata(const std::string& region,
                                                     const std::string& realm_domain = "") {
    // Metadata("sea") gives {"id":"kyvid1.instance.x","canonicalRegionName":"sea"}; with a realm
    // domain, a regionInfo object is added whose regionIdentifier repeats the region.
    std::string doc = R"({"id":"kyvid1.instance.x","canonicalRegionName":")" + region + "\"";
    if (!realm_domain.empty()) {
      doc += R"(,"regionInfo":{"realmKey":"vyr77","realmDomainComponent":")" + realm_domain +
             R"(","regionKey":"xnr","regionIdentifier":")" + region + "\"}";
    }
    doc += "}";
    instancemetadata::ClientOptions options;
    // The counter gives each call its own file, so earlier clients keep reading their own
    // document.
    options.metadata_file = home_.WriteFile("instance-" + std::to_string(++files_) + ".json", doc);
    return instancemetadata::NewClient(options);
  }

  testing::TempDir home_;
  std::optional<testing::ScopedProcessWide<sdk::RegionRegistry>> installed_;
  int files_ = 0;
};

// Picks both the override fields a case sets and the factory method it calls.
enum class Service { kAuth, kInstanceAgent, kObjectStorage, kFallback };

TEST_F(EndpointTest, EveryCellOfTheEndpointTable) {
  const std::string dev(DevEndpoint());
  struct Case {
    Service service;
    bool dev;
    std::string region;
    std::string prefix;  // the service's own prefix override
    std::string suffix;  // the service's own suffix override
    std::string want;
  };
  const std::string r1auth(R1AuthEndpoint());
  const std::string r1ia(R1InstanceAgentEndpoint());
  const std::string r1os(R1ObjectStorageEndpoint());
  const std::string osp = "${namespace}.os";
  // Rows go by service and then by dev flag, region and overrides. A dev row yields the dev
  // endpoint whatever is set, and the short or full R1 region name yields that service's R1
  // endpoint. Otherwise the endpoint is prefix, region and suffix, with the realm's domain when no
  // suffix is given. An auth suffix without a prefix yields an empty string.
  const Case cases[] = {
      // Authentication service (the value of KYV_SDK_AUTH_CLIENT_REGION_URL; empty: not set).
      {Service::kAuth, true, "re-vovuved-1", "auth", "", dev},
      {Service::kAuth, false, "sea", "auth", "", r1auth},
      {Service::kAuth, false, "us-seattle-1", "", "", r1auth},
      {Service::kAuth, false, "re-vovuved-1", "auth", "example.test",
       "https://auth.re-vovuved-1.example.test"},
      {Service::kAuth, false, "lo-zugizor-1", "auth", "",
       "https://auth.lo-zugizor-1.kyv.zorvexcloud8.com"},
      {Service::kAuth, false, "re-vovuved-1", "", "example.test", ""},
      // Instance agent (the client's host): the suffix is never consulted.
      {Service::kInstanceAgent, true, "re-vovuved-1", "", "", dev},
      {Service::kInstanceAgent, false, "sea", "ia-test", "", r1ia},
      {Service::kInstanceAgent, false, "us-seattle-1", "", "", r1ia},
      {Service::kInstanceAgent, false, "lo-zugizor-1", "ia-test", "",
       "https://ia-test.lo-zugizor-1.kyv.zorvexcloud8.com"},
      {Service::kInstanceAgent, false, "iad", "", "",
       "https://instance-agent.re-vovuved-1.kyv.zorvexcloud.com"},
      // Object storage (the client's host), namespace "ns1".
      {Service::kObjectStorage, true, "re-vovuved-1", osp, "", dev},
      {Service::kObjectStorage, true, "re-vovuved-1", "", "",
       "https://objectstorage.re-vovuved-1.zorvexcloud.com"},
      {Service::kObjectStorage, false, "sea", osp, "", r1os},
      {Service::kObjectStorage, false, "us-seattle-1", "", "", r1os},
      {Service::kObjectStorage, false, "re-vovuved-1", osp, "example.test",
       "https://ns1.os.re-vovuved-1.example.test"},
      {Service::kObjectStorage, false, "lo-zugizor-1", osp, "",
       "https://ns1.os.lo-zugizor-1.kyv.zorvexcloud8.com"},
      {Service::kObjectStorage, false, "lo-zugizor-1", "", "",
       "https://objectstorage.lo-zugizor-1.zorvexcloud8.com"},
      // A prefix without the placeholder is dropped with its suffix: the legacy endpoint.
      {Service::kObjectStorage, false, "lo-zugizor-1", "os", "example.test",
       "https://objectstorage.lo-zugizor-1.zorvexcloud8.com"},
      // Fallback host: neither dev nor the R1 region is consulted.
      {Service::kFallback, true, "re-vovuved-1", "", "",
       "https://iaas.re-vovuved-1.zorvexcloud.com"},
      {Service::kFallback, false, "sea", "", "", "https://iaas.sea.zorvexcloud.com"},
      {Service::kFallback, false, "lo-zugizor-1", "iaas-x", "example.test",
       "https://iaas-x.lo-zugizor-1.kyv.zorvexcloud8.com"},
      {Service::kFallback, false, "lo-zugizor-1", "iaas", "",
       "https://iaas.lo-zugizor-1.zorvexcloud8.com"},
      {Service::kFallback, false, "zgr", "", "", "https://iaas.lo-zugizor-1.zorvexcloud8.com"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "service " << static_cast<int>(c.service) << " dev " << c.dev << " region "
                 << c.region << " prefix " << c.prefix << " suffix " << c.suffix);
    // A fresh config per case, so one row's overrides never leak into the next.
    overrides::ClientEndpointOverridesConfig config;
    switch (c.service) {
      case Service::kAuth:
        config.AuthEndpointPrefix = c.prefix;
        config.AuthEndpointSuffix = c.suffix;
        break;
      case Service::kInstanceAgent:
        config.InstanceAgentEndpointPrefix = c.prefix;
        break;
      case Service::kObjectStorage:
        config.ObjectStorageEndpointPrefix = c.prefix;
        config.ObjectStorageEndpointSuffix = c.suffix;
        break;
      case Service::kFallback:
        config.IaasEndpointPrefix = c.prefix;
        break;
    }
    overrides::EndpointOverrides loaded(config);
    Factory factory({{c.dev, ""}, &loaded});
    auto metadata = Metadata(c.region);
    // got starts as an empty success so each switch branch can assign it.
    base::Result<std::string> got = std::string();
    switch (c.service) {
      case Service::kAuth:
        // The auth endpoint is formed from the override fields directly, with R1AuthEndpoint as
        // the value for the R1 region.
        got = factory.GetServiceEndpointWithRegion(metadata.get(), config.AuthEndpointPrefix,
                                                   R1AuthEndpoint(), config.AuthEndpointSuffix, "");
        break;
      case Service::kInstanceAgent:
        got = factory.getInstanceAgentEndpoint(metadata.get());
        break;
      case Service::kObjectStorage:
        got = factory.GetObjectStorageEndpoint(metadata.get(), "ns1", std::nullopt);
        break;
      case Service::kFallback:
        // The fallback host is formed from the document itself, not from the client.
        got = factory.GetFallbackIasHost(*metadata->Get());
        break;
    }
    // ASSERT ends the whole loop on the first case that errs; the scoped trace names that case.
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

// A region the SDK cannot place takes its domain from the document's realmDomainComponent, after
// the realm lookup fails and is logged.
TEST_F(EndpointTest, AnUnplacedRegionTakesTheRealmDomainOfItsRegionInfo) {
  testing::LogCapture log;
  overrides::EndpointOverrides none;
  Factory factory({{}, &none});
  auto metadata = Metadata("xx-newregion-1", "example-realm.test");
  EXPECT_EQ(factory.GetFallbackIasHost(*metadata->Get()),
            "https://iaas.xx-newregion-1.example-realm.test");
  EXPECT_TRUE(log.Contains(
      "RegionInfo &instancemetadata.RegionInfo{RealmKey:\"vyr77\", RealmDomainComponent:"
      "\"example-realm.test\", RegionKey:\"xnr\", RegionIdentifier:\"xx-newregion-1\"}"))
      << log.All();
  EXPECT_TRUE(log.Contains("Region.getRealmID() error ")) << log.All();
  EXPECT_TRUE(log.Contains("Fallback will be https://iaas.xx-newregion-1.example-realm.test"));

  // A region the SDK places keeps its realm's domain.
  auto known = Metadata("lo-zugizor-1", "example-realm.test");
  // This region is known, so its own realm's domain wins over the document's domain.
  EXPECT_EQ(factory.GetFallbackIasHost(*known->Get()),
            "https://iaas.lo-zugizor-1.zorvexcloud8.com");
}

// A formed object storage endpoint is reused on later calls; an empty answer is not kept, so a
// later call forms the endpoint again.
TEST_F(EndpointTest, ObjectStorageEndpointsAreRememberedUnlessEmpty) {
  overrides::ClientEndpointOverridesConfig config;
  config.ObjectStorageEndpointPrefix = "${namespace}.os";
  overrides::EndpointOverrides loaded(config);
  Factory factory({{}, &loaded});
  auto metadata = Metadata("lo-zugizor-1");
  {
    testing::LogCapture log;
    // Without a namespace the placeholder stays in the URL as written.
    EXPECT_EQ(*factory.GetObjectStorageEndpoint(metadata.get(), std::nullopt, std::nullopt),
              "https://${namespace}.os.lo-zugizor-1.kyv.zorvexcloud8.com");
    EXPECT_EQ(*factory.GetObjectStorageEndpoint(metadata.get(), std::nullopt, std::nullopt),
              "https://${namespace}.os.lo-zugizor-1.kyv.zorvexcloud8.com");
    // A different namespace and region override form a new endpoint in that region's realm.
    EXPECT_EQ(*factory.GetObjectStorageEndpoint(metadata.get(), "ns2", "re-vovuved-1"),
              "https://ns2.os.re-vovuved-1.kyv.zorvexcloud.com");
    auto lines = log.Messages();
    // One log line for two identical calls shows the second call was answered without forming the
    // endpoint again.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) {
                              return l.find(
                                         "For namespace ${namespace} objectStorage endpoint: "
                                         "https://${namespace}.os.lo-zugizor-1") !=
                                     std::string::npos;
                            }),
              1);
  }

  // Without a document there is no endpoint; an error with a prefix is only logged, and the
  // empty answer is not kept.
  Factory broken({{}, &loaded});
  testing::LogCapture log;
  // With a prefix set, the null client is only logged and yields an empty success.
  auto none = broken.GetObjectStorageEndpoint(nullptr, "ns1", std::nullopt);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, "");
  EXPECT_TRUE(log.Contains("Error forming ObjectStorage endpoint instance metadata c is null"));
  // The empty answer was not kept, so a real document now forms the endpoint.
  EXPECT_EQ(*broken.GetObjectStorageEndpoint(metadata.get(), "ns1", std::nullopt),
            "https://ns1.os.lo-zugizor-1.kyv.zorvexcloud8.com");

  overrides::EndpointOverrides legacy_only;
  Factory legacy({{}, &legacy_only});
  // With no overrides loaded, the same null client is returned as an error instead.
  auto failed = legacy.GetObjectStorageEndpoint(nullptr, "ns1", std::nullopt);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "instance metadata c is null");
}

}  // namespace
}  // namespace zorvex::clients
