/*
 * Checks how the region registry turns short codes and identifiers into regions, builds service
 * endpoints from templates, and learns new regions from three sources: the KYV_REGION_METADATA
 * variable, a regions file in the home folder and the instance metadata service. It also checks
 * how a developer-tool file enables services and can restrict regions. Each fixture test installs
 * its own RegionRegistry as the process-wide one, so free functions such as StringToRegion and
 * Region act on it. A learned region keeps resolving after its source is gone. The regions file is
 * read once per registry, and the metadata service stops being asked once it returns a body.
 */
#include "sdk/config/region.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "base/strings.h"
#include "sdk/core/log.h"
#include "sdk/sdk_test_util.h"
#include "testing/fake_env.h"
#include "testing/fake_metadata_server.h"
#include "testing/scoped_process_wide.h"
#include "testing/temp_dir.h"

namespace zorvex::sdk {
namespace {

using testing::FakeEnv;
using testing::FakeMetadataServer;
using ::testing::HasSubstr;

// Second-level domain of realm vyr1; the tests also expect it for regions with no known realm.
constexpr char kVyr1Domain[] = "zorvexcloud.com";
// The endpoint functions fill {region} and {secondLevelDomain} from the region and its realm.
constexpr char kAgentTemplate[] = "https://instance-agent.{region}.kyv.{secondLevelDomain}";

// Builds one region record in the form the registry reads; arguments are pasted in unescaped, so
// they must hold no quotes, and an empty argument yields an empty member.
std::string Record(const std::string& realm, const std::string& domain, const std::string& key,
                   const std::string& id) {
  return R"({"realmKey":")" + realm + R"(","realmDomainComponent":")" + domain +
         R"(","regionKey":")" + key + R"(","regionIdentifier":")" + id + R"("})";
}

// Every test gets a registry of its own (installed as the process-wide one), an empty home
// folder and an environment of its own, empty until the test sets a variable.
class RegionTest : public ::testing::Test {
 protected:
  RegionTest() { Fresh(); }

  // Destroying the old guard before emplacing the new one keeps the two from overlapping; the
  // registry reads home_ and env_ through hooks, so later env_.Set calls reach it.
  void Fresh() {
    RegionRegistry::Options options;
    options.home_folder = [this] { return home_.path(); };
    options.env = env_.Lookup();
    registry_ = std::make_shared<RegionRegistry>(options);
    installed_.reset();
    installed_.emplace(ProcessRegionRegistry(), registry_);
  }

  testing::TempDir home_;
  FakeEnv env_;
  std::shared_ptr<RegionRegistry> registry_;
  // Optional so that Fresh can replace the guard and a derived destructor can end it early.
  std::optional<testing::ScopedProcessWide<RegionRegistry>> installed_;
};

TEST_F(RegionTest, BuiltinDataIsConsistent) {
  const auto& data = BuiltinRealmData();
  std::set<std::string> realms, codes, ids;
  std::map<std::string, std::set<std::string>> realms_of_domain;
  for (const auto& realm : data) {
    EXPECT_TRUE(realms.insert(std::string(realm.realm)).second) << realm.realm;
    realms_of_domain[std::string(realm.domain)].insert(std::string(realm.realm));
    for (const auto& [code, id] : realm.regions) {
      EXPECT_EQ(code.size(), 3u) << code;
      EXPECT_EQ(base::ToLower(code), code);
      EXPECT_TRUE(codes.insert(std::string(code)).second) << code;
      EXPECT_TRUE(ids.insert(std::string(id)).second) << id;
    }
  }
  // Exactly these 17 realms exist; with the shared domain they give the 16 domain keys checked
  // below.
  EXPECT_EQ(realms, (std::set<std::string>{"vyr1", "vyr2", "vyr3", "vyr4", "vyr8", "vyr9", "vyr10",
                                           "vyr14", "vyr15", "vyr19", "vyr20", "vyr21", "vyr23",
                                           "vyr24", "vyr26", "vyr29", "vyr35"}));
  // 73 distinct identifiers, matched by both counts of a registry that has learned nothing yet.
  EXPECT_EQ(ids.size(), 73u);
  EXPECT_EQ(registry_->ShortCodeCount(), 73u);
  EXPECT_EQ(registry_->RegionCount(), 73u);
  // vyr2 and vyr3 share one domain; every other realm has its own.
  EXPECT_EQ(realms_of_domain.size(), 16u);
  for (const auto& [domain, of] : realms_of_domain) {
    if (of.size() > 1) {
      EXPECT_EQ(of, (std::set<std::string>{"vyr2", "vyr3"})) << domain;
    }
  }
}

TEST_F(RegionTest, ShortCodesAndIdentifiersInAnyCaseResolve) {
  // Lookup ignores case for both short codes and identifiers, and each of these inputs gives the
  // lower-case identifier.
  for (const char* text : {"IAD", "iad", "re-vovuved-1", "RE-VOVUVED-1", "Iad"}) {
    EXPECT_EQ(StringToRegion(text).str(), "re-vovuved-1") << text;
  }
  EXPECT_EQ(StringToRegion("PHX").str(), "us-phoenix-1");
  EXPECT_EQ(StringToRegion("pbt").RealmID().value(), "vyr2");
  EXPECT_EQ(StringToRegion("dku").RealmID().value(), "vyr35");
}

TEST_F(RegionTest, EndpointsFromTemplates) {
  const Region iad("re-vovuved-1");
  EXPECT_EQ(iad.EndpointForTemplate("instance-agent", kAgentTemplate),
            std::string("https://instance-agent.re-vovuved-1.kyv.") + kVyr1Domain);
  EXPECT_EQ(iad.Endpoint("auth"), std::string("auth.re-vovuved-1.") + kVyr1Domain);
  EXPECT_EQ(iad.EndpointForTemplate("auth", ""), iad.Endpoint("auth"));
  // Each placeholder is filled once: the second {region} is left as text.
  EXPECT_EQ(iad.EndpointForTemplate("svc", "https://{serviceEndpointPrefix}.{region}.{region}"),
            "https://svc.re-vovuved-1.{region}");
  // A region in another realm takes that realm's domain for {secondLevelDomain}.
  EXPECT_EQ(Region("pe-zumisile-1")
                .EndpointForTemplate("iaas", "https://iaas.{region}.{secondLevelDomain}"),
            "https://iaas.pe-zumisile-1.zorvexgovcloud.com");
}

TEST_F(RegionTest, DottedRegions) {
  // A region containing a dot supplies its own domain: the template is cut after {region}, and
  // Endpoint appends nothing.
  const Region dotted("xx-dotted-1.example.test");
  EXPECT_EQ(dotted.EndpointForTemplate("instance-agent", kAgentTemplate),
            "https://instance-agent.xx-dotted-1.example.test");
  EXPECT_EQ(dotted.Endpoint("auth"), "auth.xx-dotted-1.example.test");
  // The third argument replaces the service name written in the template, so instance-agent
  // becomes named.
  EXPECT_EQ(dotted.EndpointForTemplateDottedRegion("x", kAgentTemplate, "named").value(),
            "https://named.xx-dotted-1.example.test");

  struct Case {
    const char* endpoint_template;
    const char* error;
  } cases[] = {
      {"instance-agent.{region}",
       "invalid serviceEndpointTemplates. ServiceEndpointTemplate should start with https://"},
      {"https://nodots", "Endpoint service name not present in endpoint template"},
      {"",
       "EndpointForTemplateDottedRegion function requires endpointServiceName or "
       "serviceEndpointTemplate, no endpointServiceName or serviceEndpointTemplate provided"},
  };
  // For each bad template the Result form returns the listed text, and EndpointForTemplate returns
  // an empty string.
  for (const auto& c : cases) {
    auto r = dotted.EndpointForTemplateDottedRegion("svc", c.endpoint_template, "");
    ASSERT_FALSE(r.ok()) << c.endpoint_template;
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_EQ(dotted.EndpointForTemplate("svc", c.endpoint_template), "");
  }
}

TEST_F(RegionTest, UnknownRegionWithoutSourcesStaysUnknown) {
  testutil::ScopedLogger log(kLogDebug);
  // Unresolved input keeps its original case; the realm lookup fails, Endpoint falls back to
  // vyr1's domain, and the log shows that the built-in list and the variable were both checked.
  Region r = StringToRegion("Xx-New-1");
  EXPECT_EQ(r.str(), "Xx-New-1");
  ASSERT_FALSE(r.RealmID().ok());
  EXPECT_EQ(r.RealmID().error().message(), "cannot find realm for region : Xx-New-1");
  EXPECT_EQ(r.Endpoint("auth"), std::string("auth.Xx-New-1.") + kVyr1Domain);
  EXPECT_THAT(log.All(), HasSubstr("region named: Xx-New-1, is not recognized from hard-coded "
                                   "region list, will check Region metadata info"));
  EXPECT_THAT(log.All(), HasSubstr("The Region Metadata Schema wasn't set in env variable - "
                                   "KYV_REGION_METADATA."));

  // The fallback domain comes from KYV_DEFAULT_REALM, read when Endpoint is called, so it changes
  // the result for r, which was created earlier.
  env_.Set("KYV_DEFAULT_REALM", "fallback.example.test");
  EXPECT_EQ(r.Endpoint("auth"), "auth.Xx-New-1.fallback.example.test");
}

TEST_F(RegionTest, RegionFromEnvironmentVariableIsLearnedOnce) {
  // Realm, code and identifier are stored lower-cased: VYR77 is reported as vyr77, and XNW
  // resolves to xx-new-1.
  env_.Set("KYV_REGION_METADATA", Record("VYR77", "new.example.test", "XNW", "Xx-New-1"));
  Region r = StringToRegion("xx-new-1");
  EXPECT_EQ(r.str(), "xx-new-1");
  EXPECT_EQ(r.RealmID().value(), "vyr77");
  EXPECT_EQ(r.EndpointForTemplate("instance-agent", kAgentTemplate),
            "https://instance-agent.xx-new-1.kyv.new.example.test");
  // Learned: the short code now resolves without the variable.
  env_.Set("KYV_REGION_METADATA", std::nullopt);
  EXPECT_EQ(StringToRegion("XNW").str(), "xx-new-1");
}

TEST_F(RegionTest, BadRegionMetadataIsIgnored) {
  // Each value has an empty, missing or non-string member, or is not a JSON object, so it is
  // refused: the input stays unresolved and the registry keeps its 73 built-ins.
  struct Case {
    std::string value;
    std::string log;
  } cases[] = {
      {Record("vyr77", "new.example.test", "", "xx-new-1"),
       "Region metadata schema regionKey is provided,but content is empty."},
      {R"({"realmKey":"vyr77","realmDomainComponent":"d","regionIdentifier":"xx-new-1"})",
       "Region metadata schema regionKey is not provided, please update the content"},
      {R"({"realmKey":"vyr77","realmDomainComponent":"d","regionKey":7,"regionIdentifier":"x"})",
       "Region metadata schema regionKey is not provided, please update the content"},
      {"not json {", "Can't unmarshal env var, the error info is"},
      {"[1,2]", "Region metadata schema realmKey is not provided"},
  };
  for (const auto& c : cases) {
    // A fresh registry per case keeps one case's outcome from affecting the next.
    Fresh();
    testutil::ScopedLogger log(kLogDebug);
    env_.Set("KYV_REGION_METADATA", c.value);
    Region r = StringToRegion("xx-new-1");
    EXPECT_EQ(r.str(), "xx-new-1") << c.value;
    EXPECT_FALSE(r.RealmID().ok()) << c.value;
    EXPECT_EQ(registry_->RegionCount(), 73u);
    EXPECT_THAT(log.All(), HasSubstr(c.log)) << c.value;
  }
}

TEST_F(RegionTest, RegionsFileIsReadOncePerProcess) {
  // Three records, the middle one with an empty identifier, so two are learned: 73 + 2 = 75.
  home_.WriteFile(".kyv/regions-config.json",
                  "[" + Record("vyr88", "eighty.example.test", "aaa", "aa-one-1") + "," +
                      Record("vyr88", "eighty.example.test", "bbb", "") + "," +
                      Record("vyr88", "eighty.example.test", "ccc", "cc-three-1") + "]");
  EXPECT_EQ(StringToRegion("AAA").str(), "aa-one-1");
  // Every valid record was added, the one with an empty member was not.
  EXPECT_EQ(StringToRegion("ccc").str(), "cc-three-1");
  EXPECT_EQ(registry_->RegionCount(), 75u);

  // The rewrite is ignored: ddd stays unresolved and is returned as given.
  home_.WriteFile(".kyv/regions-config.json",
                  "[" + Record("vyr88", "eighty.example.test", "ddd", "dd-four-1") + "]");
  testutil::ScopedLogger log(kLogDebug);
  EXPECT_EQ(StringToRegion("ddd").str(), "ddd");
  EXPECT_THAT(log.All(),
              HasSubstr("metadata region config file had already been checked, no need to check "
                        "again."));
}

TEST_F(RegionTest, RegionsFileThatIsNotAListChangesNothing) {
  // A single object instead of a list teaches nothing.
  home_.WriteFile(".kyv/regions-config.json", Record("vyr88", "e.example.test", "aaa", "aa-1"));
  EXPECT_EQ(StringToRegion("aaa").str(), "aaa");
  EXPECT_EQ(registry_->RegionCount(), 73u);
}

TEST_F(RegionTest, KnownRegionIsNotAddedAgain) {
  testutil::ScopedLogger log(kLogDebug);
  // A record whose identifier is already known is dropped whole: the realm stays vyr1, and the new
  // code zzz is not learned.
  registry_->AddRegionMetadata({"vyr99", "other.example.test", "zzz", "re-vovuved-1"});
  EXPECT_EQ(Region("re-vovuved-1").RealmID().value(), "vyr1");
  EXPECT_EQ(StringToRegion("zzz").str(), "zzz");
  EXPECT_THAT(log.All(),
              HasSubstr("Region re-vovuved-1 has already been added, no need to add again."));
}

class RegionMetadataServiceTest : public RegionTest {
 protected:
  RegionMetadataServiceTest() {
    // Points the metadata requests at the fake server.
    env_.Set("KYV_METADATA_BASE_URL", "http://" + server_.host() + "/wmk/v2");
  }
  // The registry's dispatcher keeps its connection open: close it before the server stops.
  ~RegionMetadataServiceTest() override {
    // server_ belongs to this derived class and is destroyed before the base members, so both
    // holders of the registry are released here first.
    installed_.reset();
    registry_.reset();
  }
  size_t Requests() {
    return server_.RequestCount(FakeMetadataServer::Version::kV2, "instance/regionInfo");
  }
  FakeMetadataServer server_;
};

TEST_F(RegionMetadataServiceTest, AskedOnlyWhenEnabledAndUntilOneSuccess) {
  server_.SetRegionInfo(Record("vyr90", "ninety.example.test", "nnn", "nn-ninety-1"));
  // Before the lookup is enabled the service is never asked, even for a region it would know.
  EXPECT_EQ(StringToRegion("nn-ninety-1").str(), "nn-ninety-1");
  EXPECT_FALSE(StringToRegion("nn-ninety-1").RealmID().ok());
  EXPECT_EQ(Requests(), 0u);

  // A failing answer leaves the lookup allowed.
  testutil::ScopedLogger log(kLogDebug);
  // The 503 answer makes the first enabled lookup fail; it counts as a request but leaves the
  // region unknown.
  server_.Serve(FakeMetadataServer::Version::kV2, "instance/regionInfo", {503, "busy"});
  EnableInstanceMetadataServiceLookup();
  EXPECT_EQ(StringToRegion("nn-ninety-1").str(), "nn-ninety-1");
  EXPECT_EQ(Requests(), 1u);
  EXPECT_TRUE(registry_->InstanceMetadataLookupAllowed());
  EXPECT_THAT(log.All(), HasSubstr("Failed to get instance metadata. Error: HTTP Get failed: URL: "
                                   "http://" +
                                   server_.host() + "/wmk/v2/instance/regionInfo, Status: 503"));

  // Once an answer succeeds the region is learned and lookups are turned off, so the later unknown
  // region adds no request and the count stays at 2.
  server_.SetRegionInfo(Record("vyr90", "ninety.example.test", "nnn", "nn-ninety-1"));
  EXPECT_EQ(StringToRegion("NN-NINETY-1").str(), "nn-ninety-1");
  EXPECT_EQ(Region("nn-ninety-1").RealmID().value(), "vyr90");
  EXPECT_FALSE(registry_->InstanceMetadataLookupAllowed());
  EXPECT_EQ(StringToRegion("other-unknown-1").str(), "other-unknown-1");
  EXPECT_EQ(Requests(), 2u);
  // Version 2 requests carry the bearer header; the fake refuses them otherwise.
  EXPECT_EQ(server_.http().Requests().back().Header("Authorization"), "Bearer Zorvex");
}

// Any fetched body turns the lookup off, even one that fails to decode or lacks members.
TEST_F(RegionMetadataServiceTest, UndecodableAnswersAreLoggedAndIgnored) {
  struct Case {
    std::string body;
    std::string log;
  } cases[] = {
      {"<html>", "Failed to unmarshal the response content: <html> \nError:"},
      {R"({"realmKey":1})", "Failed to unmarshal the response content:"},
      {R"({"realmKey":"vyr90"})", "Region information is not valid."},
  };
  for (const auto& c : cases) {
    Fresh();
    testutil::ScopedLogger log(kLogDebug);
    server_.SetRegionInfo(c.body);
    // Enabled again in each case because each case installs a new registry.
    EnableInstanceMetadataServiceLookup();
    EXPECT_EQ(StringToRegion("nn-ninety-1").str(), "nn-ninety-1");
    EXPECT_THAT(log.All(), HasSubstr(c.log)) << c.body;
    // The document was fetched: the service is not asked again.
    EXPECT_FALSE(registry_->InstanceMetadataLookupAllowed());
  }
}

TEST_F(RegionMetadataServiceTest, NoServiceMeansTransportFailure) {
  // With the server stopped the request fails in transport, which, like an HTTP error, keeps the
  // lookup allowed.
  server_.Stop();
  testutil::ScopedLogger log(kLogDebug);
  EnableInstanceMetadataServiceLookup();
  EXPECT_EQ(StringToRegion("nn-ninety-1").str(), "nn-ninety-1");
  EXPECT_THAT(log.All(), HasSubstr("Failed to get instance metadata. Error: failed to call "
                                   "instance metadata service. Error:"));
  EXPECT_TRUE(registry_->InstanceMetadataLookupAllowed());
}

TEST_F(RegionTest, DeveloperToolServicesAndRegions) {
  // Service names match while ignoring case and separators: Object-Storage matches objectstorage
  // and instance agent matches InstanceAgent, while the unlisted auth is disabled.
  home_.WriteFile(".kyv/developer-tool-configuration.json",
                  R"({"provider":"Test Cloud","allowOnlyDeveloperToolConfigurationRegions":false,
                      "services":["Object-Storage","instance agent"],
                      "regions":[)" +
                      Record("vyr70", "dev.example.test", "dvx", "dv-one-1") + "]}");
  EXPECT_TRUE(CheckForEnabledServices("objectstorage"));
  EXPECT_TRUE(CheckForEnabledServices("InstanceAgent"));
  EXPECT_FALSE(CheckForEnabledServices("auth"));
  // Not restricted: built-in regions still resolve and developer-tool regions are learned.
  EXPECT_EQ(StringToRegion("iad").str(), "re-vovuved-1");
  EXPECT_EQ(StringToRegion("dvx").str(), "dv-one-1");

  {
    // The variable turns restriction on despite the file's false; the table then holds only the
    // developer-tool region, so even re-vovuved-1 loses its realm.
    env_.Set("KYV_ALLOW_ONLY_DEVELOPER_TOOL_CONFIGURATION_REGIONS", "true");
    EXPECT_EQ(StringToRegion("dv-one-1").str(), "dv-one-1");
    EXPECT_EQ(registry_->RegionCount(), 1u);
    EXPECT_FALSE(Region("re-vovuved-1").RealmID().ok());
    // Unknown region: the domain falls back to vyr1's even though the table lost it.
    EXPECT_EQ(Region("re-vovuved-1").Endpoint("x"), std::string("x.re-vovuved-1.") + kVyr1Domain);
  }
}

TEST_F(RegionTest, WithoutDeveloperToolEveryServiceIsEnabled) {
  testutil::ScopedLogger log(kLogDebug);
  // With no developer-tool file every service is reported enabled.
  EXPECT_TRUE(CheckForEnabledServices("anything"));
  EXPECT_THAT(log.All(), HasSubstr("No Developer Tool Config File provided."));
  EXPECT_THAT(DisabledServiceError().message(),
              HasSubstr("the Developer Tool configuration disabled this service"));
}

TEST(RegionTemplateParams, LeftoverPlaceholdersAreRemoved) {
  // Every {...} group is removed with its contents, whatever its name; a brace that never closes
  // is kept.
  EXPECT_EQ(RemoveTemplateParams(
                "https://{namespaceName+Dot}objectstorage.re-vovuved-1.{x}{y}z.example.test"),
            "https://objectstorage.re-vovuved-1.z.example.test");
  EXPECT_EQ(RemoveTemplateParams("a{b"), "a{b");
}

TEST(MetadataBase, FromEnvironmentUnlessEmpty) {
  FakeEnv env;
  // An unset or empty variable gives the default base URL; any other value is used as is.
  EXPECT_EQ(MetadataBaseURL(env.Lookup()), kDefaultMetadataBaseURL);
  env.Set("KYV_METADATA_BASE_URL", "");
  EXPECT_EQ(MetadataBaseURL(env.Lookup()), kDefaultMetadataBaseURL);
  env.Set("KYV_METADATA_BASE_URL", "http://127.0.0.1:9/wmk/v2");
  EXPECT_EQ(MetadataBaseURL(env.Lookup()), "http://127.0.0.1:9/wmk/v2");
}

}  // namespace
}  // namespace zorvex::sdk
