/*
 * Checks how the instance-agent records turn into JSON and text, and back again. ToBodyJSON writes
 * request bodies with sorted keys and leaves out unset values, while ToJSON writes its fields in
 * declaration order with nulls. FromJSON decodes into records and fails on wrong types, and String
 * renders records with <nil> for unset values. The enum tables at the end are checked for exact
 * and case-insensitive lookup.
 */
#include "agent/kyv/instanceagent/models.h"

#include <gtest/gtest.h>

#include "base/format.h"

namespace zorvex::instanceagent {
namespace {

TEST(HeartbeatInfoTest, BodyLeavesOutUnsetFieldsAndEmptyStateWithSortedKeys) {
  HeartbeatInfo h;
  h.InstanceId = "ocid.instance.1";
  h.OsName = "Oracle Linux Server";
  h.AgentVersion = "1.55.4-10";
  h.Message = "";  // set but empty: still sent
  auto body = sdk::ToBodyJSON(h);
  ASSERT_TRUE(body.ok()) << body.error().message();
  // Keys come out sorted, and the unset fields are absent, including the empty InstanceState.
  EXPECT_EQ(*body, R"({"agentVersion":"1.55.4-10","instanceId":"ocid.instance.1","message":"",)"
                   R"("osName":"Oracle Linux Server"})");

  // InstanceState prints as empty rather than <nil> in its text form further down, and it appears
  // in the body once it holds a value.
  h.InstanceState = "RUNNING";
  body = sdk::ToBodyJSON(h);
  ASSERT_TRUE(body.ok());
  EXPECT_NE(body->find(R"("instanceState":"RUNNING")"), std::string::npos);
}

TEST(HeartbeatInfoTest, PlainJSONKeepsFieldOrderAndWritesNulls) {
  HeartbeatInfo h;
  h.InstanceId = "i1";
  auto json = sdk::ToJSON(h);
  ASSERT_TRUE(json.ok());
  // Unlike the body form, unset fields are written as null in declaration order, and instanceState
  // does not appear here at all.
  EXPECT_EQ(*json,
            R"({"instanceId":"i1","compartmentId":null,"availabilityDomain":null,)"
            R"("faultDomain":null,"agentStatus":null,"agentVersion":null,"agentPackageId":null,)"
            R"("osName":null,"osVersion":null,"message":null})");
}

TEST(UpdateInfoTest, DecodesFullAndEmptyBodies) {
  auto full = sdk::FromJSON<UpdateInfo>(R"({
    "latestPackage": {"id": "p1", "name": "zorvex-cloud-agent", "version": "1.56.0-3",
                      "filesize": 73400320123, "sha512": "ab12"},
    "repos": [{"id": "r1", "url": "https://repo.example/r1", "region": "us-ashburn-1"},
              {"url": "https://repo.example/r2"}],
    "unknownKey": true})");
  // The unknown key is ignored rather than treated as an error, and the second repo, lacking an
  // id, decodes with Id unset.
  ASSERT_TRUE(full.ok()) << full.error().message();
  ASSERT_TRUE(full->LatestPackage.has_value());
  EXPECT_EQ(full->LatestPackage->Version, "1.56.0-3");
  // 73400320123 is above the 32-bit range, so this equality needs Filesize to hold it exactly.
  EXPECT_EQ(full->LatestPackage->Filesize, 73400320123);
  ASSERT_EQ(full->Repos.size(), 2u);
  EXPECT_EQ(full->Repos[1].Url, "https://repo.example/r2");
  EXPECT_FALSE(full->Repos[1].Id.has_value());

  auto empty = sdk::FromJSON<UpdateInfo>("{}");
  ASSERT_TRUE(empty.ok());
  EXPECT_FALSE(empty->LatestPackage.has_value());
  EXPECT_TRUE(empty->Repos.empty());
  auto again = sdk::ToBodyJSON(*empty);
  ASSERT_TRUE(again.ok());
  // An empty record writes back as {}: the empty Repos list is left out just like an unset value.
  EXPECT_EQ(*again, "{}");
}

TEST(UpdateInfoTest, RoundTripsThroughBodyJSON) {
  UpdateInfo u;
  // Fields go in the order Id, Name, Version, Filesize, Sha512, the order String prints them. The
  // unset Sha512 is dropped from the body.
  u.LatestPackage = PackageSummary{"p1", "agent", "1.2.3", 42, std::nullopt};
  u.Repos.push_back(Repo{"r1", "https://x/r1", std::nullopt});
  auto body = sdk::ToBodyJSON(u);
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(*body, R"({"latestPackage":{"filesize":42,"id":"p1","name":"agent","version":"1.2.3"},)"
                   R"("repos":[{"id":"r1","url":"https://x/r1"}]})");
  auto back = sdk::FromJSON<UpdateInfo>(*body);
  ASSERT_TRUE(back.ok());
  // Records are compared through their text forms.
  EXPECT_EQ(sdk::PointerString(*back), sdk::PointerString(u));
}

TEST(UpdateInfoTest, WrongTypesAreDecodeErrors) {
  // A string filesize, an object where the repos array belongs, and a cut-off document each fail
  // to decode.
  EXPECT_FALSE(sdk::FromJSON<UpdateInfo>(R"({"latestPackage": {"filesize": "big"}})").ok());
  EXPECT_FALSE(sdk::FromJSON<UpdateInfo>(R"({"repos": {"id": "r"}})").ok());
  EXPECT_FALSE(sdk::FromJSON<UpdateInfo>(R"({"repos": [)").ok());
}

TEST(RecordTextTest, TextFormsFollowReferencesAndShowNil) {
  Repo r{"r1", std::nullopt, "us-x"};
  EXPECT_EQ(r.String(), "{ Id=r1 Url=<nil> Region=us-x }");
  // The %v verb prints a record the same way String does.
  EXPECT_EQ(base::Sprintf("%v", r), r.String());

  UpdateInfo u;
  EXPECT_EQ(u.String(), "{ LatestPackage=<nil> Repos=[] }");
  // Nested records print in braces inside the parent's text, and the list prints in square
  // brackets.
  u.LatestPackage = PackageSummary{"p", std::nullopt, "1.0", 7, "ff"};
  u.Repos = {r};
  EXPECT_EQ(u.String(),
            "{ LatestPackage={ Id=p Name=<nil> Version=1.0 Filesize=7 Sha512=ff } "
            "Repos=[{ Id=r1 Url=<nil> Region=us-x }] }");

  HeartbeatInfo h;
  h.OsVersion = "8.9";
  EXPECT_EQ(h.String(),
            "{ InstanceId=<nil> CompartmentId=<nil> AvailabilityDomain=<nil> FaultDomain=<nil> "
            "AgentStatus=<nil> AgentVersion=<nil> AgentPackageId=<nil> OsName=<nil> "
            "OsVersion=8.9 InstanceState= Message=<nil> }");
}

TEST(EnumTest, TablesLookUpExactlyAndRegardlessOfCase) {
  // Values come back in table order.
  EXPECT_EQ(InstanceAgentPluginStatusEnum::StringValues(),
            (std::vector<std::string>{"RUNNING", "STOPPED", "NOT_SUPPORTED", "INVALID"}));
  EXPECT_TRUE(InstanceAgentCommandInfoDeliveryStateEnum::Mapping("ACKED").has_value());
  EXPECT_FALSE(InstanceAgentCommandInfoDeliveryStateEnum::Mapping("ACKED_CANCELED").has_value());
  // Mapping matches exactly, so lower-case asc fails. MappingLowerCase matches regardless of case
  // and returns the table's upper-case value.
  EXPECT_FALSE(ListInstanceAgentCommandsSortOrderEnum::Mapping("asc").has_value());
  auto m = ListInstanceAgentCommandsSortOrderEnum::MappingLowerCase("asc");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->value(), "ASC");
  // The instance-state enum has an empty table.
  EXPECT_TRUE(HeartbeatInfoInstanceStateEnum::StringValues().empty());
}

}  // namespace
}  // namespace zorvex::instanceagent
