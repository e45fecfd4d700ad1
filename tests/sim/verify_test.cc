/*
 * Tests the simulator's signature verifier and token authority against requests signed by hand
 * with the helpers in test_signing.h. Received holds a request as plain fields plus a header map,
 * and View adapts it to the SignedRequest the verifier reads. SignedPost builds one correctly
 * signed POST. Each refusal case changes one part of a fresh copy, then Check parses its
 * Authorization header and verifies it against kPostHeaders at the fixed clock kNow. Both RSA keys
 * are created once per suite and freed when the suite ends.
 */
#include "sim/verify.h"

#include <gtest/gtest.h>

#include <map>

#include "test_signing.h"

namespace zorvex::sim {
namespace {

using testing::Authorization;
using testing::BodySha256;
using testing::HttpDate;

// A fixed clock used for both signing and verification, so the date check is deterministic; cases
// move only the Date header relative to it.
constexpr int64_t kNow = 1800000000;

// A received request as the verifier sees it.
struct Received {
  std::string method = "POST";
  std::string target = "/20180530/instanceagent/heartbeat";
  std::string host = "instance-agent.xx-simula-1.kyv.zorvexcloud6.sim";
  std::map<std::string, std::string> headers;
  std::string body = R"({"instanceId":"i1","message":"hello\n"})";

  // The lambda captures this, so the returned view reads this Received and must be used only while
  // it lives; a header that is absent comes back as an empty string rather than failing the
  // lookup.
  SignedRequest View() const {
    return {method, target, host,
            [this](std::string_view name) {
              auto it = headers.find(std::string(name));
              return it == headers.end() ? std::string() : it->second;
            },
            body};
  }
};

// The header set the verifier is told to require for a POST, in the same order as the names
// SignedPost signs; AcceptsRequestSignedByHand also compares the parsed list with it.
const std::vector<std::string> kPostHeaders = {
    "date", "(request-target)", "host", "content-length", "content-type", "x-content-sha256"};

// A POST signed by hand: the signing string is written out here, line by line.
Received SignedPost(EVP_PKEY* key, int64_t date) {
  Received r;
  r.headers["date"] = HttpDate(static_cast<std::time_t>(date));
  r.headers["content-type"] = "application/json";
  r.headers["content-length"] = std::to_string(r.body.size());
  r.headers["x-content-sha256"] = BodySha256(r.body);
  // Method and target are literals here while host and header values come from r, so changing the
  // default target in Received makes this signature stop matching.
  std::string signing =
      "date: " + r.headers["date"] +
      "\n(request-target): post /20180530/instanceagent/heartbeat"
      "\nhost: " +
      r.host + "\ncontent-length: " + r.headers["content-length"] +
      "\ncontent-type: application/json\nx-content-sha256: " + r.headers["x-content-sha256"];
  // The header-name list must name the same lines, in the same order, as the signing string above;
  // the key id is echoed back by the parser and checked in the first test.
  r.headers["authorization"] =
      Authorization(key, "ST$token",
                    "date (request-target) host content-length content-type "
                    "x-content-sha256",
                    signing);
  return r;
}

class VerifyTest : public ::testing::Test {
 protected:
  // RSA keys are slow to make: one pair serves the whole suite.
  static void SetUpTestSuite() {
    // release() hands ownership to the static raw pointers, which TearDownTestSuite frees; other_
    // serves wherever a key that does not match key_ is needed.
    key_ = GenerateRsaKey(2048).value().release();
    other_ = GenerateRsaKey(2048).value().release();
  }
  static void TearDownTestSuite() {
    EVP_PKEY_free(key_);
    EVP_PKEY_free(other_);
  }
  base::Status Check(const Received& r, EVP_PKEY* key) {
    auto sig = ParseSignatureHeader(r.headers.at("authorization"));
    if (!sig.ok()) return sig.error();
    // A parse failure is returned as it is, so a case that breaks the header itself reports the
    // parser's reason instead of the verifier's.
    return VerifySignedRequest(r.View(), sig.value(), key, kPostHeaders, kNow);
  }
  static EVP_PKEY* key_;
  static EVP_PKEY* other_;
};

EVP_PKEY* VerifyTest::key_ = nullptr;
EVP_PKEY* VerifyTest::other_ = nullptr;

TEST_F(VerifyTest, AcceptsRequestSignedByHand) {
  Received r = SignedPost(key_, kNow);
  auto sig = ParseSignatureHeader(r.headers["authorization"]);
  ASSERT_TRUE(sig.ok()) << sig.error().message();
  EXPECT_EQ(sig.value().key_id, "ST$token");
  EXPECT_EQ(sig.value().headers, kPostHeaders);
  auto st = Check(r, key_);
  EXPECT_TRUE(st.ok()) << st.error().message();
}

TEST_F(VerifyTest, AcceptsGetWithQuerySignedByHand) {
  Received r;
  r.method = "GET";
  // The query, escapes included, is signed exactly as it stands in the target, so the test passes
  // only if the verifier rebuilds (request-target) from the target as received.
  r.target = "/20180530/instanceagent/updateinfo/i1?availabilityDomain=AD%3A1&compartmentId=c1";
  r.body.clear();
  r.headers["date"] = HttpDate(kNow);
  std::string signing =
      "date: " + r.headers["date"] + "\n(request-target): get " + r.target + "\nhost: " + r.host;
  r.headers["authorization"] = Authorization(key_, "ST$t", "date (request-target) host", signing);
  auto sig = ParseSignatureHeader(r.headers["authorization"]);
  ASSERT_TRUE(sig.ok());
  // Only three headers are required here, so a GET with no body needs no length, type or hash
  // headers.
  auto st =
      VerifySignedRequest(r.View(), sig.value(), key_, {"date", "(request-target)", "host"}, kNow);
  EXPECT_TRUE(st.ok()) << st.error().message();
}

TEST_F(VerifyTest, RefusesTamperedRequests) {
  struct Case {
    const char* name;
    std::function<void(Received&)> tamper;
    bool other_key;
    const char* reason;
  };
  // Each case starts from a fresh valid SignedPost and checks that the error message contains its
  // reason as a substring, so the verifier's messages must keep these phrases.
  const std::vector<Case> cases = {
      {"body changed after signing", [](Received& r) { r.body[2] = 'X'; }, false,
       "x-content-sha256 does not match the body"},
      {"body and hash changed, signature kept",
       [](Received& r) {
         // Hash and length are recomputed so the body checks pass, leaving only the signature,
         // which still covers the old values, to fail.
         r.body += " ";
         r.headers["x-content-sha256"] = BodySha256(r.body);
         r.headers["content-length"] = std::to_string(r.body.size());
       },
       false, "signature does not verify"},
      {"content-length lies", [](Received& r) { r.headers["content-length"] = "3"; }, false,
       "content-length does not match the body"},
      {"path changed", [](Received& r) { r.target = "/20180530/instanceagent/heartbeat2"; }, false,
       "signature does not verify"},
      {"host changed", [](Received& r) { r.host = "iaas.xx-simula-1.zorvexcloud6.sim"; }, false,
       "signature does not verify"},
      {"signature byte flipped",
       [](Received& r) {
         std::string& a = r.headers["authorization"];
         // The prefix is 11 characters long, so +15 lands on the fifth base64 character of the
         // signature; toggling between A and B always changes it and keeps it valid base64.
         size_t at = a.find("signature=\"") + 15;
         a[at] = a[at] == 'A' ? 'B' : 'A';
       },
       false, "signature does not verify"},
      {"signed with another key", [](Received&) {}, true, "signature does not verify"},
      {"host not in the signed list",
       [](Received& r) {
         std::string& a = r.headers["authorization"];
         // Replacing the 6 characters " host " with one space drops host from the signed list, and
         // the expected reason is the missing required header rather than a failed signature.
         a.replace(a.find(" host "), 6, " ");
       },
       false, "header \"host\" is not signed"},
      {"date too old", [](Received& r) { r.headers["date"] = HttpDate(kNow - 3600); }, false,
       "is too far from the present"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Received r = SignedPost(key_, kNow);
    c.tamper(r);
    // The signer is always key_; other_key only chooses which key the check uses.
    auto st = Check(r, c.other_key ? other_ : key_);
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.error().message().find(c.reason), std::string::npos) << st.error().message();
  }
}

TEST_F(VerifyTest, RefusesMalformedAuthorization) {
  // Each value is wrong in one way: wrong scheme, version 2, a non-RSA algorithm, a signature that
  // is not base64, and an unterminated quoted value.
  for (const char* value :
       {"Bearer Zorvex",
        "Signature "
        "version=\"2\",headers=\"date\",keyId=\"k\",algorithm=\"rsa-sha256\",signature=\"AAAA\"",
        "Signature "
        "version=\"1\",headers=\"date\",keyId=\"k\",algorithm=\"hmac\",signature=\"AAAA\"",
        "Signature "
        "version=\"1\",headers=\"date\",keyId=\"k\",algorithm=\"rsa-sha256\",signature=\"***\"",
        "Signature version=\"1\",headers=\"date\",keyId=\"k"}) {
    EXPECT_FALSE(ParseSignatureHeader(value).ok()) << value;
  }
}

TEST_F(VerifyTest, TokensBindTheSessionKeyAndExpire) {
  // The authority signs with other_ while key_ is the session key bound into the token, so the two
  // roles never share a key.
  TokenAuthority authority(other_);
  auto token = authority.Issue("i1", "t1", key_, kNow, 600);
  ASSERT_TRUE(token.ok());

  // kNow + 599 is the last accepted second; at kNow + 600, equal to expires, Check reports expiry,
  // so the end is exclusive.
  auto claims = authority.Check(token.value(), kNow + 599);
  ASSERT_TRUE(claims.ok()) << claims.error().message();
  EXPECT_EQ(claims.value().subject, "i1");
  EXPECT_EQ(claims.value().tenant, "t1");
  EXPECT_EQ(claims.value().expires, kNow + 600);
  EXPECT_EQ(EVP_PKEY_eq(claims.value().session_key.get(), key_), 1);

  auto expired = authority.Check(token.value(), kNow + 600);
  ASSERT_FALSE(expired.ok());
  EXPECT_EQ(expired.error().message(), "token expired");

  TokenAuthority stranger(key_);
  auto foreign = stranger.Check(token.value(), kNow);
  ASSERT_FALSE(foreign.ok());
  EXPECT_EQ(foreign.error().message(), "token signature does not verify");

  // A payload rewritten to live longer no longer matches its signature.
  std::string t = token.value();
  // a and b bracket the middle payload segment; the forged token keeps the original first and last
  // segments and swaps in only a new payload.
  size_t a = t.find('.'), b = t.rfind('.');
  std::string payload = R"({"sub":"i1","tenant":"t1","exp":9999999999,"sessionPublicKey":""})";
  std::string forged = t.substr(0, a + 1) + Base64UrlEncode(payload) + t.substr(b);
  auto tampered = authority.Check(forged, kNow);
  ASSERT_FALSE(tampered.ok());
  EXPECT_EQ(tampered.error().message(), "token signature does not verify");
}

}  // namespace
}  // namespace zorvex::sim
