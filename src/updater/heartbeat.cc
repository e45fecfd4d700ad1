// The heartbeat job: tells the instance-agent service who this instance is, which system and
// agent version it runs, and what the updater reported since the last heartbeat.
#include "agent/common/logger/logger.h"
#include "base/strings.h"
#include "updater/agent.h"

namespace zorvex::updater {

instanceagent::HeartbeatInfo getHeartBeat(const instancemetadata::InstanceMetadata& md, agent& a) {
  instanceagent::HeartbeatInfo info;
  info.InstanceId = md.ID;
  info.CompartmentId = md.CompartmentID;
  info.AvailabilityDomain = md.AvailabilityDomain;
  info.FaultDomain = md.FaultDomain;
  info.AgentStatus = "Running";
  info.AgentVersion = kUpdaterVersion;
  info.AgentPackageId = "";
  info.OsName = a.osName;
  info.OsVersion = a.osVersion;
  // Taken and cleared in one step under the agent's lock: a message reported meanwhile is
  // either in this body or stays for the next heartbeat.
  info.Message = a.getLogMessages();
  return info;
}

void agent::postHeartbeat() {
  auto breaker = circuitBreakers.GetDefaultCircuitBreaker("heartbeat");
  bool attempted = false;
  std::optional<std::string> taken;
  base::Result<instanceagent::HeartbeatResponse> sent =
      breaker->Execute([&]() -> base::Result<instanceagent::HeartbeatResponse> {
        base::Result<instancemetadata::InstanceMetadata> md = getMetadataClient()->Get();
        if (!md.ok()) return md.error();
        instanceagent::HeartbeatRequest request;
        // From here the messages travel with this heartbeat; they come back if it fails.
        request.HeartbeatInfo = getHeartBeat(*md, *this);
        taken = request.HeartbeatInfo.Message;
        attempted = true;
        return postHeartbeatHelper(request, makers_.fallbackIasHost(*md));
      });
  // An attempt logs its own outcome; only a call that never got that far is logged here.
  if (!sent.ok() && !attempted) logger::Printf("heartbeat err: %v", sent.error());
  // The reports of an undelivered heartbeat are the ones most worth delivering: they go back in
  // front of the newer ones for the next heartbeat instead of being lost.
  if (!sent.ok() && taken) putBackLogMessages(std::move(*taken));
}

base::Result<instanceagent::HeartbeatResponse> agent::postHeartbeatHelper(
    const instanceagent::HeartbeatRequest& request, const std::string& fallbackHost) {
  return callWithFallbackHost(fallbackHost, [&](const std::string& hostOverride) {
    return heartbeatAttempt(request, hostOverride);
  });
}

base::Result<instanceagent::HeartbeatResponse> agent::heartbeatAttempt(
    const instanceagent::HeartbeatRequest& request, const std::string& hostOverride) {
  static constexpr AttemptTexts kTexts = {
      "heartbeat client", "Failed to send heartbeat: took: %v, %v",
      "Sent Heartbeat with wmk-request-id: %v; status: %v; took: %v "};
  return attemptOn(
      heartbeatClient, [this] { return getHeartbeatClient(); }, kTexts, hostOverride,
      [&](instanceagent::HeartbeatClient& c) {
        return c.Heartbeat(sdk::Context::Background(), request);
      });
}

void heartbeat::Run() {
  std::shared_ptr<updater::agent> a = agent.lock();
  if (!a) return;
  a->postHeartbeat();
}

}  // namespace zorvex::updater
