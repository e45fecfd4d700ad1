/*
 * Tests the instance-principal configuration provider against a fake instance: a fake metadata
 * service, a fake authentication service, a fake clock and recorded waits. Each test builds an
 * Instance, creates a provider through it and calls KeyID, PrivateRSAKey and the other provider
 * operations, then checks what reached the fake services and which waits were asked for. Covered
 * are the token renewal margin, retries of server errors and of the region document, failures that
 * must leave no token behind, a changed tenancy, token parsing, the federation request body and
 * the metadata address settings.
 */
#include "sdk/auth/instance_principal.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "auth_test_util.h"
#include "base/format.h"
#include "sdk/auth/federation_client.h"
#include "sdk/call/base_client.h"
#include "testing/local_http_server.h"

namespace zorvex::sdk::auth {
namespace {

using std::chrono::seconds;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testutil::Instance;
using testutil::kTenancy;

// Expected inside the messages of failed renewals and failed creation; checked by substring only.
constexpr const char* kInstancePrincipalText =
    "Instance principals authentication can only be used on KYV compute instances.";

TEST(InstancePrincipalProvider, AnswersEveryProviderOperation) {
  Instance instance;
  auto provider = instance.NewProvider();
  ASSERT_TRUE(provider.ok()) << provider.error().message();
  auto& p = **provider;

  auto auth_type = p.AuthType();
  ASSERT_FALSE(auth_type.ok());
  // AuthType fails with this exact text, while the key fingerprint and the user id come back empty
  // instead of failing.
  EXPECT_EQ(auth_type.error().message(), "unsupported, keep the interface");
  EXPECT_EQ(*p.KeyFingerprint(), "");
  EXPECT_EQ(*p.UserKYVID(), "");
  EXPECT_EQ(*p.TenancyKYVID(), kTenancy);
  EXPECT_EQ(*p.Region(), "re-vovuved-1");  // the metadata region "iad", resolved
  EXPECT_TRUE(p.Refreshable());

  // Creation asks the metadata service only; the first token comes with the first key id.
  EXPECT_EQ(instance.auth().requests(), 0);
  auto key_id = p.KeyID();
  ASSERT_TRUE(key_id.ok()) << key_id.error().message();
  ASSERT_THAT(*key_id, StartsWith("ST$"));
  std::string token = key_id->substr(3);
  // A token has three dot-separated parts, hence exactly two dots.
  EXPECT_EQ(std::count(token.begin(), token.end(), '.'), 2);
  EXPECT_EQ(token, instance.auth().last_token());
  EXPECT_THAT(instance.auth().refusals(), ::testing::IsEmpty());
  // The federation request goes to the "/v1/x509" path of the authentication service.
  EXPECT_EQ(instance.auth().last_path(), "/v1/x509");

  // The signing key is the session key the token binds.
  auto key = p.PrivateRSAKey();
  ASSERT_TRUE(key.ok());
  // The public half of the signing key, stripped of its PEM lines, must equal the session key the
  // service last received, so requests are signed with the key the token binds.
  EXPECT_EQ(StripPEM(*(*key)->PublicKeyPEM()), instance.auth().last_session_public_key());
  EXPECT_EQ((*key)->Bits(), 2048);
  EXPECT_EQ(instance.auth().tokens_issued(), 1);
}

TEST(InstancePrincipalProvider, GivenRegionWinsOverTheMetadataRegion) {
  Instance instance;
  auto provider = instance.NewProvider("us-phoenix-1");
  ASSERT_TRUE(provider.ok()) << provider.error().message();
  EXPECT_EQ(*(*provider)->Region(), "us-phoenix-1");
  // The given region changes only what Region reports; the key provider still keeps the region
  // resolved from the metadata.
  EXPECT_EQ((*provider)->keyProvider()->region.str(), "re-vovuved-1");
}

TEST(InstancePrincipalProvider, LeafWithoutTenancyGivesEmptyTenancy) {
  Instance instance;
  // A leaf issued with an empty tenancy still yields a provider; it reports the empty tenancy
  // rather than failing.
  auto leaf = testutil::SharedPKI().IssueLeaf("");
  instance.metadata().SetCertPem(leaf.leaf_cert_pem);
  instance.metadata().SetKeyPem(leaf.leaf_key_pem);
  auto provider = instance.NewProvider();
  ASSERT_TRUE(provider.ok()) << provider.error().message();
  EXPECT_EQ(*(*provider)->TenancyKYVID(), "");
}

// A token is renewed once it has 300 s or less left, or half its lifetime or less when that is
// shorter: a 40-second token serves 20 s, not a single call.
TEST(InstancePrincipalProvider, TokenRenewalMarginIsFiveMinutesOrHalfTheLifetime) {
  struct Case {
    int lifetime_seconds;
    int elapsed_seconds;
    bool renewed;
  };
  // Worked margins, min(300, lifetime / 2): 3600 s gives 300, so renewal starts at 3300 s elapsed;
  // 400 s gives 200; 301 s gives 150.5, so 151 s left at 150 elapsed is kept and 150 s left at 151
  // elapsed renews; 1 s gives 0.5, so renewal waits until 0 s are left.
  for (Case c : {Case{3600, 3299, false}, Case{3600, 3300, true}, Case{600, 299, false},
                 Case{600, 300, true}, Case{400, 199, false}, Case{400, 200, true},
                 Case{301, 150, false}, Case{301, 151, true}, Case{40, 19, false},
                 Case{40, 20, true}, Case{1, 0, false}, Case{1, 1, true}}) {
    SCOPED_TRACE(base::Sprintf("lifetime %d, elapsed %d", c.lifetime_seconds, c.elapsed_seconds));
    Instance instance;
    instance.auth().set_token_lifetime(seconds(c.lifetime_seconds));
    auto provider = instance.NewProvider();
    ASSERT_TRUE(provider.ok()) << provider.error().message();
    ASSERT_TRUE((*provider)->KeyID().ok());
    ASSERT_EQ(instance.auth().tokens_issued(), 1);
    instance.clock().Advance(seconds(c.elapsed_seconds));
    // Three calls after the clock moved: a renewal happens at most once, and the later calls use
    // the new token.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE((*provider)->KeyID().ok());
    EXPECT_EQ(instance.auth().tokens_issued(), c.renewed ? 2 : 1);
  }
}

// Tokens of 40 s and a call every 10 s: one renewal every 20 s, not one per call.
TEST(InstancePrincipalProvider, ShortTokensAreNotRenewedAtEveryUse) {
  Instance instance;
  instance.auth().set_token_lifetime(seconds(40));
  auto provider = instance.NewProvider();
  ASSERT_TRUE(provider.ok()) << provider.error().message();
  // Calls at 0, 10, 20 and 30 s against a 40-s token with a 20-s margin: at 20 s only 20 s are
  // left, so it renews; the new token runs to 60 s, so the call at 30 s keeps it.
  for (int t = 0; t <= 30; t += 10) {
    ASSERT_TRUE((*provider)->KeyID().ok());
    instance.clock().Advance(seconds(10));
  }
  EXPECT_EQ(instance.auth().tokens_issued(), 2);  // at 0 s and at 20 s
}

TEST(InstancePrincipalProvider, ValidTokenCostsNoTraffic) {
  Instance instance;
  auto provider = instance.NewProvider();
  ASSERT_TRUE(provider.ok());
  ASSERT_TRUE((*provider)->KeyID().ok());
  size_t metadata_requests = instance.metadata().RequestCount();
  int auth_requests = instance.auth().requests();
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE((*provider)->KeyID().ok());
    ASSERT_TRUE((*provider)->PrivateRSAKey().ok());
  }
  // 301 s left on a 3600-s token, one second above the 300-s margin, so this call still causes no
  // request.
  instance.clock().Advance(seconds(3600 - 301));
  ASSERT_TRUE((*provider)->KeyID().ok());
  EXPECT_EQ(instance.metadata().RequestCount(), metadata_requests);
  EXPECT_EQ(instance.auth().requests(), auth_requests);
}

TEST(InstancePrincipalProvider, ClientErrorOfTheAuthServiceFailsAtOnce) {
  Instance instance;
  auto provider = instance.NewProvider();
  ASSERT_TRUE(provider.ok());
  // The next token request answers 401; a client error is not retried, so one request and no waits
  // follow.
  instance.auth().FailNext({401});
  auto key_id = (*provider)->KeyID();
  ASSERT_FALSE(key_id.ok());
  EXPECT_THAT(key_id.error().message(),
              HasSubstr("failed to get security token: failed to renew security token: failed to "
                        "get security token: error 401 Unauthorized returned by auth service: "
                        "Error returned by Auth Service. Http Status Code: 401."));
  EXPECT_THAT(key_id.error().message(), HasSubstr(kInstancePrincipalText));
  EXPECT_EQ(instance.auth().requests(), 1);
  EXPECT_THAT(instance.waits().waits(), ::testing::IsEmpty());
  // The service recovers: the very next caller starts a renewal of its own, from the start (a
  // new session key and certificate reads), and gets a fresh token at once.
  const size_t metadata_requests = instance.metadata().RequestCount();
  auto again = (*provider)->KeyID();
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(*again, "ST$" + instance.auth().last_token());
  EXPECT_EQ(instance.auth().requests(), 2);
  EXPECT_EQ(instance.auth().tokens_issued(), 1);
  // The new renewal reads the certificates from the metadata service again instead of reusing what
  // the failed one read.
  EXPECT_GT(instance.metadata().RequestCount(), metadata_requests);
  auto key = (*provider)->PrivateRSAKey();
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(StripPEM(*(*key)->PublicKeyPEM()), instance.auth().last_session_public_key());
}

// Answers of status 200 that hold no usable token fail the renewal at once, without another
// token request: a body cut short, a body that is not a JSON object, and one without "token".
TEST(InstancePrincipalProvider, SuccessAnswerWithoutUsableTokenFailsAtOnce) {
  struct Case {
    std::string answer;
    std::string error;
  };
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n";
  for (const Case& c : {
           // A Content-Length of 100 with a few bytes of body, then a write shutdown, gives the
           // client a body cut short; "{\"token\":12}" is JSON whose token is not text.
           Case{head + "Content-Length: 100\r\n\r\n{\"tok", "failed to unmarshal the response: "},
           Case{head + "Content-Length: 8\r\n\r\nnot json", "failed to unmarshal the response: "},
           Case{head + "Content-Length: 13\r\n\r\n{\"token\":12}",
                "failed to unmarshal the response: "},
           Case{head + "Content-Length: 2\r\n\r\n{}",
                "failed to parse the token string: the given token string contains an invalid "
                "number of parts"},
       }) {
    SCOPED_TRACE(c.answer);
    Instance instance;
    // A raw TCP server that answers every connection with the canned answer stands in for the
    // authentication service once SetAuthClientRegionUrl points the client at it.
    testing::RawTCPServer auth([&](int fd) {
      httplib::Request request;
      testing::RawTCPServer::ReadRequestHead(fd, &request);
      (void)::send(fd, c.answer.data(), c.answer.size(), MSG_NOSIGNAL);
      // The rest of the request (sent at once) is drained before closing, so the client sees an
      // end, not a reset.
      ::shutdown(fd, SHUT_WR);
      char buf[4096];
      // The 100-ms receive limit bounds the drain, so the handler ends even if the client keeps
      // the connection open.
      timeval limit{0, 100000};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      while (::recv(fd, buf, sizeof buf, 0) > 0) {
      }
      ::close(fd);
    });
    SetAuthClientRegionUrl(auth.base_url());
    auto provider = instance.NewProvider();
    ASSERT_TRUE(provider.ok()) << provider.error().message();
    auto key_id = (*provider)->KeyID();
    ASSERT_FALSE(key_id.ok());
    EXPECT_THAT(key_id.error().message(), HasSubstr("failed to get security token: " + c.error));
    // One accepted connection shows the bad answer was not retried.
    EXPECT_EQ(auth.accepted(), 1);
    EXPECT_THAT(instance.waits().waits(), ::testing::IsEmpty());
  }
}

TEST(InstancePrincipalProvider, ServerErrorsAreRetriedAfterOneAndTwoSeconds) {
  struct Case {
    std::vector<int> failures;
    bool ok;
    std::vector<std::chrono::nanoseconds> waits;
  };
  for (const Case& c :
       {Case{{503}, true, {seconds(1)}}, Case{{503, 500}, true, {seconds(1), seconds(2)}},
        Case{{503, 503, 503}, false, {seconds(1), seconds(2)}}}) {
    SCOPED_TRACE(c.failures.size());
    Instance instance;
    auto provider = instance.NewProvider();
    ASSERT_TRUE(provider.ok());
    // Keep the authentication client's breaker out of the count: it opens only after three.
    instance.auth().FailNext(c.failures);
    auto key_id = (*provider)->KeyID();
    EXPECT_EQ(key_id.ok(), c.ok);
    if (!c.ok) {
      EXPECT_THAT(key_id.error().message(), HasSubstr("failed to call: "));
    }
    EXPECT_EQ(instance.waits().waits(), c.waits);
  }
}

TEST(InstancePrincipalProvider, ChangedTenancyStopsRenewal) {
  Instance instance;
  auto provider = instance.NewProvider();
  ASSERT_TRUE(provider.ok());
  ASSERT_TRUE((*provider)->KeyID().ok());
  auto other = testutil::SharedPKI().IssueLeaf("ocid1.tenancy.kyv..other");
  instance.metadata().SetCertPem(other.leaf_cert_pem);
  instance.metadata().SetKeyPem(other.leaf_key_pem);
  // The clock passes the token's expiry, so this call renews and reads the leaf that now names
  // another tenancy; the renewal is refused and no second token is issued.
  instance.clock().Advance(seconds(3600));
  auto key_id = (*provider)->KeyID();
  ASSERT_FALSE(key_id.ok());
  EXPECT_THAT(key_id.error().message(),
              HasSubstr("unexpected update of tenancy KYVID in the leaf certificate. Previous "
                        "tenancy: ocid1.tenancy.kyv..aaaatest, Updated: ocid1.tenancy.kyv..other"));
  EXPECT_EQ(instance.auth().tokens_issued(), 1);
}

// A renewal that fails after the session key was replaced leaves no token behind: the old one
// was issued for the old key, even if a wall clock stepped back makes it look valid again.
TEST(InstancePrincipalProvider, FailedRenewalNeverPairsTheOldTokenWithTheNewKey) {
  Instance instance;
  auto provider = instance.NewProvider();
  ASSERT_TRUE(provider.ok());
  ASSERT_TRUE((*provider)->KeyID().ok());
  const std::string leaf = testutil::SharedIdentity().leaf_cert_pem;
  instance.metadata().SetCertPem("not a certificate");
  // Moving the wall clock expires the token; the renewal replaces the session key, then fails on
  // the unreadable certificate. Stepping the clock back would make the old token look valid, yet
  // the next call must fetch a second token.
  instance.clock().StepWall(seconds(3600));
  ASSERT_FALSE((*provider)->KeyID().ok());
  instance.clock().StepWall(-seconds(3600));
  instance.metadata().SetCertPem(leaf);
  ASSERT_TRUE((*provider)->KeyID().ok());
  EXPECT_EQ(instance.auth().tokens_issued(), 2) << "the old token was sent with the new key";
}

TEST(InstancePrincipalProvider, UnknownRegionDocumentIsRetriedWithGrowingWaits) {
  Instance instance;
  instance.metadata().Remove(testing::FakeMetadataServer::Version::kV2, "instance/region");
  auto provider = instance.NewProvider();
  ASSERT_FALSE(provider.ok());
  const std::string& text = provider.error().message();
  EXPECT_THAT(text, StartsWith("failed to create a new key provider for instance principal: "
                               "failed to get the region name from http://"));
  EXPECT_THAT(text, HasSubstr("HTTP Get failed: URL: "));
  EXPECT_THAT(text, HasSubstr("Status: 404 Not Found"));
  EXPECT_THAT(text, HasSubstr(kInstancePrincipalText));
  EXPECT_THAT(text, ::testing::EndsWith(" for more info"));
  auto frac = std::chrono::milliseconds(250);
  // The waits double from 1 s and stop at 30 s; each carries 250 ms more, from the random fraction
  // 0.25 set by Options. Seven waits between eight region requests.
  std::vector<std::chrono::nanoseconds> expected = {
      seconds(1) + frac,  seconds(2) + frac,  seconds(4) + frac, seconds(8) + frac,
      seconds(16) + frac, seconds(30) + frac, seconds(30) + frac};
  EXPECT_EQ(instance.waits().waits(), expected);
  EXPECT_EQ(instance.metadata().RequestCount(testing::FakeMetadataServer::Version::kV2,
                                             "instance/region"),
            8u);
}

TEST(InstancePrincipalProvider, StopEndsTheRegionWaits) {
  Instance instance;
  instance.metadata().Remove(testing::FakeMetadataServer::Version::kV2, "instance/region");
  auto stop = Context::WithCancel(Context::Background());
  stop->Cancel();
  AuthOptions options = instance.Options();
  options.context = stop;
  // WaitOnContext returns when the context ends; the context was cancelled before creation, so the
  // first retry wait ends creation with "context canceled".
  options.wait = WaitOnContext;  // the real wait, ended by the cancelled context
  auto provider =
      newInstancePrincipalConfigurationProvider("", instance.TrustAuthService(), options);
  ASSERT_FALSE(provider.ok());
  EXPECT_THAT(provider.error().message(), HasSubstr("context canceled"));
}

TEST(InstancePrincipalProvider, MetadataBaseMovesAllAddresses) {
  // FromBase appends fixed paths to the base, so moving the base moves all four addresses.
  MetadataURLs urls = MetadataURLs::FromBase("http://10.0.0.9:81/wmk/v2");
  EXPECT_EQ(urls.region, "http://10.0.0.9:81/wmk/v2/instance/region");
  EXPECT_EQ(urls.leaf_certificate, "http://10.0.0.9:81/wmk/v2/identity/cert.pem");
  EXPECT_EQ(urls.leaf_key, "http://10.0.0.9:81/wmk/v2/identity/key.pem");
  EXPECT_EQ(urls.intermediate_certificate, "http://10.0.0.9:81/wmk/v2/identity/intermediate.pem");
  // An empty base and std::nullopt both fall back to kDefaultMetadataBaseURL.
  SetMetadataBaseUrl("");
  EXPECT_EQ(InstancePrincipalMetadataBase(), kDefaultMetadataBaseURL);
  SetMetadataBaseUrl("http://10.0.0.9:81/wmk/v2");
  EXPECT_EQ(InstancePrincipalMetadataBase(), "http://10.0.0.9:81/wmk/v2");
  SetMetadataBaseUrl(std::nullopt);
  EXPECT_EQ(InstancePrincipalMetadataBase(), kDefaultMetadataBaseURL);
}

TEST(InstancePrincipalProvider, TokenWithoutNumericExpIsRefusedEveryTime) {
  Instance instance;
  auto provider = instance.NewProvider();
  ASSERT_TRUE(provider.ok());
  // The issued token's payload carries "exp" as text, which parsing refuses.
  instance.auth().set_payload_override(R"({"sub":"no expiry","exp":"tomorrow"})");
  for (int i = 0; i < 2; ++i) {
    auto key_id = (*provider)->KeyID();
    ASSERT_FALSE(key_id.ok());
    EXPECT_THAT(key_id.error().message(),
                HasSubstr("failed to parse the token string: the token payload has no numeric "
                          "\"exp\" claim"));
  }
  // Each caller asked again: the refused token was never kept.
  EXPECT_EQ(instance.auth().tokens_issued(), 2);
}

TEST(SecurityToken, ParseRefusesMalformedTokens) {
  auto b64 = [](const std::string& s) { return testing::Base64Url(s); };
  std::string header = b64(R"({"alg":"RS256"})");
  struct Case {
    std::string token;
    std::string error;  // empty: parses
  };
  for (const Case& c : {
           // A fractional "exp" parses; a missing or extra part, bad base64url in either half, a
           // payload that is not an object, and an "exp" that is not a number are refused.
           Case{header + "." + b64(R"({"exp":1700000000})") + ".sig", ""},
           Case{header + "." + b64(R"({"exp":1700000000.9})") + ".sig", ""},
           Case{header + "." + b64(R"({"exp":1})"), "invalid number of parts"},
           Case{header + "." + b64(R"({"exp":1})") + ".a.b", "invalid number of parts"},
           Case{header + ".!!!.sig", "failed to decode the payload bytes"},
           Case{"%%%." + b64(R"({"exp":1})") + ".sig", "failed to decode the header bytes"},
           Case{header + "." + b64("[1,2]") + ".sig", "failed to decode the payload json"},
           Case{header + "." + b64(R"({"iat":1})") + ".sig", "no numeric \"exp\""},
       }) {
    SCOPED_TRACE(c.token);
    auto parsed = principalToken::Parse(c.token);
    if (c.error.empty()) {
      EXPECT_TRUE(parsed.ok()) << parsed.error().message();
      continue;
    }
    ASSERT_FALSE(parsed.ok());
    EXPECT_THAT(parsed.error().message(), HasSubstr(c.error));
    EXPECT_THAT(parsed.error().message(), StartsWith("failed to parse the token string: "));
    // No error message repeats the token it refused.
    EXPECT_THAT(parsed.error().message(), ::testing::Not(HasSubstr(c.token)));
  }
  // Worked: "exp" 1700000301.7 at 1700000000 leaves 301 s, more than the 300-s margin, so valid;
  // one second later 300 s are left and the token is no longer valid.
  auto token = principalToken::Parse(header + "." + b64(R"({"exp":1700000301.7,"a":"b"})") + ".s");
  ASSERT_TRUE(token.ok());
  EXPECT_EQ(*token->GetClaim("a"), "b");
  EXPECT_EQ(token->GetClaim("zz").error().message(), "no such claim");
  testing::FakeClock at(base::SystemTime(seconds(1700000000)));
  EXPECT_TRUE(token->Valid(at));  // 301 s left (the fraction truncated)
  at.Advance(seconds(1));
  EXPECT_FALSE(token->Valid(at));  // 300 s left

  // The lifetime is "exp" - "iat"; without a usable "iat" ("iat" after "exp" is not), it is
  // counted from the token's arrival.
  struct MarginCase {
    const char* payload;
    double margin;
  };
  const base::SystemTime received(seconds(1700000000));
  // Worked margins against arrival at 1700000000: "iat" 0 s before a 40-s "exp" gives 40 s, margin
  // 20; "iat" 1000 s earlier gives 1040 s, capped at 300; no "iat", a later "iat" or a text "iat"
  // counts 40 s from arrival, margin 20; an "exp" already past gives 0.
  for (MarginCase c :
       {MarginCase{R"({"exp":1700000040,"iat":1700000000})", 20},
        MarginCase{R"({"exp":1700000040,"iat":1699999000})", 300},
        MarginCase{R"({"exp":1700000040})", 20},
        MarginCase{R"({"exp":1700000040,"iat":1700000100})", 20},
        MarginCase{R"({"exp":1700000040,"iat":"early"})", 20},
        MarginCase{R"({"exp":1700003600})", 300}, MarginCase{R"({"exp":1699999999})", 0}}) {
    auto parsed = principalToken::Parse(header + "." + b64(c.payload) + ".s", received);
    ASSERT_TRUE(parsed.ok()) << c.payload;
    EXPECT_EQ(parsed->RenewalMargin(), c.margin) << c.payload;
  }
  testing::FakeClock short_clock(received + seconds(19));
  auto short_lived =
      principalToken::Parse(header + "." + b64(R"({"exp":1700000040})") + ".s", received);
  // At 19 s after arrival, 21 s are left against a 20-s margin; one second more leaves 20 s and
  // the token is due for renewal.
  EXPECT_TRUE(short_lived->Valid(short_clock));  // 21 s left, margin 20 s
  short_clock.Advance(seconds(1));
  EXPECT_FALSE(short_lived->Valid(short_clock));

  // An expiry no time value can hold is still compared, and logged, without overflow.
  for (const char* payload : {R"({"exp":1e300})", R"({"exp":9223372036854775807})"}) {
    auto far = principalToken::Parse(header + "." + b64(payload) + ".s");
    ASSERT_TRUE(far.ok()) << payload;
    EXPECT_TRUE(far->Valid(at)) << payload;
  }
  for (const char* payload : {R"({"exp":-1e300})", R"({"exp":-1e15})", R"({"exp":-5e9})"}) {
    auto past = principalToken::Parse(header + "." + b64(payload) + ".s");
    ASSERT_TRUE(past.ok()) << payload;
    EXPECT_FALSE(past->Valid(at)) << payload;
  }
}

TEST(FederationRequest, BodyKeysAscendAndDocumentsAreStripped) {
  std::string pem = "-----BEGIN CERTIFICATE-----\nAAAA\nBBBB\n-----END CERTIFICATE-----\n";
  EXPECT_EQ(StripPEM(pem), "AAAABBBB");
  // Keys come out in ascending order, and an empty intermediate list leaves its key out entirely.
  EXPECT_EQ(FederationRequestBody("C", "P", {"I1"}),
            R"({"certificate":"C","intermediateCertificates":["I1"],"publicKey":"P"})");
  EXPECT_EQ(FederationRequestBody("C", "P", {}), R"({"certificate":"C","publicKey":"P"})");
}

TEST(GenericConfigurationProvider, OtherProvidersPassUnchanged) {
  Instance instance;
  auto provider = instance.NewProvider();
  ASSERT_TRUE(provider.ok());
  std::shared_ptr<ConfigurationProvider> as_base = *provider;
  auto same = GetGenericConfigurationProvider(as_base);
  ASSERT_TRUE(same.ok());
  // A provider that needs no conversion comes back as the same object, not a wrapper or a copy.
  EXPECT_EQ(same->get(), as_base.get());
}

}  // namespace
}  // namespace zorvex::sdk::auth
