#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/kyv/instancemetadata/instancemetadata.h"
#include "base/format.h"

namespace zorvex::instancemetadata {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::Pair;

TEST(DecodeTest, ANewerDocumentKeepsWhatItDoesNotMention) {
  InstanceMetadata md;
  ASSERT_TRUE(DecodeInto(R"({"id":"kyvid1.instance.a","shape":"VM.Small",
      "freeformTags":{"team":"blue","env":"dev"},
      "agentConfig":{"monitoringDisabled":true,"pluginsConfig":[{"name":"Bastion","desiredState":"ENABLED"}]},
      "regionInfo":{"realmKey":"vyr1","regionIdentifier":"north-1"}})",
                         &md)
                  .ok());
  ASSERT_TRUE(DecodeInto(R"({"id":"kyvid1.instance.b","freeformTags":{"env":"prod","owner":"ops"},
      "agentConfig":{"pluginsConfig":[{"name":"Run Command","desiredState":"DISABLED"}]},
      "regionInfo":{"regionKey":"NTH"}})",
                         &md)
                  .ok());

  EXPECT_EQ(md.ID, "kyvid1.instance.b");
  EXPECT_EQ(md.Shape, "VM.Small");  // absent from the newer document
  EXPECT_THAT(md.FreeformTags,
              ElementsAre(Pair("env", "prod"), Pair("owner", "ops"), Pair("team", "blue")));
  ASSERT_TRUE(md.AgentConfig.has_value());
  EXPECT_TRUE(md.AgentConfig->MonitoringDisabled);
  ASSERT_EQ(md.AgentConfig->PluginsConfig.size(), 1u);  // a list is replaced, not merged
  EXPECT_EQ(md.AgentConfig->PluginsConfig[0].Name, "Run Command");
  ASSERT_TRUE(md.RegionInfo.has_value());
  EXPECT_EQ(md.RegionInfo->RealmKey, "vyr1");
  EXPECT_EQ(md.RegionInfo->RegionKey, "NTH");
}

TEST(DecodeTest, NullClearsOptionalRecordsAndMaps) {
  InstanceMetadata md;
  ASSERT_TRUE(
      DecodeInto(R"({"agentConfig":{},"regionInfo":{},"freeformTags":{"a":"b"}})", &md).ok());
  ASSERT_TRUE(
      DecodeInto(R"({"agentConfig":null,"regionInfo":null,"freeformTags":null})", &md).ok());
  EXPECT_FALSE(md.AgentConfig.has_value());
  EXPECT_FALSE(md.RegionInfo.has_value());
  EXPECT_TRUE(md.FreeformTags.empty());
}

struct BadDocument {
  std::string label;
  std::string document;
  std::string message;
};

TEST(DecodeTest, BadDocumentsAreClearErrors) {
  const BadDocument cases[] = {
      {"empty", "", "cannot decode instance metadata: the document is empty"},
      {"cut short", R"({"id":"kyvid1.inst)",
       "cannot decode instance metadata: [json.exception.parse_error"},
      {"not JSON", "<html>busy</html>",
       "cannot decode instance metadata: [json.exception.parse_error"},
      {"array", "[1,2]",
       "cannot decode instance metadata: the document is an array, want an object"},
      {"number for text", R"({"id":7})",
       R"(cannot decode instance metadata: "id" is a number, want a string)"},
      {"text for boolean", R"({"agentConfig":{"monitoringDisabled":"true"}})",
       R"("agentConfig.monitoringDisabled" is a string, want a boolean)"},
      {"object for list", R"({"agentConfig":{"pluginsConfig":{"name":"x"}}})",
       R"("agentConfig.pluginsConfig" is an object, want an array)"},
      {"text in list", R"({"agentConfig":{"pluginsConfig":["Bastion"]}})",
       R"("agentConfig.pluginsConfig[0]" is a string, want an object)"},
      {"number in map", R"({"freeformTags":{"n":1}})",
       R"("freeformTags.n" is a number, want a string)"},
      {"text for record", R"({"regionInfo":"north-1"})",
       R"("regionInfo" is a string, want an object)"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.label);
    InstanceMetadata md;
    md.ID = "kept";
    base::Status st = DecodeInto(tc.document, &md);
    ASSERT_FALSE(st.ok());
    EXPECT_THAT(st.error().message(), HasSubstr(tc.message));
    EXPECT_TRUE(st.error().Is(base::ErrorKind::kDecode));
  }
}

TEST(DecodeTest, AWrongTypeSpoilsOnlyItsOwnField) {
  InstanceMetadata md;
  md.Shape = "VM.Small";
  base::Status st =
      DecodeInto(R"({"shape":["x"],"id":"kyvid1.instance.a","hostname":"web-1"})", &md);
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(md.Shape, "VM.Small");
  EXPECT_EQ(md.ID, "kyvid1.instance.a");
  EXPECT_EQ(md.HostName, "web-1");
}

TEST(DecodeTest, IdentityDocument) {
  IdentityMetadata id;
  ASSERT_TRUE(DecodeInto(R"({"cert.pem":"C","intermediate.pem":"I","key.pem":"K",
      "customer-ca-bundle.pem":"1","identity-ca-bundle.pem":"2","internal-ca-bundle.pem":"3",
      "transitional-ca-bundle.pem":"4","other":5})",
                         &id)
                  .ok());
  EXPECT_EQ(id.CertPem + id.IntermediatePem + id.KeyPem, "CIK");
  EXPECT_EQ(id.CustomerCABundlePem + id.IdentityCABundlePem + id.InternalCABundlePem +
                id.TransitionalCABundlePem,
            "1234");
  EXPECT_THAT(DecodeInto(R"({"key.pem":false})", &id).error().message(),
              HasSubstr(R"(cannot decode identity metadata: "key.pem" is a boolean)"));
}

// A text may be as long as the document's cap allows: a realm's CA bundle of any length. The
// document itself stays bounded.
TEST(DecodeTest, ATextMayFillTheDocumentsCap) {
  const size_t cap = size_t{1} << 20;
  const std::string head = R"({"customer-ca-bundle.pem":")";
  IdentityMetadata id;
  base::Status st = DecodeInto(head + std::string(cap - head.size() - 2, 'c') + "\"}", &id);
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(id.CustomerCABundlePem.size(), cap - head.size() - 2);
  st = DecodeInto(head + std::string(cap - head.size() - 1, 'c') + "\"}", &id);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(),
            "cannot decode identity metadata: JSON document larger than 1048576 bytes");
}

// A document broken inside the private key: the error (which is logged) names the fault and its
// place, never the text the parser had read of the key.
TEST(DecodeTest, ABrokenIdentityDocumentKeepsTheKeyOutOfTheError) {
  const std::string key = "-----BEGIN RSA PRIVATE KEY-----\\nMIIEsecretsecret";
  const std::string cases[] = {
      R"({"cert.pem":"C","key.pem":")" + key,                     // cut short
      R"({"cert.pem":"C","key.pem":")" + key + "\n" + "rest\"}",  // raw line feed in the text
      R"({"cert.pem":"C","key.pem":")" + key + R"(\q"})",         // bad escape
  };
  for (const auto& document : cases) {
    SCOPED_TRACE(document);
    IdentityMetadata id;
    base::Status st = DecodeInto(document, &id);
    ASSERT_FALSE(st.ok());
    EXPECT_THAT(st.error().message(),
                HasSubstr("cannot decode identity metadata: [json.exception.parse_error"));
    EXPECT_THAT(st.error().message(), Not(HasSubstr("secret")));
    EXPECT_THAT(st.error().message(), Not(HasSubstr("BEGIN")));
  }
}

TEST(DesiredStateTest, TextForm) {
  EXPECT_EQ(base::Sprintf("%v %v %v %v", DesiredState(DesiredState::kEnable),
                          DesiredState(DesiredState::kDisable),
                          DesiredState(DesiredState::kUnknown), DesiredState(7)),
            "Enable Disable Unknown unknown state: 7");
}

}  // namespace
}  // namespace zorvex::instancemetadata
