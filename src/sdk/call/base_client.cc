/*
 * Builds the base client that every service client sends through, and carries each request from
 * preparation to signing to sending. Creation picks the user agent, the retry policy (process
 * setting, then environment) and the signer, and reseeds the retry randomness. A call copies the
 * request, sets headers, scheme, host and base path, runs the interceptor, signs, and sends
 * through the optional circuit breaker. Responses from 400 to 599 become error results. With a
 * refreshable provider, a 401 or a missing response is retried up to three times, and accepted or
 * refused key identifiers are reported to the provider. Dumps redact secrets, and a dumped
 * response body is handed back whole through PrefixBody.
 */
#include "sdk/call/base_client.h"

#include <atomic>
#include <chrono>

#include "base/format.h"
#include "base/process_wide.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "sdk/core/log.h"
#include "sdk/core/redact.h"
#include "sdk/core/version.h"
#include "sdk/records/service_error.h"

namespace zorvex::sdk {

namespace {

// The application's process-wide retry policy.
base::ProcessWide<base::Setting<std::shared_ptr<const sdk::RetryPolicy>>>& globalRetryPolicy() {
  // Created on first use; until SetGlobalRetryPolicy is called it holds no policy.
  static base::ProcessWide<base::Setting<std::shared_ptr<const sdk::RetryPolicy>>> setting(
      base::NewSetting<std::shared_ptr<const sdk::RetryPolicy>>);
  return setting;
}
// Added to the clock reading so that clients created at the same nanosecond still get different
// seeds.
std::atomic<uint64_t> g_client_counter{0};

// The processor architecture in the names the cloud's user agents use.
constexpr std::string_view Architecture() {
#if defined(__aarch64__)
  return "arm64";
#elif defined(__x86_64__)
  return "amd64";
#elif defined(__i386__)
  return "386";
#else
  return "unknown";
#endif
}

std::string RuntimeToken() {
#if defined(__clang__)
  return base::Sprintf("clang/%d.%d.%d", __clang_major__, __clang_minor__, __clang_patchlevel__);
#elif defined(__GNUC__)
  return base::Sprintf("gcc/%d.%d.%d", __GNUC__, __GNUC_MINOR__, __GNUC_PATCHLEVEL__);
#else
  return "c++/unknown";
#endif
}

void SeedProcessRandom(const base::Clock& clock) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(clock.Now().time_since_epoch());
  // Seed = nanoseconds since the epoch plus the counter: two clients at time T get T and T+1.
  SeedRetryRandom(static_cast<uint64_t>(ns.count()) + g_client_counter.fetch_add(1));
}

// A body whose first bytes were read for a dump: hands them out again, then the rest.
class PrefixBody final : public Body {
 public:
  // Serves the buffered prefix first, then delegates to the rest. Close closes only the underlying
  // body.
  PrefixBody(std::string prefix, std::shared_ptr<Body> rest)
      : prefix_(std::move(prefix)), rest_(std::move(rest)) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    if (pos_ < prefix_.size()) {
      // Bounded by both the caller's buffer and the unread prefix. With a 10-byte prefix, pos 8
      // and n 5, k is 2. A single read never mixes prefix and rest bytes.
      size_t k = std::min(n, prefix_.size() - pos_);
      prefix_.copy(buf, k, pos_);
      pos_ += k;
      return k;
    }
    return rest_->Read(buf, n);
  }
  base::Status Close() override { return rest_->Close(); }

 private:
  std::string prefix_;
  size_t pos_ = 0;
  std::shared_ptr<Body> rest_;
};

std::string DumpHeaders(const Header& header) {
  std::string out;
  for (const auto& [key, values] : header.map()) {
    for (const auto& v : values) {
      // Each value of a multi-valued header gets its own line; secret headers show the marker
      // instead of the value.
      out += key + ": " + (IsSecretHeader(key) ? std::string(kRedactionMarker) : v) + "\r\n";
    }
  }
  return out;
}

}  // namespace

std::string DumpRequest(const Request& request, bool with_body) {
  std::string target = request.url.EscapedPath();
  // An empty path is shown as "/", and the query is appended as it is.
  if (target.empty()) target = "/";
  if (!request.url.raw_query.empty()) target += "?" + request.url.raw_query;
  std::string out =
      base::Sprintf("%s %s HTTP/1.1\r\nHost: %s\r\n", request.method, target, request.url.host);
  out += DumpHeaders(request.header);
  out += "\r\n";
  if (!with_body || request.body == nullptr || IsNoBody(request.body)) return out;
  // Judged by the declared content_length, not by reading the body.
  if (request.content_length > kMaxBodyLenForDebug) return out + "not dumping body too big\n";
  // Only in-memory string bodies are shown; other bodies are left unread so that sending is not
  // disturbed.
  if (const auto* s = dynamic_cast<const StringBody*>(request.body.get())) {
    return out + RedactSecrets(s->data());
  }
  return out;
}

std::string DumpResponse(Response& response, bool with_body) {
  std::string out = base::Sprintf("HTTP/1.1 %s\r\n", response.status);
  out += DumpHeaders(response.header);
  out += "\r\n";
  if (!with_body || response.body == nullptr) return out;
  // Read at most one byte past the dump limit; the body is given back whole to its consumer.
  std::string prefix;
  char buf[16 * 1024];
  bool failed = false;
  // Stops once the prefix passes the limit, at the end of the body, or on a read error. Each read
  // can add up to 16 KiB.
  while (prefix.size() <= static_cast<size_t>(kMaxBodyLenForDebug)) {
    auto n = response.body->Read(buf, sizeof buf);
    if (!n.ok()) {
      failed = true;
      break;
    }
    if (*n == 0) break;
    prefix.append(buf, *n);
  }
  bool too_big = prefix.size() > static_cast<size_t>(kMaxBodyLenForDebug);
  std::string shown = too_big ? std::string() : RedactSecrets(prefix);
  // Replaces the body in every case, including too big or failed, so the consumer still reads
  // every byte already taken.
  response.body = std::make_shared<PrefixBody>(std::move(prefix), response.body);
  if (too_big) return out + "not dumping body too big\n";
  // On a read error, the part read so far is shown with a note.
  if (failed) return out + shown + "\n(body not readable)\n";
  return out + shown;
}

bool IsEnvVarTrue(std::string_view name, const EnvLookup& env) {
  // Case-insensitive exact match: "1" or "yes" count as neither true nor false.
  return base::ToLower(base::EnvText(env, name)) == "true";
}

bool IsEnvVarFalse(std::string_view name, const EnvLookup& env) {
  return base::ToLower(base::EnvText(env, name)) == "false";
}

std::string DefaultUserAgent(const EnvLookup& env) {
  // For example, on x86-64 this gives product/version (linux/amd64; gcc/x.y.z), with any appended
  // text after one space.
  std::string ua = base::Sprintf("%s/%s (linux/%s; %s)", kSDKProductToken, kSDKVersion,
                                 Architecture(), RuntimeToken());
  if (std::string extra = base::EnvText(env, "KYV_SDK_APPEND_USER_AGENT"); !extra.empty())
    ua += " " + extra;
  return ua;
}

void SetGlobalRetryPolicy(std::shared_ptr<const sdk::RetryPolicy> policy) {
  globalRetryPolicy().Get()->Set(std::move(policy));
}

std::shared_ptr<const sdk::RetryPolicy> DefaultClientRetryPolicy(const EnvLookup& env) {
  // Precedence: the global policy, then the variable "true" for the default policy, "false" for no
  // retries, and otherwise null.
  if (auto policy = globalRetryPolicy().Get()->Get().value_or(nullptr)) return policy;
  if (IsEnvVarTrue("KYV_SDK_DEFAULT_RETRY_ENABLED", env)) {
    return std::make_shared<const sdk::RetryPolicy>(DefaultRetryPolicy());
  }
  if (IsEnvVarFalse("KYV_SDK_DEFAULT_RETRY_ENABLED", env)) {
    return std::make_shared<const sdk::RetryPolicy>(NoRetryPolicy());
  }
  return nullptr;
}

base::Status IsConfigurationProviderValid(ConfigurationProvider& provider) {
  // The six getters are checked in this order, and the first failure is returned as it is.
  if (auto r = provider.TenancyKYVID(); !r.ok()) return r.error();
  if (auto r = provider.UserKYVID(); !r.ok()) return r.error();
  if (auto r = provider.KeyFingerprint(); !r.ok()) return r.error();
  if (auto r = provider.Region(); !r.ok()) return r.error();
  if (auto r = provider.KeyID(); !r.ok()) return r.error();
  if (auto r = provider.PrivateRSAKey(); !r.ok()) return r.error();
  return base::OkStatus();
}

BaseClient DefaultBaseClientWithSigner(std::shared_ptr<HTTPRequestSigner> signer,
                                       const EnvLookup& env) {
  BaseClient client;
  client.env = env;
  client.HTTPClient = std::make_shared<sdk::HTTPClient>(NewTransportWrapperFromEnvironment(env),
                                                        sdk::HTTPClient::kDefaultTimeout);
  client.Signer = std::move(signer);
  client.UserAgent = DefaultUserAgent(env);
  client.Configuration.RetryPolicy = DefaultClientRetryPolicy(env);
  // Every client creation reseeds the shared retry randomness.
  SeedProcessRandom(*client.clock);
  return client;
}

BaseClient DefaultBaseClientWithSigner(std::shared_ptr<HTTPRequestSigner> signer) {
  return DefaultBaseClientWithSigner(std::move(signer), base::LookupEnv);
}

base::Result<BaseClient> NewClientWithConfig(
    const std::shared_ptr<ConfigurationProvider>& provider) {
  if (!provider) return base::Error("can not create client, bad configuration: nil provider");
  if (auto st = IsConfigurationProviderValid(*provider); !st.ok()) {
    return base::Errorf("can not create client, bad configuration: %w", st.error());
  }
  BaseClient client = DefaultBaseClientWithSigner(DefaultRequestSigner(provider));
  if (auto auth = provider->AuthType(); auth.ok() && auth->OboToken) {
    std::string token = *auth->OboToken;
    // callSigned runs the interceptor before signing, so the signer rebuilt below with this header
    // in its generic list covers it.
    client.Interceptor = [token](Request& request) {
      request.header.Set("wmk-obo-token", token);
      return base::OkStatus();
    };
    std::vector<std::string> generic = kDefaultGenericHeaders;
    generic.emplace_back("wmk-obo-token");
    client.Signer = RequestSigner(provider, generic, kDefaultBodyHeaders);
  }
  return client;
}

std::string BaseClient::Endpoint() const {
  if (Host.find("http") != std::string::npos) return Host;
  return "https://" + Host;
}

bool BaseClient::IsKyvRealmSpecificServiceEndpointTemplateEnabled() const {
  // An explicit configuration value wins over the environment variable.
  if (Configuration.RealmSpecificServiceEndpointTemplateEnabled) {
    return *Configuration.RealmSpecificServiceEndpointTemplateEnabled;
  }
  return IsEnvVarTrue("KYV_REALM_SPECIFIC_SERVICE_ENDPOINT_TEMPLATE_ENABLED", env);
}

bool BaseClient::IsRefreshableAuthType() const {
  // Refreshable only when the signer is a kyvRequestSigner whose key provider is refreshable and
  // says so.
  const auto* signer = dynamic_cast<const kyvRequestSigner*>(Signer.get());
  if (signer == nullptr) return false;
  const auto* refreshable =
      dynamic_cast<const RefreshableConfigurationProvider*>(signer->KeyProvider.get());
  return refreshable != nullptr && refreshable->Refreshable();
}

base::Status BaseClient::PrepareRequest(Request& request) const {
  if (UserAgent.empty()) {
    // Checked before any header is set, so a rejected request is left unchanged.
    return base::Error("user agent can not be blank", base::ErrorKind::kInvalidArgument);
  }
  request.header.Set("User-Agent", UserAgent);
  request.header.Set("Date", base::FormatTime(clock->Now(), base::kHTTPTimeFormat, true));

  std::string host = Host;
  if (host.find("http") == std::string::npos) host = "https://" + host;
  auto url = URL::Parse(host);
  if (!url.ok()) {
    return base::Errorf("host is invalid. %s", url.error().message())
        .WithKind(base::ErrorKind::kInvalidArgument);
  }
  request.url.scheme = url->scheme;
  request.url.host = url->host;

  // Path values are plain text: every byte that may not stand in a path ("%" included) is
  // percent-encoded when the request goes out, and a "/" in a value stays a separator. The path
  // on the wire is then exactly the one the signer covers as the request target.
  if (request.url.path.find("/" + BasePath) == std::string::npos) {
    // The base path is added unless "/"+BasePath already occurs in the path: with BasePath "v1"
    // and path "items", the joined path is "/v1/items" before CleanPath.
    request.url.path = base::CleanPath("/" + BasePath + "/" + request.url.path);
  }
  request.url.raw_path.clear();
  return base::OkStatus();
}

std::shared_ptr<Response> ResponseOf(const CallResult& result) {
  // On an error, returns the response the error carries, if any. Service failures carry one, which
  // is how the retry loop sees a 401.
  return result.ok() ? *result : ResponseOf(result.error());
}

CallResult BaseClient::Call(const ContextPtr& ctx, const Request& request) const {
  if (IsRefreshableAuthType()) return RefreshableTokenWrappedCallWithDetails(ctx, request, *Signer);
  return CallWithDetails(ctx, request, *Signer);
}

CallResult BaseClient::CallWithDetails(const ContextPtr& ctx, const Request& request,
                                       const HTTPRequestSigner& signer) const {
  return callSigned(ctx, request, signer, nullptr);
}

CallResult BaseClient::callSigned(const ContextPtr& ctx, const Request& request,
                                  const HTTPRequestSigner& signer, std::string* key_id) const {
  Debugf("Attempting to call downstream service");
  if (!ctx) return base::Error("the call has no context", base::ErrorKind::kInvalidArgument);
  // Works on a copy, so the caller's request is not changed.
  Request req = request;
  req.context = ctx;
  if (auto st = PrepareRequest(req); !st.ok()) return st.error();
  if (Interceptor) {
    if (auto st = Interceptor(req); !st.ok()) return st.error();
  }
  // A key identifier is captured only when one was asked for and the signer is a kyvRequestSigner;
  // otherwise it stays empty.
  const auto* kyv = key_id != nullptr ? dynamic_cast<const kyvRequestSigner*>(&signer) : nullptr;
  if (auto st = kyv != nullptr ? kyv->SignWithKeyID(req, key_id) : signer.Sign(req); !st.ok()) {
    return st.error();
  }
  if (Configuration.CircuitBreaker) {
    // The lambda captures req by reference; the breaker decides whether it runs.
    return Configuration.CircuitBreaker->ExecuteRequest(req, [&] { return httpDo(req); });
  }
  return httpDo(req);
}

CallResult BaseClient::RefreshableTokenWrappedCallWithDetails(
    const ContextPtr& ctx, const Request& request, const HTTPRequestSigner& signer) const {
  constexpr int kAttempts = 3;
  Request req = request;
  // Each attempt sends the body from where the first one started.
  std::optional<int64_t> start;
  // The start offset is kept only for seekable bodies without get_body; get_body rebuilds the body
  // instead.
  if (req.body && !IsNoBody(req.body) && !req.get_body && req.body->Seekable()) {
    if (auto pos = req.body->Seek(0, SEEK_CUR); pos.ok()) start = *pos;
  }
  const auto* kyv = dynamic_cast<const kyvRequestSigner*>(&signer);
  auto* refreshable = kyv != nullptr
                          ? dynamic_cast<RefreshableConfigurationProvider*>(kyv->KeyProvider.get())
                          : nullptr;
  CallResult last = std::shared_ptr<Response>();
  for (int attempt = 1; attempt <= kAttempts; attempt++) {
    if (attempt > 1) {
      if (req.get_body) {
        if (auto body = req.get_body(); body.ok()) req.body = *body;
      } else if (start) {
        (void)req.body->Seek(*start, SEEK_SET);
      }
    }
    std::string key_id;
    last = callSigned(ctx, req, signer, &key_id);
    std::shared_ptr<Response> response = ResponseOf(last);
    // Any response other than 401 ends the loop; a failure with no response falls through and is
    // retried. Only a 2xx counts as accepting the key.
    if (response && response->status_code != 401) {
      if (refreshable != nullptr && !key_id.empty() && response->status_code >= 200 &&
          response->status_code <= 299) {
        refreshable->KeyAccepted(key_id);
      }
      return last;
    }
    // The service refused the credentials themselves: the next attempt signs with renewed ones
    // (a revoked token would otherwise be sent again until it expires).
    if (response && refreshable != nullptr && !key_id.empty()) refreshable->KeyRefused(key_id);
    if (attempt == kAttempts) break;
    // The discarded response's body is closed before the next attempt.
    if (response && response->body) (void)response->body->Close();
    const Context& wait_ctx = ctx ? *ctx : *Context::Background();
    // A one-second wait that the context can cut short; its error is returned with the last
    // response attached.
    if (auto st = sleeper->Sleep(wait_ctx, std::chrono::seconds(1)); !st.ok()) {
      return WithResponse(st.error(), response);
    }
  }
  // After three refusals, the third result is returned as it is.
  return last;
}

CallResult BaseClient::httpDo(Request& request) const {
  std::string body_copy;
  // Small bodies are read into memory, and get_body lets a retry rebuild them. A failed read sends
  // an empty body with length 0.
  if (request.body && !IsNoBody(request.body) && request.content_length > 0 &&
      request.content_length <= kMaxBodyLenForDebug) {
    auto data = ReadAll(*request.body);
    std::string bytes = data.ok() ? std::move(*data) : std::string();
    request.body = MakeStringBody(bytes);
    request.content_length = static_cast<int64_t>(bytes.size());
    request.get_body = [bytes]() -> base::Result<std::shared_ptr<Body>> {
      return MakeStringBody(bytes);
    };
    body_copy = std::move(bytes);
  }
  // Debug dumps headers, verbose adds bodies, and failures are dumped from the info level up.
  const int level = CurrentSDKLogLevel();
  if (level >= kLogDebug) {
    Debugf("Dump Request %s", DumpRequest(request, level >= kLogVerbose));
  }
  auto sent = HTTPClient->Do(request);
  if (!sent.ok()) {
    Logf("%v", sent.error());
    return sent.error();
  }
  std::shared_ptr<Response> response = *sent;
  if (response->status_code >= 400 && response->status_code <= 599) {
    if (level >= kLogInfo) {
      // At verbose, the request was already dumped with its body above.
      if (level < kLogVerbose) Logf("Dump Request %s", DumpRequest(request, false));
      Logf("Dump Request Body: \n%s", RedactSecrets(body_copy));
      // DumpResponse restores the body, so the service-failure builder can still read it.
      Logf("Dump Response %s", DumpResponse(*response, true));
    }
    return NewServiceFailureFromResponse(response, *clock);
  }
  if (level >= kLogDebug) {
    Debugf("Dump Response %s", DumpResponse(*response, level >= kLogVerbose));
  }
  return response;
}

}  // namespace zorvex::sdk
