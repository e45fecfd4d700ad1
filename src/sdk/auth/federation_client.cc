/*
 * Exchanges the instance's leaf and intermediate certificates, plus a freshly generated session
 * public key, for a security token at the authentication service, and parses that token far enough
 * to judge its expiry. Each public accessor of the federation client takes mu_ through
 * lockForCaller, then calls RenewIfNeededLocked, so the token and session key are only read after
 * any needed renewal and while the lock is held. A renewal runs in order: new session key, leaf
 * refresh with a tenancy check, each intermediate's refresh, the renewal modifier, then up to
 * three token requests. The authentication-service client signs those requests with the leaf
 * certificate's identity through leafKeyProvider, never with the session key.
 */
#include "sdk/auth/federation_client.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "base/format.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "sdk/auth/settings.h"
#include "sdk/call/circuit_breaker.h"
#include "sdk/core/log.h"
#include "sdk/records/marshal.h"
#include "sdk/signing/signer.h"

namespace zorvex::sdk::auth {
namespace {

// Token requests per fetch in getSecurityToken; only failures without a 2xx or 4xx status are
// tried again.
constexpr int kTokenAttempts = 3;
// The authentication service's name in the text of its errors.
constexpr std::string_view kAuthTargetService = "Auth";
// Layout given to base::FormatTime for the times in the renewal and expiry log lines.
constexpr std::string_view kClockLayout = "15:04:05.000";

// URL-safe base64 as the token parts are written, "=" fill added until the length is a multiple
// of four; any other character, or fill in the middle, is an error.
base::Result<std::string> decodeURLSafeBase64(std::string_view part) {
  // Fill example: a 6-character part gets two "=" to reach 8; a part of length 4k+1 gets three,
  // which the check below refuses because fill would start at position 1 of the last quantum.
  std::string text(part);
  while (text.size() % 4 != 0) text += '=';
  // Six-bit values of the URL-safe alphabet: A–Z 0–25, a–z 26–51, 0–9 52–61, '-' 62, '_' 63; the
  // standard '+' and '/' give -1 and so an error.
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < text.size(); i += 4) {
    std::array<int, 4> v{};
    // Fill characters seen in this quantum; once it is positive, any later non-fill character is
    // refused.
    int fill = 0;
    for (size_t j = 0; j < 4; ++j) {
      char c = text[i + j];
      if (c == '=') {
        // Fill only at the end of the last quantum, and never more than two characters.
        if (i + 4 != text.size() || j < 2) {
          return base::Error(base::Sprintf("invalid base64 at byte %d", i + j));
        }
        ++fill;
        v[j] = 0;
        continue;
      }
      // The value is stored in v[j] only when no fill came before it; fill positions keep the zero
      // from above.
      if (fill > 0 || (v[j] = value(c)) < 0) {
        return base::Error(base::Sprintf("invalid base64 at byte %d", i + j));
      }
    }
    // Four 6-bit values make 24 bits: "TWFu" gives 19, 22, 5 and 46, which is 0x4D616E, the bytes
    // "Man".
    uint32_t n = (static_cast<uint32_t>(v[0]) << 18) | (static_cast<uint32_t>(v[1]) << 12) |
                 (static_cast<uint32_t>(v[2]) << 6) | static_cast<uint32_t>(v[3]);
    out += static_cast<char>((n >> 16) & 0xff);
    // Each fill character drops one trailing byte: "TQ==" gives 0x4D0000 and yields only "M".
    if (fill < 2) out += static_cast<char>((n >> 8) & 0xff);
    if (fill < 1) out += static_cast<char>(n & 0xff);
  }
  return out;
}

// Every token parse failure gets the same prefix and the kDecode kind, whatever its cause.
base::Error tokenParseError(const base::Error& cause) {
  return base::Errorf("failed to parse the token string: %w", cause)
      .WithKind(base::ErrorKind::kDecode);
}

// The identity the leaf certificate signs with: "<tenancy>/fed-x509/<fingerprint>".
base::Result<std::string> leafKeyID(const std::string& tenancy_id,
                                    const X509CertificateRetriever& leaf) {
  auto cert = leaf.Certificate();
  // A retriever that has no certificate is reported as an error here instead of being
  // dereferenced.
  if (cert == nullptr) return base::Error("can not read certificate from leaf retriever");
  // With tenancy "t1" the result is "t1/fed-x509/" followed by the colon-separated fingerprint.
  return tenancy_id + "/fed-x509/" + cert->Fingerprint();
}

// The leaf certificate's private key.
base::Result<std::shared_ptr<const RSAPrivateKey>> leafPrivateKey(
    const X509CertificateRetriever& leaf) {
  auto key = leaf.PrivateKey();
  if (key == nullptr) {
    return base::Error(
        "can not read private key from leaf certificate. Likely an error in the metadata "
        "service");
  }
  return key;
}

// The key provider of the authentication-service client: the leaf certificate's identity. It
// holds the retriever, not the federation client, so that the client and its signer form no
// ownership cycle.
class leafKeyProvider final : public KeyProvider {
 public:
  leafKeyProvider(std::string tenancy_id, std::shared_ptr<X509CertificateRetriever> leaf)
      : tenancy_id_(std::move(tenancy_id)), leaf_(std::move(leaf)) {}

  // Both calls read the leaf retriever's current state, so after a renewal refreshes the leaf, the
  // authentication-service client signs with the new certificate's identity.
  base::Result<std::string> KeyID() override { return leafKeyID(tenancy_id_, *leaf_); }
  base::Result<std::shared_ptr<const RSAPrivateKey>> PrivateRSAKey() override {
    return leafPrivateKey(*leaf_);
  }

 private:
  std::string tenancy_id_;
  std::shared_ptr<X509CertificateRetriever> leaf_;
};

}  // namespace

std::shared_ptr<const RSAPrivateKey> inMemorySessionKeySupplier::PrivateKey() const {
  // Only the shared pointer is copied under mu_; a caller keeps the key it got alive even after
  // Refresh swaps in another.
  std::lock_guard<std::mutex> lock(mu_);
  return private_key_;
}

std::string inMemorySessionKeySupplier::PublicKeyPemRaw() const {
  std::lock_guard<std::mutex> lock(mu_);
  return public_key_pem_;
}

// Generation and PEM encoding run without the lock and only the final swap takes mu_, so readers
// never see the new private key beside the old public key; on any failure both old values stay.
base::Status inMemorySessionKeySupplier::Refresh() {
  Debugf("Refreshing session key");
  auto key = RSAPrivateKey::Generate(key_size_);
  if (!key.ok()) {
    base::Error cause = base::Errorf("failed to generate a new keypair: %w", key.error());
    return base::Errorf("failed to refresh session key: %w", cause);
  }
  auto pem = (*key)->PublicKeyPEM();
  if (!pem.ok()) {
    base::Error cause =
        base::Errorf("failed to marshal the public part of the new keypair: %w", pem.error());
    return base::Errorf("failed to refresh session key: %w", cause);
  }
  std::lock_guard<std::mutex> lock(mu_);
  private_key_ = *key;
  public_key_pem_ = std::move(pem).value();
  return base::OkStatus();
}

base::Result<jwtToken> parseJwt(std::string_view token) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t dot = token.find('.', start);
    // A length of npos takes the rest of the token as the last part. "a.b.c" gives three parts;
    // "a.b", "a.b.c.d" and "" give two, four and one and are refused.
    parts.push_back(token.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() != 3) {
    return tokenParseError(
        base::Error("the given token string contains an invalid number of parts"));
  }
  jwtToken jwt;
  jwt.raw = std::string(token);
  auto header = decodeURLSafeBase64(parts[0]);
  if (!header.ok()) {
    return tokenParseError(base::Errorf("failed to decode the header bytes: %w", header.error()));
  }
  jwt.header = base::ParseJSONOrDiscarded(*header);
  // Input that is not JSON, or JSON that is not an object (an array, a number), is refused.
  if (jwt.header.is_discarded() || !jwt.header.is_object()) {
    return tokenParseError(base::Error("the token header is not a JSON object"));
  }
  auto payload = decodeURLSafeBase64(parts[1]);
  if (!payload.ok()) {
    return tokenParseError(base::Errorf("failed to decode the payload bytes: %w", payload.error()));
  }
  jwt.payload = base::ParseJSONOrDiscarded(*payload);
  if (jwt.payload.is_discarded() || !jwt.payload.is_object()) {
    return tokenParseError(base::Error("failed to decode the payload json: not a JSON object"));
  }
  auto exp = jwt.payload.find("exp");
  // After this check RenewalMargin and Valid can read "exp" with at() and get<double>() without
  // checking again.
  if (exp == jwt.payload.end() || !exp->is_number() || !std::isfinite(exp->get<double>())) {
    return tokenParseError(base::Error("the token payload has no numeric \"exp\" claim"));
  }
  return jwt;
}

base::Result<principalToken> principalToken::Parse(std::string_view token,
                                                   base::SystemTime received) {
  auto jwt = parseJwt(token);
  if (!jwt.ok()) return std::move(jwt).error();
  return principalToken(std::move(jwt).value(), received);
}

base::Result<nlohmann::json> principalToken::GetClaim(std::string_view name) const {
  auto it = jwt_.payload.find(std::string(name));
  // A claim that is present with the JSON value null is returned as null, not as kNotFound.
  if (it == jwt_.payload.end()) return base::Error("no such claim", base::ErrorKind::kNotFound);
  return *it;
}

double principalToken::RenewalMargin() const {
  // parseJwt made sure "exp" is a finite number, but the issuer may send any: times are compared
  // as numbers of seconds, since 1e300 or -1e15 fit neither a whole number nor a time value.
  const double exp = std::trunc(jwt_.payload.at("exp").get<double>());
  // Worked: "iat" 1000 and "exp" 1400 give a half-life of 200, so the margin is 200; "iat" 1000
  // and "exp" 5000 give 2000, capped at 300. Without a usable "iat" the received time is the
  // start; its default of the epoch gives a margin of 300 for any current token.
  double start = static_cast<double>(
      std::chrono::duration_cast<std::chrono::seconds>(received_.time_since_epoch()).count());
  auto iat = jwt_.payload.find("iat");
  if (iat != jwt_.payload.end() && iat->is_number() && std::isfinite(iat->get<double>()) &&
      iat->get<double>() <= exp) {
    // An "iat" later than "exp" is ignored and the received time is used instead.
    start = std::trunc(iat->get<double>());
  }
  const double half_life = (exp - start) / 2;
  // Written as !(x > 0) so that a zero or negative lifetime gives a margin of 0.
  if (!(half_life > 0)) return 0;
  return std::min(half_life, static_cast<double>(kTokenBufferTime.count()));
}

bool principalToken::Valid(const base::Clock& clock) const {
  const double exp = std::trunc(jwt_.payload.at("exp").get<double>());
  auto now = std::chrono::duration_cast<std::chrono::seconds>(clock.Now().time_since_epoch());
  // Worked: "exp" 2000 and a margin of 300 are valid at now 1500 (2000 > 1800) but not at now 1700
  // (2000 > 2000 is false), which makes the caller renew.
  if (exp > static_cast<double>(now.count()) + RenewalMargin()) return true;
  // A time value holds about 292 years either side of 1970.
  constexpr double kTimeRange = 9e9;
  Debugf("Token expires at:  %v, currently expired due to bufferTime: %v",
         std::fabs(exp) < kTimeRange
             ? base::FormatTime(base::SystemTime(std::chrono::seconds(static_cast<int64_t>(exp))),
                                kClockLayout, false)
             : base::Sprintf("%v", exp),
         true);
  return false;
}

// Example: "-----BEGIN X-----\r\nAB\r\nCD\n-----END X-----" gives "ABCD". A CR before each LF is
// dropped and each line starting with "-----" is skipped; any other character, spaces included,
// stays.
std::string StripPEM(std::string_view pem) {
  std::string out;
  size_t pos = 0;
  while (pos < pem.size()) {
    size_t end = pem.find('\n', pos);
    std::string_view line =
        pem.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    pos = end == std::string_view::npos ? pem.size() : end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.rfind("-----", 0) == 0) continue;
    out += line;
  }
  return out;
}

std::string FederationRequestBody(std::string_view certificate, std::string_view public_key,
                                  const std::vector<std::string>& intermediates) {
  // nlohmann's object keeps its members sorted: certificate, intermediateCertificates,
  // publicKey.
  nlohmann::json body = nlohmann::json::object();
  // Empty documents are left out of the body entirely rather than sent as empty texts.
  if (!certificate.empty()) body["certificate"] = std::string(certificate);
  if (!intermediates.empty()) body["intermediateCertificates"] = intermediates;
  if (!public_key.empty()) body["publicKey"] = std::string(public_key);
  return DumpJSON(body);
}

// The session key size is fixed here at 2048 bits; the options do not change it.
x509FederationClient::x509FederationClient(
    std::string tenancy_id, std::shared_ptr<X509CertificateRetriever> leaf,
    std::vector<std::shared_ptr<X509CertificateRetriever>> intermediates, AuthOptions options)
    : tenancy_id_(std::move(tenancy_id)),
      session_key_supplier_(2048),
      leaf_(std::move(leaf)),
      intermediates_(std::move(intermediates)),
      options_(std::move(options)) {}

base::Result<std::shared_ptr<x509FederationClient>> x509FederationClient::Create(
    const Region& region, std::string tenancy_id, std::shared_ptr<X509CertificateRetriever> leaf,
    std::vector<std::shared_ptr<X509CertificateRetriever>> intermediates,
    const std::vector<DispatcherModifier>& modifiers, AuthOptions options) {
  // The completed options are copied into the client and are also the ones used below for env,
  // clock, timeout and modifiers.
  options = Completed(std::move(options));
  // The constructor is private, so std::make_shared cannot reach it and new is used.
  std::shared_ptr<x509FederationClient> client(
      new x509FederationClient(tenancy_id, leaf, std::move(intermediates), options));

  // tenancy_id and leaf were copied into the client above, so moving them into the key provider
  // here leaves the client's copies intact.
  auto signer = RequestSignerWithBodyHashingPredicate(
      std::make_shared<leafKeyProvider>(std::move(tenancy_id), std::move(leaf)),
      kAuthServiceGenericHeaders, kDefaultBodyHeaders, DefaultBodyHashPredicate);
  BaseClient auth = DefaultBaseClientWithSigner(std::move(signer), options.env);
  // Every token request is bounded: the federation lock is held while it runs.
  if (auto* http = dynamic_cast<HTTPClient*>(auth.HTTPClient.get())) {
    auth.HTTPClient = std::make_shared<HTTPClient>(http->transport(), options.token_request_timeout,
                                                   options.clock);
  }
  std::optional<std::string> region_url = AuthClientRegionUrl();
  auth.Host = region_url ? *region_url : region.Endpoint("auth");
  auth.BasePath = "v1/x509";
  // A global breaker setting wins; without one, the default breaker is used unless the environment
  // variable is set to false, in which case no breaker is configured.
  if (auto global = GlobalAuthClientCircuitBreakerSetting()) {
    auth.Configuration.CircuitBreaker = NewCircuitBreaker(*global, options.clock);
  } else if (!IsEnvVarFalse("KYV_SDK_AUTH_CLIENT_CIRCUIT_BREAKER_ENABLED", options.env)) {
    Logf("Configuring DefaultAuthClientCircuitBreakerSetting for federation client");
    auth.Configuration.CircuitBreaker =
        NewCircuitBreaker(DefaultAuthClientCircuitBreakerSetting(), options.clock);
  }
  auto modified = ApplyDispatcherModifiers(auth.HTTPClient, modifiers);
  // A modifier failure here abandons the client; the client built above is released with the
  // returned error.
  if (!modified.ok()) {
    Logf("An error occurred when attempting to modify the dispatcher. Error was: %s",
         modified.error().message());
    return base::Errorf("failed to modify client: %w", modified.error());
  }
  auth.HTTPClient = *modified;
  client->auth_client_ = std::move(auth);
  return client;
}

std::unique_lock<std::mutex> x509FederationClient::lockForCaller(uint64_t* arrived) {
  *arrived = renewals_ended_.load(std::memory_order_acquire);
  // queued_ counts callers blocked on mu_ and is what QueuedCallers reports.
  queued_.fetch_add(1, std::memory_order_acq_rel);
  std::unique_lock<std::mutex> lock(mu_);
  queued_.fetch_sub(1, std::memory_order_acq_rel);
  return lock;
}

base::Status x509FederationClient::RenewIfNeededLocked(uint64_t arrived) {
  const bool valid = security_token_ && security_token_->Valid(*options_.clock);
  if (valid && !token_refused_) return base::OkStatus();
  // A renewal because of a refusal, of a token that would still have served.
  const bool early = valid && token_refused_;
  // The last renewal failed after this caller came: it waited for that one and takes its outcome.
  if (failed_renewal_ && failed_renewal_->number > arrived) return failed_renewal_->error;
  // Cleared before the attempt, so a success leaves no stale failure behind.
  failed_renewal_.reset();
  token_refused_ = false;
  token_replaced_early_ = false;
  base::Status st = renewSecurityTokenLocked();
  // The counter advances on success and on failure alike, so `arrived` counts every renewal that
  // has ended.
  const uint64_t number = renewals_ended_.fetch_add(1, std::memory_order_acq_rel) + 1;
  if (!st.ok()) {
    auto failure = base::Errorf("failed to renew security token: %w", st.error());
    failed_renewal_ = FailedRenewal{number, failure};
    return failure;
  }
  // Set only after a success: a refusal of this replacement token is then ignored until
  // TokenAccepted clears the flag.
  token_replaced_early_ = early;
  return base::OkStatus();
}

base::Result<nlohmann::json> x509FederationClient::GetClaim(std::string_view name) {
  uint64_t arrived = 0;
  auto lock = lockForCaller(&arrived);
  if (auto st = RenewIfNeededLocked(arrived); !st.ok()) return st.error();
  // An OK status means either a valid token was present or a successful renewal just assigned one,
  // so security_token_ is set here.
  return security_token_->GetClaim(name);
}

base::Result<std::shared_ptr<const RSAPrivateKey>> x509FederationClient::PrivateKey() {
  uint64_t arrived = 0;
  auto lock = lockForCaller(&arrived);
  if (auto st = RenewIfNeededLocked(arrived); !st.ok()) return st.error();
  return session_key_supplier_.PrivateKey();
}

base::Result<std::string> x509FederationClient::SecurityToken() {
  uint64_t arrived = 0;
  auto lock = lockForCaller(&arrived);
  if (auto st = RenewIfNeededLocked(arrived); !st.ok()) return st.error();
  return security_token_->String();
}

base::Result<x509FederationClient::Session> x509FederationClient::CurrentSession() {
  uint64_t arrived = 0;
  auto lock = lockForCaller(&arrived);
  if (auto st = RenewIfNeededLocked(arrived); !st.ok()) return st.error();
  return Session{security_token_->String(), session_key_supplier_.PrivateKey()};
}

void x509FederationClient::TokenRefused(std::string_view token) {
  std::lock_guard<std::mutex> lock(mu_);
  // Tokens are matched by their full text; a refusal of an older token leaves the current one
  // alone.
  if (!security_token_ || security_token_->String() != token) return;  // already replaced
  if (token_replaced_early_) return;
  token_refused_ = true;
}

void x509FederationClient::TokenAccepted(std::string_view token) {
  std::lock_guard<std::mutex> lock(mu_);
  if (security_token_ && security_token_->String() == token) token_replaced_early_ = false;
}

// Reads the leaf without taking mu_; the retriever guards its own certificate and key.
base::Result<std::string> x509FederationClient::KeyID() { return leafKeyID(tenancy_id_, *leaf_); }

base::Result<std::shared_ptr<const RSAPrivateKey>> x509FederationClient::PrivateRSAKey() {
  return leafPrivateKey(*leaf_);
}

base::Status x509FederationClient::renewSecurityTokenLocked() {
  // A key failure returns before the reset below, so the current token and key both stay as they
  // were.
  if (auto st = session_key_supplier_.Refresh(); !st.ok()) return st.error();
  // The token is bound to the session key just replaced: kept after a failure further down, it
  // could look valid again (the wall clock stepped back) and be sent with the new key, so every
  // call would be refused until it expired.
  security_token_.reset();
  if (auto st = leaf_->Refresh(); !st.ok()) {
    return base::Errorf("failed to refresh leaf certificate: %w", st.error());
  }
  auto cert = leaf_->Certificate();
  // A missing certificate gives an empty tenancy, which fails the check unless tenancy_id_ is
  // empty as well.
  std::string tenancy = cert ? cert->TenancyID() : std::string();
  if (tenancy != tenancy_id_) {
    return base::Errorf(
        "unexpected update of tenancy KYVID in the leaf certificate. Previous tenancy: %s, "
        "Updated: %s",
        tenancy_id_, tenancy);
  }
  // The first intermediate that fails ends the renewal; intermediates refreshed before it keep
  // their new documents.
  for (const auto& intermediate : intermediates_) {
    if (auto st = intermediate->Refresh(); !st.ok()) {
      return base::Errorf("failed to refresh intermediate certificate: %w", st.error());
    }
  }
  // Runs before the token request, so that request already goes through the modified dispatcher.
  remodifyAuthClientLocked();
  Logf("Renewing security token at: %v\n",
       base::FormatTime(options_.clock->Now(), kClockLayout, false));
  auto token = getSecurityToken();
  if (!token.ok()) {
    return base::Errorf("failed to get security token: %w", token.error());
  }
  security_token_ = std::move(token).value();
  Logf("Security token renewed at: %v\n",
       base::FormatTime(options_.clock->Now(), kClockLayout, false));
  return base::OkStatus();
}

void x509FederationClient::remodifyAuthClientLocked() {
  if (!options_.renewal_modifier) return;
  auto modified = options_.renewal_modifier(auth_client_.HTTPClient);
  if (!modified.ok()) {
    Logf("An error occurred when attempting to modify the dispatcher. Error was: %s",
         modified.error().message());
    return;
  }
  auth_client_.HTTPClient = *modified;
}

base::Result<std::string> x509FederationClient::callAuthService(int* status_code,
                                                                std::string* status_line) {
  *status_code = 0;
  status_line->clear();
  std::vector<std::string> intermediates;
  intermediates.reserve(intermediates_.size());
  for (const auto& intermediate : intermediates_) {
    // Each document is the retriever's last refreshed text, read at request time.
    intermediates.push_back(StripPEM(intermediate->CertificatePemRaw()));
  }
  std::string body =
      FederationRequestBody(StripPEM(leaf_->CertificatePemRaw()),
                            StripPEM(session_key_supplier_.PublicKeyPemRaw()), intermediates);
  Request request = MakeDefaultHTTPRequest("POST", "");
  request.header.Set("Content-Type", "application/json");
  request.header.Set("Content-Length", std::to_string(body.size()));
  request.content_length = static_cast<int64_t>(body.size());
  request.body = MakeStringBody(body);
  // The body can be produced again from a copy of the text held by the lambda.
  request.get_body = [body]() -> base::Result<std::shared_ptr<Body>> {
    return MakeStringBody(body);
  };

  CallResult result = auth_client_.Call(options_.context, request);
  // The status is recorded even for a failed call, so getSecurityToken can sort the failure into
  // 2xx, 4xx or other.
  if (std::shared_ptr<Response> response = ResponseOf(result)) {
    *status_code = response->status_code;
    *status_line = response->status;
  }
  if (!result.ok()) {
    if (auto response = ResponseOf(result); response && response->body) {
      (void)response->body->Close();
    }
    return WithTargetService(result.error(), kAuthTargetService);
  }
  std::shared_ptr<Response> response = *result;
  // The read is capped at kMaxAnswerBytes, and the body is closed whether or not the read
  // succeeded.
  auto text = ReadAll(*response->body, kMaxAnswerBytes);
  (void)response->body->Close();
  if (!text.ok()) return base::Errorf("failed to unmarshal the response: %w", text.error());
  return std::move(text).value();
}

base::Result<principalToken> x509FederationClient::getSecurityToken() {
  base::Error last("no attempt made");
  // Worked: three 5xx answers wait 1 s and then 2 s and end with "failed to call" wrapping the
  // third error; a 401 on the first attempt returns at once.
  for (int attempt = 1; attempt <= kTokenAttempts; ++attempt) {
    int status = 0;
    std::string status_line;
    auto body = callAuthService(&status, &status_line);
    if (body.ok()) {
      auto doc = base::ParseJSONOrDiscarded(*body);
      if (doc.is_discarded() || !doc.is_object()) {
        return base::Error("failed to unmarshal the response: the answer is not a JSON object",
                           base::ErrorKind::kDecode);
      }
      // A missing (or null) "token" is an empty token text, refused by the token parse.
      std::string token;
      // A "token" of any type other than string or null ends the fetch with kDecode and is not
      // retried.
      if (auto it = doc.find("token"); it != doc.end() && !it->is_null()) {
        if (!it->is_string()) {
          return base::Error("failed to unmarshal the response: \"token\" is not a text",
                             base::ErrorKind::kDecode);
        }
        token = it->get<std::string>();
      }
      // The receive time comes from the options clock and is the token's start when it has no
      // "iat".
      return principalToken::Parse(token, options_.clock->Now());
    }
    // The service answered and issued a token, but its body could not be read: asking again
    // would register yet another session key, and the reading fault is not the service's.
    if (status >= 200 && status <= 299) return std::move(body).error();
    // A client error is not retried; the status line leads the message, e.g. "error 401
    // Unauthorized returned by auth service".
    if (status >= 400 && status <= 499) {
      return base::Errorf("error %s returned by auth service: %w", status_line, body.error());
    }
    last = std::move(body).error();
    if (attempt == kTokenAttempts) break;
    // 1 s after the first failed attempt, 2 s after the second; the process's stop ends it.
    if (auto st = options_.wait(options_.context, std::chrono::seconds(attempt)); !st.ok()) {
      return base::Errorf("failed to call: %w", st.error());
    }
  }
  return base::Errorf("failed to call: %w", last);
}

}  // namespace zorvex::sdk::auth
