// The heartbeat job: tells the instance-agent service who this instance is, which system and
// agent version it runs, and what the updater reported since the last heartbeat.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "agent/common/circuitbreaker/circuitbreaker.h"
#include "agent/common/scheduler/scheduler.h"
#include "agent/kyv/instanceagent/models.h"
#include "agent/kyv/instancemetadata/instancemetadata.h"
#include "base/result.h"
#include "updater/identity.h"
#include "updater/messages.h"
#include "updater/service_clients.h"

namespace zorvex::updater {

// The heartbeat body: the instance's identity from the metadata, the system and agent version,
// and the whole message buffer, which is emptied. When `returned` is given it is set to how
// many bytes at the start of the message an undelivered heartbeat already put back.
instanceagent::HeartbeatInfo getHeartBeat(const instancemetadata::InstanceMetadata& md,
                                          const AgentIdentity& identity, MessageBuffer& messages,
                                          size_t* returned = nullptr);

// True when a heartbeat that failed with `err` cannot have been judged by the service for its
// content: no answer came (a transport error, no client, a refused call), or the answer was a
// 5xx, 429, 408 or 401. The answer judged is the final one, after the fallback host's attempt.
bool heartbeatUnjudged(const base::Error& err);

// The periodic job. It holds the pieces it works with, never the agent: the messages it takes,
// the shared clients and breakers; each run is one heartbeat.
class heartbeat final : public scheduler::Job {
 public:
  heartbeat(AgentIdentity identity, std::shared_ptr<MessageBuffer> messages,
            std::shared_ptr<ServiceClients> clients,
            std::shared_ptr<circuitbreaker::CircuitBreakers> breakers);

  void Run() override { postHeartbeat(); }

  // One heartbeat through the breaker "heartbeat"; failures are logged.
  void postHeartbeat();
  // One attempt, and a second against `fallbackHost` when the first got no answer at all.
  base::Result<instanceagent::HeartbeatResponse> postHeartbeatHelper(
      const instanceagent::HeartbeatRequest& request, const std::string& fallbackHost);

 private:
  base::Result<instanceagent::HeartbeatResponse> heartbeatAttempt(
      const instanceagent::HeartbeatRequest& request, const std::string& hostOverride);
  // After a heartbeat that failed once it had taken `taken`: the messages go back for the next
  // heartbeat when the service cannot have judged this one, except those put back once already;
  // otherwise they are dropped. A drop is logged with its size and its reason.
  void settleUndeliveredMessages(const MessageBuffer::TakenMessages& taken, const base::Error& err);

  const AgentIdentity identity_;
  std::shared_ptr<MessageBuffer> messages_;
  std::shared_ptr<ServiceClients> clients_;
  std::shared_ptr<circuitbreaker::CircuitBreakers> breakers_;
};

}  // namespace zorvex::updater
