// Typed clients of the instance-agent service: HeartbeatClient sends the heartbeat,
// UpdateClient asks for the update information of an instance. Both are SDK base clients
// (signing, sending, service errors) under the service's API version "20180530", with a host
// formed from the region; the client factory may replace the host and adjust TLS trust.
#pragma once

#include <memory>
#include <string_view>

#include "agent/kyv/instanceagent/requests.h"
#include "base/result.h"
#include "sdk/call/base_client.h"
#include "sdk/core/context.h"
#include "sdk/signing/configuration.h"

namespace zorvex::instanceagent {

inline constexpr std::string_view kAPIVersion = "20180530";
inline constexpr std::string_view kServiceName = "instance-agent";
// The service's name in the text of its errors.
inline constexpr std::string_view kTargetService = "InstanceAgent";
inline constexpr std::string_view kEndpointTemplate =
    "https://instance-agent.{region}.kyv.{secondLevelDomain}";

// What the two clients share: construction from a provider and the host from a region.
class instanceAgentClient : public sdk::BaseClient {
 public:
  // Switches on the SDK's region look-up through the metadata service, then forms the host from
  // the region and the service's template (empty when no endpoint can be formed).
  void SetRegion(std::string_view region);
  std::shared_ptr<sdk::ConfigurationProvider> ConfigurationProvider() const { return config; }

 protected:
  // Checks the provider, sets the host from its region (an error asking for the region leaves
  // the region empty) and keeps the provider. An invalid provider leaves the client unchanged.
  base::Status setConfigurationProvider(std::shared_ptr<sdk::ConfigurationProvider> provider);
  // The base client from the provider, base path set, then setConfigurationProvider.
  base::Status init(const std::shared_ptr<sdk::ConfigurationProvider>& provider);

  std::shared_ptr<sdk::ConfigurationProvider> config;
};

class HeartbeatClient final : public instanceAgentClient {
 public:
  // POST /instanceagent/heartbeat, under the request's retry policy or else one attempt.
  base::Result<HeartbeatResponse> Heartbeat(const sdk::ContextPtr& ctx,
                                            const HeartbeatRequest& request) const;

 private:
  friend base::Result<HeartbeatClient> NewHeartbeatClientWithConfigurationProvider(
      const std::shared_ptr<sdk::ConfigurationProvider>& provider);
};

class UpdateClient final : public instanceAgentClient {
 public:
  // GET /instanceagent/updateinfo/{instanceId}?availabilityDomain=..&compartmentId=.., under
  // the request's retry policy or else one attempt. Instance, availability domain and
  // compartment must be set (the instance not empty) or nothing is sent.
  base::Result<GetUpdateInfoResponse> GetUpdateInfo(const sdk::ContextPtr& ctx,
                                                    const GetUpdateInfoRequest& request) const;

 private:
  friend base::Result<UpdateClient> NewUpdateClientWithConfigurationProvider(
      const std::shared_ptr<sdk::ConfigurationProvider>& provider);
};

base::Result<HeartbeatClient> NewHeartbeatClientWithConfigurationProvider(
    const std::shared_ptr<sdk::ConfigurationProvider>& provider);
base::Result<UpdateClient> NewUpdateClientWithConfigurationProvider(
    const std::shared_ptr<sdk::ConfigurationProvider>& provider);

}  // namespace zorvex::instanceagent
