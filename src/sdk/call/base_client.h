// The base client every typed service client is built on: it completes a request (scheme, host,
// base path, user agent, date), runs the interceptor, signs, sends through the HTTP client (and
// the SDK circuit breaker when there is one) and turns 4xx/5xx answers into service errors.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/result.h"
#include "sdk/call/retry.h"
#include "sdk/core/context.h"
#include "sdk/core/http.h"
#include "sdk/signing/configuration.h"
#include "sdk/signing/signer.h"
#include "sdk/transport/transport.h"

namespace zorvex::sdk {

// The response of a call, or its error. A service error carries its response (status, headers,
// body read into memory; see ResponseOf); a transport error comes without one. The caller closes
// a response's body.
using CallResult = base::Result<std::shared_ptr<Response>>;

// The response of a call, whether it succeeded or failed with an answer; null when none came.
std::shared_ptr<Response> ResponseOf(const CallResult& result);

using RequestInterceptor = std::function<base::Status(Request&)>;

// The SDK circuit breaker as the call pipeline uses it.
class SDKCircuitBreaker {
 public:
  virtual ~SDKCircuitBreaker() = default;
  // Runs `send` unless the breaker is open or refuses the call, in which case it returns its
  // own error (with its history) and no response. An answer other than 200 that came with a
  // service error is added to the breaker's history.
  virtual CallResult Execute(const std::function<CallResult()>& send) = 0;
  // As Execute, for the request being sent: a refusal's text names its host and path.
  virtual CallResult ExecuteRequest(const Request& request,
                                    const std::function<CallResult()>& send) {
    return Execute(send);
  }
};

struct CustomClientConfiguration {
  std::shared_ptr<const sdk::RetryPolicy> RetryPolicy;
  std::shared_ptr<SDKCircuitBreaker> CircuitBreaker;
  std::optional<bool> RealmSpecificServiceEndpointTemplateEnabled;
};

// Requests with bodies up to this size are buffered (for resends and error logs); larger ones
// are streamed and never dumped.
inline constexpr int64_t kMaxBodyLenForDebug = 1024000;

class BaseClient {
 public:
  std::shared_ptr<HTTPRequestDispatcher> HTTPClient;
  std::shared_ptr<HTTPRequestSigner> Signer;
  RequestInterceptor Interceptor;
  std::string Host;
  std::string UserAgent;
  std::string BasePath;
  CustomClientConfiguration Configuration;

  // Seams: the Date header's clock, the wait between refreshable-call attempts (it ends with
  // the call's context), the environment.
  std::shared_ptr<base::Clock> clock = base::RealClock();
  std::shared_ptr<ContextSleeper> sleeper = std::make_shared<RealContextSleeper>();
  EnvLookup env = base::LookupEnv;

  // The host, with "https://" in front unless it mentions http.
  std::string Endpoint() const;
  std::shared_ptr<const sdk::RetryPolicy> RetryPolicy() const { return Configuration.RetryPolicy; }
  bool IsKyvRealmSpecificServiceEndpointTemplateEnabled() const;

  // One call with the client's signer; refreshable credentials get up to three attempts.
  CallResult Call(const ContextPtr& ctx, const Request& request) const;
  CallResult CallWithDetails(const ContextPtr& ctx, const Request& request,
                             const HTTPRequestSigner& signer) const;
  // Up to three calls while the answer is 401 or there is none, one second apart; a context
  // that ends during a wait ends the call with its error (and the last response). A 401 tells
  // the provider which key was refused, so that the next attempt signs with renewed credentials.
  CallResult RefreshableTokenWrappedCallWithDetails(const ContextPtr& ctx, const Request& request,
                                                    const HTTPRequestSigner& signer) const;
  bool IsRefreshableAuthType() const;

  // Completes the request: user agent, date, scheme and host, base path.
  base::Status PrepareRequest(Request& request) const;

 private:
  // CallWithDetails that also tells the key identifier of the signature (a kyvRequestSigner's).
  CallResult callSigned(const ContextPtr& ctx, const Request& request,
                        const HTTPRequestSigner& signer, std::string* key_id) const;
  CallResult httpDo(Request& request) const;
};

// A client around a configuration provider: checked first, then the default client with the
// provider as key provider (and, with an on-behalf-of token, the header and its signature).
base::Result<BaseClient> NewClientWithConfig(
    const std::shared_ptr<ConfigurationProvider>& provider);
// The default client around a given signer.
BaseClient DefaultBaseClientWithSigner(std::shared_ptr<HTTPRequestSigner> signer);
// As above, with the environment given (the tests' seam).
BaseClient DefaultBaseClientWithSigner(std::shared_ptr<HTTPRequestSigner> signer,
                                       const EnvLookup& env);

// "<product>/<version> (linux/<arch>; <runtime>/<version>)" plus KYV_SDK_APPEND_USER_AGENT.
std::string DefaultUserAgent(const EnvLookup& env = base::LookupEnv);

// The retry policy a new client starts with, from KYV_SDK_DEFAULT_RETRY_ENABLED or the
// application's process-wide policy.
std::shared_ptr<const sdk::RetryPolicy> DefaultClientRetryPolicy(
    const EnvLookup& env = base::LookupEnv);
// The application's process-wide retry policy (null clears it). Part of the SDK's public surface
// for applications: the updater does not call it.
void SetGlobalRetryPolicy(std::shared_ptr<const sdk::RetryPolicy> policy);

// Asks the provider for tenancy, user, fingerprint, region, key id and private key, in that
// order; the first failure is returned.
base::Status IsConfigurationProviderValid(ConfigurationProvider& provider);

bool IsEnvVarTrue(std::string_view name, const EnvLookup& env = base::LookupEnv);
bool IsEnvVarFalse(std::string_view name, const EnvLookup& env = base::LookupEnv);

// Request and response dumps for the log, secrets replaced by the redaction marker.
std::string DumpRequest(const Request& request, bool with_body);
std::string DumpResponse(Response& response, bool with_body);

}  // namespace zorvex::sdk
