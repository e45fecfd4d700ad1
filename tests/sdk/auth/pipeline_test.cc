// The provider inside the call pipeline: signed calls verified by a service with the session key
// the token binds, a 401 answer that makes the pipeline renew, and no secret in any log.
#include <openssl/bio.h>
#include <openssl/pem.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "auth_test_util.h"
#include "sdk/auth/federation_client.h"
#include "sdk/call/base_client.h"
#include "sdk/core/log.h"
#include "sdk/records/marshal.h"
#include "testing/local_http_server.h"
#include "testing/log_capture.h"

namespace zorvex::sdk::auth {
namespace {

using std::chrono::seconds;

// Records the 401 wrapper's waits instead of sleeping.
class RecordingWaits final : public ContextSleeper {
 public:
  base::Status Sleep(const Context& ctx, std::chrono::nanoseconds d) override {
    waits_.push_back(d);
    return ctx.Err();
  }
  const std::vector<std::chrono::nanoseconds>& waits() const { return waits_; }

 private:
  std::vector<std::chrono::nanoseconds> waits_;
};
using testutil::Instance;

// A plain-HTTP service that checks every request's signature under the token's session key.
class TokenCheckingService {
 public:
  // `first_answer_status`: the status of the first request (200 for every later one); `on_first`
  // runs while it is answered.
  explicit TokenCheckingService(int first_answer_status = 200,
                                std::function<void()> on_first = {}) {
    server_.server().Get(".*", [this, first_answer_status, on_first](const httplib::Request& req,
                                                                     httplib::Response& res) {
      auto why = testing::VerifyTokenSignedRequest(req);
      int n = ++requests_;
      if (why) {
        std::lock_guard<std::mutex> lock(mu_);
        refusals_.push_back(*why);
      }
      if (n == 1 && first_answer_status != 200) {
        if (on_first) on_first();
        res.status = first_answer_status;
        res.set_content(R"({"code":"NotAuthenticated","message":"token refused"})",
                        "application/json");
        return;
      }
      res.status = why ? 401 : 200;
      res.set_content("{}", "application/json");
    });
    server_.Start();
  }
  std::string base_url() const { return server_.base_url(); }
  int requests() const { return requests_; }
  std::vector<std::string> refusals() const {
    std::lock_guard<std::mutex> lock(mu_);
    return refusals_;
  }

 private:
  testing::LocalHTTPServer server_;
  std::atomic<int> requests_{0};
  mutable std::mutex mu_;
  std::vector<std::string> refusals_;
};

CallResult SignedGet(const BaseClient& client) {
  Request request = MakeDefaultHTTPRequest("GET", "/ping");
  return client.Call(Context::Background(), request);
}

TEST(InstancePrincipalPipeline, UnauthorizedAnswerMakesThePipelineRenewOnce) {
  Instance instance;
  auto provider = instance.NewProvider();
  ASSERT_TRUE(provider.ok()) << provider.error().message();
  auto client = NewClientWithConfig(*provider);  // checks the provider: the first token
  ASSERT_TRUE(client.ok()) << client.error().message();
  ASSERT_EQ(instance.auth().tokens_issued(), 1);

  // The service refuses the first call; by then the token has entered its last five minutes,
  // so the re-signed attempt carries a renewed token.
  TokenCheckingService service(401, [&] { instance.clock().Advance(seconds(3600 - 200)); });
  client->Host = service.base_url();
  client->BasePath = "20180530";
  auto sleeper = std::make_shared<RecordingWaits>();
  client->sleeper = sleeper;
  ASSERT_TRUE(client->IsRefreshableAuthType());

  CallResult result = SignedGet(*client);
  ASSERT_TRUE(result.ok()) << result.error().message();
  EXPECT_EQ((*result)->status_code, 200);
  EXPECT_EQ(instance.auth().tokens_issued(), 2);
  EXPECT_EQ(service.requests(), 2);
  EXPECT_THAT(service.refusals(), ::testing::IsEmpty());
  EXPECT_EQ(sleeper->waits(), std::vector<std::chrono::nanoseconds>{seconds(1)});
}

// A plain-HTTP service that answers 401 to the requests whose key id `refuse` names and 200 to
// the others, after checking every signature under the token's session key.
class RevokingService {
 public:
  explicit RevokingService(std::function<bool(const std::string& key_id)> refuse)
      : refuse_(std::move(refuse)) {
    server_.server().Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::string authorization = req.get_header_value("Authorization");
      size_t at = authorization.find("keyId=\"") + 7;
      std::string key_id = authorization.substr(at, authorization.find('"', at) - at);
      std::lock_guard<std::mutex> lock(mu_);
      key_ids_.push_back(key_id);
      if (auto why = testing::VerifyTokenSignedRequest(req)) refusals_.push_back(*why);
      if (refuse_(key_id)) {
        res.status = 401;
        res.set_content(R"({"code":"NotAuthenticated","message":"token revoked"})",
                        "application/json");
        return;
      }
      res.set_content("{}", "application/json");
    });
    server_.Start();
  }
  std::string base_url() const { return server_.base_url(); }
  std::vector<std::string> key_ids() const {
    std::lock_guard<std::mutex> lock(mu_);
    return key_ids_;
  }
  std::vector<std::string> refusals() const {
    std::lock_guard<std::mutex> lock(mu_);
    return refusals_;
  }

 private:
  std::function<bool(const std::string&)> refuse_;
  testing::LocalHTTPServer server_;
  mutable std::mutex mu_;
  std::vector<std::string> key_ids_;
  std::vector<std::string> refusals_;
};

// A client signing with a new provider of `instance`; making it fetched the first token.
base::Result<BaseClient> InstanceClient(Instance& instance) {
  auto provider = instance.NewProvider();
  if (!provider.ok()) return provider.error();
  return NewClientWithConfig(*provider);
}

// A token the service revoked long before its expiry is replaced within the call: the retry
// after the 401 wait carries a new token, and the call succeeds.
TEST(InstancePrincipalPipeline, RevokedTokenIsReplacedWithinTheCall) {
  Instance instance;
  auto client = InstanceClient(instance);
  ASSERT_TRUE(client.ok()) << client.error().message();
  const std::string revoked = "ST$" + instance.auth().last_token();
  RevokingService service([&](const std::string& key_id) { return key_id == revoked; });
  client->Host = service.base_url();
  auto sleeper = std::make_shared<RecordingWaits>();
  client->sleeper = sleeper;

  CallResult result = SignedGet(*client);
  ASSERT_TRUE(result.ok()) << result.error().message();
  EXPECT_EQ((*result)->status_code, 200);
  EXPECT_EQ(instance.auth().tokens_issued(), 2);
  auto key_ids = service.key_ids();
  ASSERT_EQ(key_ids.size(), 2u);
  EXPECT_EQ(key_ids[0], revoked);
  EXPECT_EQ(key_ids[1], "ST$" + instance.auth().last_token());
  EXPECT_THAT(service.refusals(), ::testing::IsEmpty());
  EXPECT_EQ(sleeper->waits(), std::vector<std::chrono::nanoseconds>{seconds(1)});

  // The new token serves later calls without another renewal.
  ASSERT_TRUE(SignedGet(*client).ok());
  EXPECT_EQ(instance.auth().tokens_issued(), 2);
}

// Each revocation of a token that had served is answered with a new token within the call,
// the second as the first: a token fetched because of a refusal loses its one-early-renewal
// guard once a service accepted it (before, the second revocation held every call refused
// until the token's normal renewal).
TEST(InstancePrincipalPipeline, ASecondRevocationOfAServingTokenIsAnsweredWithANewToken) {
  Instance instance;
  auto client = InstanceClient(instance);
  ASSERT_TRUE(client.ok()) << client.error().message();
  std::mutex mu;
  std::set<std::string> revoked{"ST$" + instance.auth().last_token()};
  RevokingService service([&](const std::string& key_id) {
    std::lock_guard<std::mutex> lock(mu);
    return revoked.count(key_id) > 0;
  });
  client->Host = service.base_url();
  client->sleeper = std::make_shared<RecordingWaits>();

  for (int revocation = 1; revocation <= 2; ++revocation) {
    SCOPED_TRACE(revocation);
    CallResult result = SignedGet(*client);
    ASSERT_TRUE(result.ok()) << result.error().message();
    EXPECT_EQ((*result)->status_code, 200);
    EXPECT_EQ(instance.auth().tokens_issued(), 1 + revocation);
    // The token that just served is revoked in its turn.
    instance.clock().Advance(seconds(60));
    std::lock_guard<std::mutex> lock(mu);
    revoked.insert("ST$" + instance.auth().last_token());
  }
  EXPECT_THAT(service.refusals(), ::testing::IsEmpty());
}

// A service that refuses every request costs at most one extra token per token lifetime: the
// token fetched because of a 401 is kept until its normal renewal.
TEST(InstancePrincipalPipeline, ServiceRefusingEverythingCostsOneExtraTokenPerLifetime) {
  Instance instance;
  auto client = InstanceClient(instance);
  ASSERT_TRUE(client.ok()) << client.error().message();
  ASSERT_EQ(instance.auth().tokens_issued(), 1);
  RevokingService service([](const std::string&) { return true; });
  client->Host = service.base_url();
  client->sleeper = std::make_shared<RecordingWaits>();

  for (int lifetime = 1; lifetime <= 2; ++lifetime) {
    SCOPED_TRACE(lifetime);
    for (int call = 0; call < 4; ++call) {
      CallResult refused = SignedGet(*client);
      ASSERT_FALSE(refused.ok());
      ASSERT_NE(ResponseOf(refused), nullptr);
      EXPECT_EQ(ResponseOf(refused)->status_code, 401);
      instance.clock().Advance(seconds(60));
    }
    // The token of the first lifetime and the one that replaced it early.
    EXPECT_EQ(instance.auth().tokens_issued(), 2 * lifetime);
    // On to the normal renewal of the current token.
    instance.clock().Advance(seconds(3600));
  }
  EXPECT_EQ(service.key_ids().size(), 2u * 4u * 3u);
  EXPECT_THAT(service.refusals(), ::testing::IsEmpty());
}

// Keeps every message before any redaction of the logger.
class RawSDKLog final : public SDKLogger {
 public:
  int LogLevel() const override { return kLogVerbose; }
  void Log(int, const char*, int, std::string_view message) override {
    std::lock_guard<std::mutex> lock(mu_);
    text_.append(message).append("\n");
  }
  std::string All() const {
    std::lock_guard<std::mutex> lock(mu_);
    return text_;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

std::string PrivateKeyPEM(const RSAPrivateKey& key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key.native(), nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(n));
  BIO_free(bio);
  return pem;
}

// The texts that must not appear: the PEM itself and each line of its base64 body, except lines
// that only carry the public half (the modulus stands in the certificate and public key too).
std::vector<std::string> PemSecrets(const std::string& pem, const std::string& public_text = "") {
  std::string public_body = StripPEM(public_text);
  std::vector<std::string> out = {pem};
  size_t pos = 0;
  while (pos < pem.size()) {
    size_t end = pem.find('\n', pos);
    std::string line = pem.substr(pos, end == std::string::npos ? end : end - pos);
    if (line.rfind("-----", 0) != 0 && line.size() >= 16 &&
        public_body.find(line) == std::string::npos) {
      out.push_back(line);
    }
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  return out;
}

// A renewal that fails while a request is signed ends the signing with the private key's text:
// a signature asks for the key first and for its identifier after it. The wrapper's attempts
// each sign anew, and each comes after the last renewal ended, so each starts one of its own.
TEST(InstancePrincipalPipeline, FailedRenewalWhileSigningReadsAsThePrivateKeysFailure) {
  Instance instance;
  auto provider = instance.NewProvider();
  ASSERT_TRUE(provider.ok()) << provider.error().message();
  auto client = NewClientWithConfig(*provider);
  ASSERT_TRUE(client.ok());
  TokenCheckingService service;
  client->Host = service.base_url();
  auto waits = std::make_shared<RecordingWaits>();
  client->sleeper = waits;
  const int before = instance.auth().requests();  // the client's making fetched a token
  instance.clock().Advance(seconds(3600));
  instance.auth().FailNext({401, 401, 401});

  CallResult result = SignedGet(*client);
  ASSERT_FALSE(result.ok());
  EXPECT_THAT(result.error().message(),
              ::testing::StartsWith(
                  "failed to get private key: failed to renew security token: failed to get "
                  "security token: error 401 Unauthorized returned by auth service: Error "
                  "returned by Auth Service. Http Status Code: 401."));
  EXPECT_THAT(result.error().message(),
              ::testing::HasSubstr("Instance principals authentication can only be used on KYV "
                                   "compute instances."));
  EXPECT_EQ(service.requests(), 0);
  EXPECT_EQ(instance.auth().requests(), before + 3);
  EXPECT_EQ(waits->waits(), (std::vector<std::chrono::nanoseconds>{seconds(1), seconds(1)}));

  // Asked on its own, the key identifier keeps its own text.
  instance.auth().FailNext({401});
  auto key_id = (*provider)->KeyID();
  ASSERT_FALSE(key_id.ok());
  EXPECT_THAT(key_id.error().message(),
              ::testing::StartsWith("failed to get security token: failed to renew security "
                                    "token: "));
}

TEST(InstancePrincipalPipeline, NoSecretReachesAnyLogOrError) {
  auto raw = std::make_shared<RawSDKLog>();
  auto previous = SetSDKLogger(raw);
  testing::LogCapture process_log;
  std::string errors;
  std::vector<std::string> secrets;
  {
    Instance instance;
    auto provider = instance.NewProvider();
    ASSERT_TRUE(provider.ok()) << provider.error().message();
    auto client = NewClientWithConfig(*provider);
    ASSERT_TRUE(client.ok());
    TokenCheckingService service;
    client->Host = service.base_url();
    client->sleeper = std::make_shared<RecordingWaits>();
    auto remember = [&] {
      std::string token = instance.auth().last_token();
      secrets.push_back(token);
      secrets.push_back(token.substr(token.find('.') + 1));  // payload and signature
      auto key = (*provider)->PrivateRSAKey();
      ASSERT_TRUE(key.ok());
      for (auto& s : PemSecrets(PrivateKeyPEM(**key), *(*key)->PublicKeyPEM())) {
        secrets.push_back(s);
      }
    };
    remember();
    ASSERT_TRUE(SignedGet(*client).ok());
    // A renewal, a signed call, failures of the authentication service on the way.
    instance.clock().Advance(seconds(3600));
    instance.auth().FailNext({503});
    ASSERT_TRUE(SignedGet(*client).ok());
    remember();
    instance.clock().Advance(seconds(3600));
    instance.auth().FailNext({400, 400, 400});
    CallResult refused = SignedGet(*client);
    ASSERT_FALSE(refused.ok());
    errors += refused.error().message() + "\n";
    instance.auth().set_payload_override(R"({"exp":"never"})");
    auto bad = (*provider)->KeyID();
    ASSERT_FALSE(bad.ok());
    errors += bad.error().message() + "\n";
    instance.auth().set_payload_override(std::nullopt);
    EXPECT_THAT(service.refusals(), ::testing::IsEmpty());
    const auto& identity = testutil::SharedIdentity();
    for (auto& s : PemSecrets(identity.leaf_key_pem, identity.leaf_cert_pem)) secrets.push_back(s);
    for (auto& s : PemSecrets(instance.auth().signing_key_pem())) secrets.push_back(s);
  }
  SetSDKLogger(previous);
  std::string logs = raw->All() + process_log.All() + errors;
  // The capture saw the exchanges at their most verbose.
  ASSERT_THAT(logs, ::testing::HasSubstr("Dump Request"));
  ASSERT_THAT(logs, ::testing::HasSubstr("Renewing security token at: "));
  ASSERT_GE(secrets.size(), 10u);
  for (const auto& secret : secrets) {
    size_t at = logs.find(secret);
    EXPECT_EQ(at, std::string::npos)
        << "leaked: " << secret.substr(0, 40)
        << " in: " << logs.substr(at == std::string::npos ? 0 : (at > 300 ? at - 300 : 0), 400);
  }
}

}  // namespace
}  // namespace zorvex::sdk::auth
