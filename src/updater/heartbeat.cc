// The heartbeat job: tells the instance-agent service who this instance is, which system and
// agent version it runs, and what the updater reported since the last heartbeat.
#include "agent/common/logger/logger.h"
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

void heartbeat::Run() {
  std::shared_ptr<updater::agent> a = agent.lock();
  if (!a) return;
  // The report to the instance-agent service is sent here once its client exists.
}

}  // namespace zorvex::updater
