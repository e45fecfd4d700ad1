/*
 * Tests how a heartbeat is built and how a failed one is classified. The first test builds a
 * heartbeat twice from one agent, once with an empty message buffer and once after logging two
 * lines, and checks that building it drains the buffer. The second test feeds a table of errors to
 * heartbeatUnjudged and compares each result with the expected one.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "sdk/core/http.h"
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

  // With nothing logged, the body still carries a "message" key, and the expected osVersion is the
  // given "8.9" followed by "-aarch64".
  auto empty = sdk::ToBodyJSON(getHeartBeat(md, a->identity(), a->messages()));
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(nlohmann::json::parse(*empty), nlohmann::json::parse(R"({
      "instanceId":"kyvid1.instance.1","compartmentId":"kyvid1.compartment.1",
      "availabilityDomain":"AD-1","faultDomain":"FAULT-DOMAIN-2","agentStatus":"Running",
      "agentVersion":"1.55.4-10","agentPackageId":"","osName":"Zorvex Linux Server",
      "osVersion":"8.9-aarch64","message":""})"));

  // Each logged message ends in a newline, so "first 1" and "second" join as "first 1\nsecond\n".
  a->messages().logMessagesf("first %d", 1);
  a->messages().logMessagesf("second");
  instanceagent::HeartbeatInfo info = getHeartBeat(md, a->identity(), a->messages());
  EXPECT_EQ(info.Message, "first 1\nsecond\n");
  EXPECT_EQ(a->messages().getLogMessages(), "") << "the buffer was taken whole";
}

// Whether a failed heartbeat can have been judged for its content is read from the answer to
// the heartbeat itself: the error's own response. An answer deeper in the causes (the
// authentication service's 400 while the request was signed) leaves the heartbeat unjudged.
TEST(HeartbeatUnjudgedTest, OnlyTheHeartbeatsOwnAnswerJudgesIt) {
  // Builds an error whose only detail is a response with this status code and no body.
  auto answered = [](int status) {
    auto response = std::make_shared<sdk::Response>();
    response->status_code = status;
    return base::Error("answered").WithDetail(std::make_shared<sdk::ResponseDetail>(response));
  };
  struct Case {
    const char* name;
    base::Error err;
    bool unjudged;
  };
  // The last case wraps a 400 with %w, so the response sits in a cause rather than in the error's
  // own detail, and the heartbeat counts as unjudged.
  const Case cases[] = {
      {"no answer", base::Error("connection refused"), true},
      {"500", answered(500), true},
      {"503", answered(503), true},
      {"429", answered(429), true},
      {"408", answered(408), true},
      {"401", answered(401), true},
      {"400", answered(400), false},
      {"404", answered(404), false},
      {"409", answered(409), false},
      {"a 200 whose body did not decode", answered(200), false},
      {"the authentication service's 400 while signing",
       base::Errorf("failed to renew security token: %w", answered(400)), true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(heartbeatUnjudged(c.err), c.unjudged) << c.name;
  }
}

}  // namespace
}  // namespace zorvex::updater
