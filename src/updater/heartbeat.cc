#include "updater/heartbeat.h"

#include <utility>

#include "agent/common/logger/logger.h"
#include "base/strings.h"
#include "sdk/core/http.h"
#include "updater/service_call.h"

namespace zorvex::updater {

instanceagent::HeartbeatInfo getHeartBeat(const instancemetadata::InstanceMetadata& md,
                                          const AgentIdentity& identity, MessageBuffer& messages,
                                          size_t* returned) {
  instanceagent::HeartbeatInfo info;
  info.InstanceId = md.ID;
  info.CompartmentId = md.CompartmentID;
  info.AvailabilityDomain = md.AvailabilityDomain;
  info.FaultDomain = md.FaultDomain;
  info.AgentStatus = "Running";
  info.AgentVersion = kUpdaterVersion;
  info.AgentPackageId = "";
  info.OsName = identity.osName;
  info.OsVersion = identity.osVersion;
  // Taken and cleared in one step under the buffer's lock: a message reported meanwhile is
  // either in this body or stays for the next heartbeat.
  MessageBuffer::TakenMessages taken = messages.takeLogMessages();
  info.Message = std::move(taken.text);
  if (returned != nullptr) *returned = taken.returned;
  return info;
}

namespace {

// The HTTP status of the answer to the heartbeat itself, which rides as the failed call's own
// detail; 0 when no answer came. An answer further down the causes (the authentication
// service's, while the request was signed) says nothing of how the instance-agent service
// would take this heartbeat.
int heartbeatAnswerStatus(const base::Error& err) {
  const auto* answer = dynamic_cast<const sdk::ResponseErrorDetail*>(err.detail().get());
  std::shared_ptr<sdk::Response> response = answer ? answer->ErrorResponse() : nullptr;
  return response ? response->status_code : 0;
}

}  // namespace

bool heartbeatUnjudged(const base::Error& err) {
  const int status = heartbeatAnswerStatus(err);
  return status == 0 || (status >= 500 && status <= 599) || status == 429 || status == 408 ||
         status == 401;
}

heartbeat::heartbeat(AgentIdentity identity, std::shared_ptr<MessageBuffer> messages,
                     std::shared_ptr<ServiceClients> clients,
                     std::shared_ptr<circuitbreaker::CircuitBreakers> breakers)
    : identity_(std::move(identity)),
      messages_(std::move(messages)),
      clients_(std::move(clients)),
      breakers_(std::move(breakers)) {}

void heartbeat::settleUndeliveredMessages(const MessageBuffer::TakenMessages& taken,
                                          const base::Error& err) {
  if (!heartbeatUnjudged(err)) {
    // The service judged this heartbeat: sent again, the same messages would meet the same
    // answer on every later heartbeat and open the breaker for good.
    if (!taken.text.empty()) {
      logger::Printf(
          "Dropped %d bytes of reported messages: the service answered the heartbeat with "
          "status %d",
          taken.text.size(), heartbeatAnswerStatus(err));
    }
    return;
  }
  // A message travels twice at most: what came back once already is not put back again.
  if (taken.returned > 0) {
    logger::Printf(
        "Dropped %d bytes of reported messages: already put back once, they failed to go out "
        "with a second heartbeat",
        taken.returned);
  }
  messages_->putBackLogMessages(taken.text.substr(taken.returned));
}

void heartbeat::postHeartbeat() {
  auto breaker = breakers_->GetDefaultCircuitBreaker("heartbeat");
  bool attempted = false;
  MessageBuffer::TakenMessages taken;
  base::Result<instanceagent::HeartbeatResponse> sent =
      breaker->Execute([&]() -> base::Result<instanceagent::HeartbeatResponse> {
        base::Result<instancemetadata::InstanceMetadata> md = clients_->getMetadataClient()->Get();
        if (!md.ok()) return md.error();
        instanceagent::HeartbeatRequest request;
        // From here the messages travel with this heartbeat; the outcome decides what becomes
        // of them.
        request.HeartbeatInfo = getHeartBeat(*md, identity_, *messages_, &taken.returned);
        taken.text = request.HeartbeatInfo.Message.value_or("");
        attempted = true;
        return postHeartbeatHelper(request, clients_->fallbackIasHost(*md));
      });
  if (sent.ok()) return;
  // An attempt logs its own outcome; only a call that never got that far is logged here, and
  // then the messages were never taken (the metadata could not be had, or the breaker is open).
  if (!attempted) {
    logger::Printf("heartbeat err: %v", sent.error());
    return;
  }
  settleUndeliveredMessages(taken, sent.error());
}

base::Result<instanceagent::HeartbeatResponse> heartbeat::postHeartbeatHelper(
    const instanceagent::HeartbeatRequest& request, const std::string& fallbackHost) {
  return callWithFallbackHost(fallbackHost, [&](const std::string& hostOverride) {
    return heartbeatAttempt(request, hostOverride);
  });
}

base::Result<instanceagent::HeartbeatResponse> heartbeat::heartbeatAttempt(
    const instanceagent::HeartbeatRequest& request, const std::string& hostOverride) {
  static constexpr AttemptTexts kTexts = {
      "heartbeat client", "Failed to send heartbeat: took: %v, %v",
      "Sent Heartbeat with wmk-request-id: %v; status: %v; took: %v "};
  return attemptOn(
      clients_->clock(), clients_->heartbeatClient(),
      [this] { return clients_->getHeartbeatClient(); }, kTexts, hostOverride,
      [&](instanceagent::HeartbeatClient& c) {
        return c.Heartbeat(sdk::Context::Background(), request);
      });
}

}  // namespace zorvex::updater
