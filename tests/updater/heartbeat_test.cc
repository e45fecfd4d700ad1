#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "sdk/records/record.h"
#include "updater/job_fixture.h"

namespace zorvex::updater {
namespace {

using ::testing::HasSubstr;

class HeartbeatTest : public testing_jobs::JobFixture {};

TEST_F(HeartbeatTest, BodyCarriesEveryFieldAndTakesTheMessages) {
  auto a = Make("Zorvex Linux Server", "8.9");
  instancemetadata::InstanceMetadata md;
  md.ID = "kyvid1.instance.1";
  md.CompartmentID = "kyvid1.compartment.1";
  md.AvailabilityDomain = "AD-1";
  md.FaultDomain = "FAULT-DOMAIN-2";

  auto empty = sdk::ToBodyJSON(getHeartBeat(md, *a));
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(nlohmann::json::parse(*empty), nlohmann::json::parse(R"({
      "instanceId":"kyvid1.instance.1","compartmentId":"kyvid1.compartment.1",
      "availabilityDomain":"AD-1","faultDomain":"FAULT-DOMAIN-2","agentStatus":"Running",
      "agentVersion":"1.55.4-10","agentPackageId":"","osName":"Zorvex Linux Server",
      "osVersion":"8.9-aarch64","message":""})"));

  a->logMessagesf("first %d", 1);
  a->logMessagesf("second");
  instanceagent::HeartbeatInfo info = getHeartBeat(md, *a);
  EXPECT_EQ(info.Message, "first 1\nsecond\n");
  EXPECT_EQ(a->getLogMessages(), "") << "the buffer was taken whole";
}

}  // namespace
}  // namespace zorvex::updater
