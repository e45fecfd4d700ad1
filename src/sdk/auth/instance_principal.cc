/*
 * Builds instance-principal authentication from the metadata service and hands signing to a
 * federation client. Creation first fills the options' defaults, then forms the metadata addresses
 * and a proxy-less metadata client. It retries the region look-up with a capped, jittered
 * back-off, refreshes the leaf certificate to read the tenancy, and then creates the federation
 * client. The key provider turns the federation client's token and key into signing material. The
 * configuration provider delegates to the key provider and reports accepted or refused key
 * identifiers back to it. Every failure on the creation and signing path is rewrapped by
 * InstancePrincipalError.
 */
#include "sdk/auth/instance_principal.h"

#include <algorithm>
#include <cmath>

#include "base/format.h"
#include "base/random.h"
#include "sdk/auth/settings.h"
#include "sdk/core/log.h"
#include "sdk/transport/curl_dispatcher.h"
#include "sdk/transport/transport.h"

namespace zorvex::sdk::auth {
namespace {

// Counts GETs, not retries: eight attempts leave at most seven waits between them.
constexpr int kRegionAttempts = 8;
// Caps only the exponential part; the jitter is added after the cap, so a single wait can reach
// just under 31 s.
constexpr std::chrono::seconds kMaxRegionWait{30};

// The metadata service's HTTP client: the platform's default transport, every request bounded,
// and never through a proxy: the service is link-local (a proxy would answer with another
// machine's identity, if any), and its answers carry the instance's private key in the clear.
base::Result<std::shared_ptr<HTTPRequestDispatcher>> newMetadataClient(
    const std::vector<DispatcherModifier>& modifiers, const AuthOptions& options) {
  TransportSettings settings;
  settings.proxy_from_environment = false;
  auto transport = CurlDispatcher::Create(TLSConfig{}, settings);
  if (!transport.ok()) return transport.error();
  // The modifiers receive the time-limited HTTPClient, and each one may return a different
  // dispatcher that replaces it.
  auto client = ApplyDispatcherModifiers(
      std::make_shared<HTTPClient>(*transport, options.request_timeout, options.clock), modifiers);
  if (!client.ok()) {
    Debugf("An error occurred when attempting to modify the dispatcher. Error was: %s",
           client.error().message());
    // Wrapping with %w keeps the modifier's error as the cause.
    return base::Errorf("failed to modify client: %w", client.error());
  }
  return client;
}

}  // namespace

// Keeps the cause's kind, so callers that classify by kind see the same kind as before. The detail
// marks the error as instance-principal, and the text is the cause's message followed by the
// explanation and the documentation line.
base::Error InstancePrincipalError(const base::Error& cause) {
  std::string text = cause.message() +
                     "\nInstance principals authentication can only be used on KYV compute "
                     "instances. Please confirm this code is running on an KYV compute instance "
                     "and you have set up the policy properly.\n" +
                     std::string(kInstancePrincipalDocLink);
  return base::Error(std::move(text), cause.kind())
      .WithCause(cause)
      .WithDetail(std::make_shared<InstancePrincipalErrorDetail>());
}

std::string InstancePrincipalMetadataBase() {
  std::optional<std::string> base = MetadataBaseUrl();
  // An empty setting counts as absent and falls back to the default base.
  if (base && !base->empty()) return *base;
  return std::string(kDefaultMetadataBaseURL);
}

MetadataURLs MetadataURLs::FromBase(const std::string& base) {
  // Plain concatenation without separator handling: base "B" gives "B/instance/region", and a base
  // that ends in "/" gives "B//instance/region".
  return MetadataURLs{base + "/instance/region", base + "/identity/cert.pem",
                      base + "/identity/key.pem", base + "/identity/intermediate.pem"};
}

base::Result<Region> getRegionForFederationClient(HTTPRequestDispatcher& dispatcher,
                                                  const std::string& url,
                                                  const AuthOptions& options) {
  // With kRegionAttempts above zero, this placeholder is always replaced before it is returned.
  base::Error last("no attempt made");
  for (int failures = 0; failures < kRegionAttempts;) {
    int status = 0;
    auto body = httpGet(dispatcher, options.context, url, false, &status);
    // The first successful body ends the loop and is converted as returned; its text is not
    // checked here.
    if (body.ok()) return StringToRegion(*body);
    ++failures;
    last = std::move(body).error();
    Logf("Error in getting region from url: %s, Status code: %v, Error: %s", url, status,
         last.message());
    // Leaves before waiting, so the last failure returns at once with no sleep.
    if (failures == kRegionAttempts) break;
    // Doubles from 1 s: failures 1 to 5 wait 1, 2, 4, 8 and 16 s, and failures 6 and 7 would wait
    // 32 and 64 s but are capped to 30. That totals 91 s plus up to 7 s of jitter.
    std::chrono::nanoseconds wait = std::chrono::seconds(1LL << (failures - 1));
    if (wait > kMaxRegionWait) wait = kMaxRegionWait;
    // Needs random_fraction to be set, which Completed ensures. A value in [0, 1) becomes 0 to
    // 999,999,999 ns.
    wait += std::chrono::nanoseconds(static_cast<int64_t>(options.random_fraction() * 1e9));
    Logf(
        "Retrying for getRegionForFederationClinet function, current retry count is:%v, sleep "
        "after %v",
        failures, wait);
    // An ended context returns the wait's error, not the last HTTP error.
    if (auto st = options.wait(options.context, wait); !st.ok()) return st.error();
  }
  return last;
}

base::Result<std::shared_ptr<instancePrincipalKeyProvider>> newInstancePrincipalKeyProvider(
    const std::vector<DispatcherModifier>& modifiers, const AuthOptions& options) {
  MetadataURLs urls = MetadataURLs::FromBase(InstancePrincipalMetadataBase());
  auto client = newMetadataClient(modifiers, options);
  // Every creation failure leaves through InstancePrincipalError, so it carries the instance-only
  // explanation.
  if (!client.ok()) return InstancePrincipalError(client.error());

  auto region = getRegionForFederationClient(**client, urls.region, options);
  if (!region.ok()) {
    base::Error err =
        base::Errorf("failed to get the region name from %s: %w", urls.region, region.error());
    Logf("%v", err.message());
    return InstancePrincipalError(err);
  }

  // The leaf retriever gets both the certificate and the key address, while the intermediate gets
  // only its certificate address. Both share the one metadata client and context.
  auto leaf = std::make_shared<urlBasedX509CertificateRetriever>(
      urls.leaf_certificate, urls.leaf_key, "", *client, options.context);
  auto intermediate = std::make_shared<urlBasedX509CertificateRetriever>(
      urls.intermediate_certificate, "", "", *client, options.context);
  // Only the leaf is refreshed here because the next line reads the tenancy from its certificate.
  // Certificate() is dereferenced only after the refresh succeeds.
  if (auto st = leaf->Refresh(); !st.ok()) {
    return InstancePrincipalError(
        base::Errorf("failed to refresh the leaf certificate: %w", st.error()));
  }
  std::string tenancy = leaf->Certificate()->TenancyID();

  // Receives the modifier list, not the metadata client, together with the region and tenancy
  // found above.
  auto federation =
      x509FederationClient::Create(*region, tenancy, leaf, {intermediate}, modifiers, options);
  if (!federation.ok()) {
    return InstancePrincipalError(
        base::Errorf("failed to create federation client: %w", federation.error()));
  }
  auto provider = std::make_shared<instancePrincipalKeyProvider>();
  provider->region = *region;
  provider->FederationClient = *federation;
  provider->TenancyID = tenancy;
  return provider;
}

base::Result<std::string> instancePrincipalKeyProvider::KeyID() {
  // The token is prefixed with kSecurityTokenMarker; KeyRefused and KeyAccepted strip the same
  // prefix to recover it.
  auto token = FederationClient->SecurityToken();
  if (!token.ok()) {
    return InstancePrincipalError(base::Errorf("failed to get security token: %w", token.error()));
  }
  return std::string(kSecurityTokenMarker) + *token;
}

base::Result<std::shared_ptr<const RSAPrivateKey>> instancePrincipalKeyProvider::PrivateRSAKey() {
  auto key = FederationClient->PrivateKey();
  if (!key.ok()) {
    return InstancePrincipalError(base::Errorf("failed to get private key: %w", key.error()));
  }
  return key;
}

base::Result<SigningCredentials> instancePrincipalKeyProvider::Credentials() {
  // Reads token and key from one session, so the pair always matches. Separate KeyID and
  // PrivateRSAKey calls could fall on either side of a renewal.
  auto session = FederationClient->CurrentSession();
  if (!session.ok()) {
    // A signature asks for the private key first, then for the key identifier: a failed
    // renewal reads as the private key's failure, as it would from PrivateRSAKey().
    return InstancePrincipalError(base::Errorf("failed to get private key: %w", session.error()));
  }
  return SigningCredentials{std::string(kSecurityTokenMarker) + session->token, session->key};
}

base::Result<AuthConfig> instancePrincipalConfigurationProvider::AuthType() {
  // The type travels with an error, as the interface asks every provider for one.
  return base::Error("unsupported, keep the interface");
}

base::Result<std::string> instancePrincipalConfigurationProvider::KeyFingerprint() {
  // An empty fingerprint, like the empty user identifier below, is a successful result, so
  // IsConfigurationProviderValid accepts this provider.
  return std::string();
}

base::Result<std::string> instancePrincipalConfigurationProvider::KeyID() {
  return key_provider_->KeyID();
}

base::Result<std::shared_ptr<const RSAPrivateKey>>
instancePrincipalConfigurationProvider::PrivateRSAKey() {
  return key_provider_->PrivateRSAKey();
}

base::Result<SigningCredentials> instancePrincipalConfigurationProvider::Credentials() {
  return key_provider_->Credentials();
}

void instancePrincipalConfigurationProvider::KeyRefused(std::string_view key_id) {
  // Key identifiers without the marker are ignored. A shorter identifier yields a shorter prefix
  // that compares unequal, so nothing is thrown.
  if (key_id.substr(0, kSecurityTokenMarker.size()) != kSecurityTokenMarker) return;
  key_provider_->FederationClient->TokenRefused(key_id.substr(kSecurityTokenMarker.size()));
}

void instancePrincipalConfigurationProvider::KeyAccepted(std::string_view key_id) {
  if (key_id.substr(0, kSecurityTokenMarker.size()) != kSecurityTokenMarker) return;
  key_provider_->FederationClient->TokenAccepted(key_id.substr(kSecurityTokenMarker.size()));
}

base::Result<std::string> instancePrincipalConfigurationProvider::Region() {
  // A region given at creation wins over the instance's own region.
  if (region_) return region_->str();
  Debugf(
      "Region in instance principal configuration provider is nil. Returning federation "
      "clients region: %s",
      key_provider_->region.str());
  return key_provider_->region.str();
}

base::Result<std::string> instancePrincipalConfigurationProvider::TenancyKYVID() {
  return key_provider_->TenancyID;
}

base::Result<std::string> instancePrincipalConfigurationProvider::UserKYVID() {
  return std::string();
}

base::Result<std::shared_ptr<instancePrincipalConfigurationProvider>>
newInstancePrincipalConfigurationProvider(std::string_view region, DispatcherModifier modifier,
                                          AuthOptions options) {
  // Filling the defaults first makes sure that context, wait and random_fraction are set before
  // the region retries use them.
  options = Completed(std::move(options));
  std::optional<sdk::Region> given;
  // An empty text means no override, so Region() reports the instance's region.
  if (!region.empty()) given = StringToRegion(region);
  std::vector<DispatcherModifier> modifiers;
  // An empty modifier is not stored; ApplyDispatcherModifiers would skip it anyway.
  if (modifier) modifiers.push_back(std::move(modifier));
  auto key_provider = newInstancePrincipalKeyProvider(modifiers, options);
  if (!key_provider.ok()) {
    // The key provider's error already carries the instance-principal text.
    return base::Errorf("failed to create a new key provider for instance principal: %w",
                        key_provider.error());
  }
  return std::make_shared<instancePrincipalConfigurationProvider>(*key_provider, given);
}

base::Result<std::shared_ptr<ConfigurationProvider>> GetGenericConfigurationProvider(
    std::shared_ptr<ConfigurationProvider> provider) {
  // A null provider comes back as a successful null result.
  if (!provider) return provider;
  auto auth = provider->AuthType();
  // A failing AuthType also returns the provider unchanged. This includes an instance-principal
  // provider, whose AuthType always fails, so it is never rebuilt.
  if (!auth.ok() || !auth->IsFromConfigFile) return provider;
  if (auth->AuthType == kInstancePrincipal) {
    // Built with default options and no modifier, whatever the original provider carried.
    auto ip = newInstancePrincipalConfigurationProvider("", nullptr);
    if (!ip.ok()) return std::move(ip).error();
    return std::shared_ptr<ConfigurationProvider>(*ip);
  }
  if (auth->AuthType == kInstancePrincipalDelegationToken) {
    return base::Error("instance principal delegation tokens are not supported by this program",
                       base::ErrorKind::kInvalidArgument);
  }
  return provider;
}

base::Result<std::shared_ptr<HTTPRequestDispatcher>> ApplyDispatcherModifiers(
    std::shared_ptr<HTTPRequestDispatcher> dispatcher,
    const std::vector<DispatcherModifier>& modifiers) {
  for (const auto& modify : modifiers) {
    if (!modify) continue;
    auto modified = modify(dispatcher);
    if (!modified.ok()) return modified.error();
    dispatcher = *modified;
  }
  return dispatcher;
}

base::Status WaitOnContext(const ContextPtr& ctx, std::chrono::nanoseconds d) {
  // A true result means the context ended before `d`, so its error is returned.
  if (ctx->WaitFor(d)) return ctx->Err();
  return base::OkStatus();
}

AuthOptions Completed(AuthOptions options) {
  // Fills only empty members; values the caller set are kept.
  if (!options.context) options.context = Context::Background();
  if (!options.clock) options.clock = base::RealClock();
  if (!options.wait) options.wait = WaitOnContext;
  if (!options.random_fraction) options.random_fraction = base::RandomFraction;
  if (!options.env) options.env = base::LookupEnv;
  return options;
}

}  // namespace zorvex::sdk::auth
