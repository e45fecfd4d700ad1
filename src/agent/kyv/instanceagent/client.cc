/*
 * Builds the two instance-agent clients from a configuration provider and sends their calls. Each
 * factory default-constructs a client and calls init, which takes the SDK base client, sets the
 * base path, then checks the provider and derives the host from its region. Heartbeat and
 * GetUpdateInfo each wrap their request with its metadata, bind a single-attempt call lambda, and
 * hand both to sdk::RunTypedOperation under the request's own retry policy.
 */
#include "agent/kyv/instanceagent/client.h"

#include <utility>

#include "sdk/call/retry.h"
#include "sdk/call/typed_operation.h"
#include "sdk/config/region.h"
#include "sdk/records/service_error.h"

namespace zorvex::instanceagent {

void instanceAgentClient::SetRegion(std::string_view region) {
  sdk::EnableInstanceMetadataServiceLookup();
  // The metadata-service look-up is switched on before the region string is converted.
  Host = sdk::StringToRegion(region).EndpointForTemplate(kServiceName, kEndpointTemplate);
}

base::Status instanceAgentClient::setConfigurationProvider(
    std::shared_ptr<sdk::ConfigurationProvider> provider) {
  if (provider == nullptr)
    return base::Error("can not create client, bad configuration: nil provider");
  // Both checks return before anything is assigned, so a rejected provider leaves the host and
  // `config` as they were.
  if (auto st = sdk::IsConfigurationProviderValid(*provider); !st.ok()) return st;
  auto region = provider->Region();
  SetRegion(region.ok() ? *region : std::string());
  config = std::move(provider);
  return {};
}

base::Status instanceAgentClient::init(
    const std::shared_ptr<sdk::ConfigurationProvider>& provider) {
  auto base = sdk::NewClientWithConfig(provider);
  if (!base.ok()) return base.error();
  // Only the BaseClient subobject is replaced. Host and BasePath are set afterwards so that this
  // assignment does not overwrite them.
  static_cast<sdk::BaseClient&>(*this) = std::move(base).value();
  BasePath = std::string(kAPIVersion);
  return setConfigurationProvider(provider);
}

base::Result<HeartbeatClient> NewHeartbeatClientWithConfigurationProvider(
    const std::shared_ptr<sdk::ConfigurationProvider>& provider) {
  HeartbeatClient client;
  // init is protected; the factories can call it because the client classes declare them friends.
  if (auto st = client.init(provider); !st.ok()) return st.error();
  return client;
}

base::Result<UpdateClient> NewUpdateClientWithConfigurationProvider(
    const std::shared_ptr<sdk::ConfigurationProvider>& provider) {
  UpdateClient client;
  if (auto st = client.init(provider); !st.ok()) return st.error();
  return client;
}

namespace {

// The request's own policy, else a single attempt; the client configuration's policy does not
// apply to this service's calls.
sdk::RetryPolicy policyFor(const sdk::RequestMetadata& metadata) {
  // For example, a request with no policy of its own makes exactly one attempt, even if the client
  // configuration sets retries.
  return metadata.RetryPolicy ? *metadata.RetryPolicy : sdk::NoRetryPolicy();
}

// The service's errors say which service answered.
const sdk::AttemptOptions& attemptOptions() {
  // Built once as a function-local static and shared by every call of both clients.
  static const sdk::AttemptOptions options{
      .on_error =
          [](const base::Error& err) { return sdk::WithTargetService(err, kTargetService); },
  };
  return options;
}

}  // namespace

base::Result<HeartbeatResponse> HeartbeatClient::Heartbeat(const sdk::ContextPtr& ctx,
                                                           const HeartbeatRequest& request) const {
  sdk::TaggedRequest<HeartbeatRequest> tagged(request, request.RequestMetadata);
  // The lambda captures `this`, so the client must outlive the RunTypedOperation call.
  auto heartbeat = [this](const sdk::ContextPtr& c, const sdk::KYVRequest& r,
                          const std::shared_ptr<sdk::KYVReadSeekCloser>& body,
                          const std::map<std::string, std::string>& extra) {
    return sdk::CallTypedOperation<HeartbeatResponse>(
        *this, c, r, "POST", "/instanceagent/heartbeat", body, extra, attemptOptions());
  };
  return sdk::RunTypedOperation<HeartbeatResponse>(
      ctx, tagged, heartbeat, policyFor(request.RequestMetadata), "HeartbeatResponse");
}

base::Result<GetUpdateInfoResponse> UpdateClient::GetUpdateInfo(
    const sdk::ContextPtr& ctx, const GetUpdateInfoRequest& request) const {
  sdk::TaggedRequest<GetUpdateInfoRequest> tagged(request, request.RequestMetadata);
  // The {instanceId} segment stays a template in the path and is passed to CallTypedOperation as
  // written.
  auto getUpdateInfo = [this](const sdk::ContextPtr& c, const sdk::KYVRequest& r,
                              const std::shared_ptr<sdk::KYVReadSeekCloser>& body,
                              const std::map<std::string, std::string>& extra) {
    return sdk::CallTypedOperation<GetUpdateInfoResponse>(*this, c, r, "GET",
                                                          "/instanceagent/updateinfo/{instanceId}",
                                                          body, extra, attemptOptions());
  };
  return sdk::RunTypedOperation<GetUpdateInfoResponse>(
      ctx, tagged, getUpdateInfo, policyFor(request.RequestMetadata), "GetUpdateInfoResponse");
}

}  // namespace zorvex::instanceagent
