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
  auto first = heartbeatAttempt(request, "");
  if (first.ok() || !isTransportLevelError(first.error()) || fallbackHost.empty()) return first;
  logger::Printf("%v\n", first.error());
  logger::Printf("Falling back to %v\n", fallbackHost);
  return heartbeatAttempt(request, fallbackHost);
}

base::Result<instanceagent::HeartbeatResponse> agent::heartbeatAttempt(
    const instanceagent::HeartbeatRequest& request, const std::string& hostOverride) {
  auto client = getHeartbeatClient();
  if (!client.ok()) {
    logger::Print("could not initialize heartbeat client, " + client.error().message());
    return client.error();
  }
  std::shared_ptr<instanceagent::HeartbeatClient> c = *client;
  if (!hostOverride.empty()) {
    // As for the update client: a copy with the fallback host takes the cached one's place.
    auto moved = std::make_shared<instanceagent::HeartbeatClient>(*c);
    moved->Host = hostOverride;
    heartbeatClient.Set(moved);
    c = moved;
  }
  const base::MonoTime start = clock_->Monotonic();
  base::Result<instanceagent::HeartbeatResponse> sent =
      c->Heartbeat(sdk::Context::Background(), request);
  base::Duration took = tookSince(*clock_, start);
  if (!sent.ok()) {
    logger::Printf("Failed to send heartbeat: took: %v, %v", took, sent.error());
    return sent;
  }
  logger::Printf("Sent Heartbeat with wmk-request-id: %v; status: %v; took: %v ",
                 base::CutText(sent->WmkRequestId.value_or("")),
                 sent->RawResponse ? sent->RawResponse->status_code : 0, took);
  return sent;
}

void heartbeat::Run() {
  std::shared_ptr<updater::agent> a = agent.lock();
  if (!a) return;
  a->postHeartbeat();
}

}  // namespace zorvex::updater
