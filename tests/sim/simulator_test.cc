#include "sim/simulator.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "test_signing.h"
#include "testing/temp_dir.h"

namespace zorvex::sim {
namespace {

using testing::Authorization;
using testing::B64;
using testing::BodySha256;
using testing::HttpDate;

struct Answer {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
};

// One exchange with libcurl: names resolve to 127.0.0.1 and only `ca_pem` is trusted. With
// `share`, the exchange keeps and resumes TLS sessions there.
Answer Fetch(const std::string& method, const std::string& url,
             const std::vector<std::string>& headers, const std::string& body = "",
             const std::string& resolve = "", const std::string& ca_pem = "",
             CURLSH* share = nullptr) {
  Answer a;
  CURL* curl = curl_easy_init();
  if (share != nullptr) curl_easy_setopt(curl, CURLOPT_SHARE, share);
  curl_slist* list = nullptr;
  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
  list = curl_slist_append(list, "Expect:");
  list = curl_slist_append(list, "Accept:");
  curl_slist* resolves = resolve.empty() ? nullptr : curl_slist_append(nullptr, resolve.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
  if (resolves != nullptr) curl_easy_setopt(curl, CURLOPT_RESOLVE, resolves);
  curl_blob blob{const_cast<char*>(ca_pem.data()), ca_pem.size(), CURL_BLOB_COPY};
  if (!ca_pem.empty()) {
    curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &blob);
    curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
  }
  if (method == "POST") {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  curl_easy_setopt(
      curl, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* out) {
        static_cast<std::string*>(out)->append(p, s * n);
        return s * n;
      });
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &a.body);
  a.code = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &a.status);
  curl_slist_free_all(list);
  curl_slist_free_all(resolves);
  curl_easy_cleanup(curl);
  return a;
}

// A PUT of a control path; the status, or -1 when the exchange failed.
long Put(const std::string& url, const std::string& body) {
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "PUT");
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(
      curl, CURLOPT_WRITEFUNCTION, +[](char*, size_t s, size_t n, void*) { return s * n; });
  CURLcode code = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  return code == CURLE_OK ? status : -1L;
}

// The simulator with a small catalogue and one 5 MiB object; the CAs are made once per suite.
class SimulatorTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pki_dir_ = new zorvex::testing::TempDir(); }
  static void TearDownTestSuite() {
    delete pki_dir_;
    pki_dir_ = nullptr;
  }

  void SetUp() override {
    object_ = std::string(5 << 20, '\0');
    for (size_t i = 0; i < object_.size(); ++i) object_[i] = static_cast<char>(i * 131 % 251);
    dir_.WriteFile("objects/ns1/agents/pool/agent_1.56.0.deb", object_);
    auto scenario = ParseScenario(R"(
instance:
  id: kyvid1.instance.test
  tenancy_id: kyvid1.tenancy.test
catalogue:
  objects_dir: objects
  latest_package: {id: p1, name: pool/agent_1.56.0.deb, version: 1.56.0, sha512: auto}
  repos:
    - {id: r1, url: "https://objectstorage.xx-simula-1.zorvexcloud6.sim/n/ns1/b/agents/o", region: xx-simula-1}
  indexes:
    - namespace: ns1
      bucket: agents
      config: {"Debian GNU/Linux 12": p1}
      index: {p1: {filename: pool/agent_1.56.0.deb, size: 5242880, version: "1.56.0"}}
)",
                                  dir_.path());
    ASSERT_TRUE(scenario.ok()) << scenario.error().message();
    options_.scenario = std::move(scenario).value();
    options_.pki_dir = pki_dir_->path();
    options_.state_dir = dir_.Join("state");
    auto sim = Simulator::Start(options_);
    ASSERT_TRUE(sim.ok()) << sim.error().message();
    sim_ = std::move(sim).value();
  }

  std::string Metadata(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(sim_->metadata_port()) + path;
  }
  std::string Url(const std::string& host, const std::string& target) const {
    return "https://" + host + ":" + std::to_string(sim_->https_port()) + target;
  }
  std::string HostHeader(const std::string& host) const {
    return host + ":" + std::to_string(sim_->https_port());
  }
  Answer Https(const std::string& method, const std::string& host, const std::string& target,
               const std::vector<std::string>& headers, const std::string& body = "",
               CURLSH* share = nullptr) const {
    return Fetch(method, Url(host, target), headers, body,
                 host + ":" + std::to_string(sim_->https_port()) + ":127.0.0.1", sim_->TlsCaPem(),
                 share);
  }

  // Gets a token as the updater would: leaf and key from the metadata service, a fresh
  // session key, the federation request signed with the leaf key.
  void ObtainToken() {
    std::vector<std::string> bearer = {"Authorization: Bearer Zorvex"};
    Answer cert = Fetch("GET", Metadata("/wmk/v2/identity/cert.pem"), bearer);
    Answer key = Fetch("GET", Metadata("/wmk/v2/identity/key.pem"), bearer);
    Answer inter = Fetch("GET", Metadata("/wmk/v2/identity/intermediate.pem"), bearer);
    ASSERT_EQ(cert.status, 200);
    ASSERT_EQ(key.status, 200);
    auto leaf = std::move(CertFromPem(cert.body)).value();
    auto leaf_key = std::move(PrivateKeyFromPem(key.body)).value();
    auto inter_cert = std::move(CertFromPem(inter.body)).value();
    session_ = std::move(GenerateRsaKey(2048)).value();

    auto der = [](X509* c) {
      int n = i2d_X509(c, nullptr);
      std::string out(static_cast<size_t>(n), '\0');
      auto* p = reinterpret_cast<unsigned char*>(out.data());
      i2d_X509(c, &p);
      return out;
    };
    int n = i2d_PUBKEY(session_.get(), nullptr);
    std::string pub(static_cast<size_t>(n), '\0');
    auto* p = reinterpret_cast<unsigned char*>(pub.data());
    i2d_PUBKEY(session_.get(), &p);
    std::string body = R"({"certificate":")" + B64(der(leaf.get())) +
                       R"(","intermediateCertificates":[")" + B64(der(inter_cert.get())) +
                       R"("],"publicKey":")" + B64(pub) + R"("})";

    unsigned char md[20];
    unsigned int len = 0;
    X509_digest(leaf.get(), EVP_sha1(), md, &len);
    std::string fp;
    char hex[4];
    for (unsigned i = 0; i < len; ++i) {
      std::snprintf(hex, sizeof hex, i ? ":%02x" : "%02x", md[i]);
      fp += hex;
    }
    std::string key_id = "kyvid1.tenancy.test/fed-x509/" + fp;
    std::string date = HttpDate(std::time(nullptr));
    std::string hash = BodySha256(body);
    std::string signing = "date: " + date + "\n(request-target): post /v1/x509" +
                          "\ncontent-length: " + std::to_string(body.size()) +
                          "\ncontent-type: application/json\nx-content-sha256: " + hash;
    std::string auth = Authorization(
        leaf_key.get(), key_id,
        "date (request-target) content-length content-type x-content-sha256", signing);
    Answer a = Https("POST", sim_->scenario().AuthHost(), "/v1/x509",
                     {"Date: " + date, "Content-Type: application/json",
                      "X-Content-SHA256: " + hash, "Authorization: " + auth},
                     body);
    ASSERT_EQ(a.status, 200) << a.body;
    auto json = nlohmann::json::parse(a.body);
    token_ = json["token"].get<std::string>();
  }

  // A request signed with the session key under the "ST$" key id (or another marker).
  Answer Signed(const std::string& method, const std::string& host, const std::string& target,
                const std::string& body = "", const std::string& sent_body_override = "",
                const std::string& marker = "ST$") {
    std::string date = HttpDate(std::time(nullptr));
    std::vector<std::string> headers = {"Date: " + date};
    std::string names = "date (request-target) host";
    std::string signing = "date: " + date +
                          "\n(request-target): " + (method == "POST" ? "post " : "get ") + target +
                          "\nhost: " + HostHeader(host);
    if (method == "POST") {
      std::string hash = BodySha256(body);
      names += " content-length content-type x-content-sha256";
      signing += "\ncontent-length: " + std::to_string(body.size()) +
                 "\ncontent-type: application/json\nx-content-sha256: " + hash;
      headers.push_back("Content-Type: application/json");
      headers.push_back("X-Content-SHA256: " + hash);
    }
    headers.push_back("Authorization: " +
                      Authorization(session_.get(), marker + token_, names, signing));
    return Https(method, host, target, headers,
                 sent_body_override.empty() ? body : sent_body_override);
  }

  std::string LastReason() const {
    auto records = sim_->Requests();
    return records.empty() ? "" : records.back().value("reason", "");
  }

  static zorvex::testing::TempDir* pki_dir_;
  zorvex::testing::TempDir dir_;
  std::string object_;
  SimulatorOptions options_;  // those the fixture's simulator started with
  std::unique_ptr<Simulator> sim_;
  PKeyPtr session_;
  std::string token_;
};

zorvex::testing::TempDir* SimulatorTest::pki_dir_ = nullptr;

TEST_F(SimulatorTest, MetadataVersionTwoNeedsTheBearerValueVersionOneDoesNot) {
  Answer without = Fetch("GET", Metadata("/wmk/v2/instance/"), {});
  EXPECT_EQ(without.status, 401);
  Answer wrong = Fetch("GET", Metadata("/wmk/v2/instance/"), {"Authorization: Bearer Other"});
  EXPECT_EQ(wrong.status, 401);
  Answer v2 = Fetch("GET", Metadata("/wmk/v2/instance/"), {"Authorization: Bearer Zorvex"});
  ASSERT_EQ(v2.status, 200);
  auto doc = nlohmann::json::parse(v2.body);
  EXPECT_EQ(doc["id"], "kyvid1.instance.test");
  EXPECT_EQ(doc["canonicalRegionName"], "xx-simula-1");
  EXPECT_EQ(doc["regionInfo"]["realmKey"], "vyr6");
  EXPECT_EQ(doc["regionInfo"]["realmDomainComponent"], "zorvexcloud6.sim");
  Answer v1 = Fetch("GET", Metadata("/wmk/v1/instance/"), {});
  EXPECT_EQ(v1.status, 200);
  EXPECT_EQ(v1.body, v2.body);

  // The identity document's bundles are what an updater in a restricted realm trusts: the
  // simulator's TLS CA must be among them, and the leaf names the tenancy.
  Answer id = Fetch("GET", Metadata("/wmk/v1/identity/"), {});
  ASSERT_EQ(id.status, 200);
  auto identity = nlohmann::json::parse(id.body);
  for (const char* bundle : {"customer-ca-bundle.pem", "identity-ca-bundle.pem",
                             "internal-ca-bundle.pem", "transitional-ca-bundle.pem"}) {
    EXPECT_NE(identity[bundle].get<std::string>().find(sim_->TlsCaPem()), std::string::npos)
        << bundle;
  }
  auto leaf = std::move(CertFromPem(identity["cert.pem"].get<std::string>())).value();
  char subject[512];
  X509_NAME_oneline(X509_get_subject_name(leaf.get()), subject, sizeof subject);
  EXPECT_NE(std::string(subject).find("wmk-tenant:kyvid1.tenancy.test"), std::string::npos)
      << subject;
  EXPECT_EQ(Fetch("GET", Metadata("/wmk/v1/instance/region"), {}).body, "sim");
}

TEST_F(SimulatorTest, TokenThenHeartbeatAndUpdateInfo) {
  ObtainToken();
  ASSERT_FALSE(token_.empty());
  const std::string host = sim_->scenario().InstanceAgentHost();
  std::string body = R"({"instanceId":"kyvid1.instance.test","message":"upgrade done\n"})";
  Answer hb = Signed("POST", host, "/20180530/instanceagent/heartbeat", body);
  EXPECT_EQ(hb.status, 200) << hb.body << LastReason();
  auto beats = sim_->Heartbeats();
  ASSERT_EQ(beats.size(), 1u);
  EXPECT_EQ(beats[0]["body"]["message"], "upgrade done\n");

  // The fallback host serves the same service.
  Answer info = Signed("GET", sim_->scenario().FallbackHost(),
                       "/20180530/instanceagent/updateinfo/kyvid1.instance.test"
                       "?availabilityDomain=Sim%3AAD-1&compartmentId=c1");
  ASSERT_EQ(info.status, 200) << info.body << LastReason();
  auto json = nlohmann::json::parse(info.body);
  EXPECT_EQ(json["latestPackage"]["version"], "1.56.0");
  EXPECT_EQ(json["latestPackage"]["filesize"], 5242880);
  unsigned char md[64];
  SHA512(reinterpret_cast<const unsigned char*>(object_.data()), object_.size(), md);
  char hex[129];
  for (int i = 0; i < 64; ++i) std::snprintf(hex + 2 * i, 3, "%02x", md[i]);
  EXPECT_EQ(json["latestPackage"]["sha512"], std::string(hex, 128));
  EXPECT_EQ(json["repos"][0]["region"], "xx-simula-1");

  // A body changed after signing is refused, and the log says why; no heartbeat is kept.
  Answer tampered = Signed("POST", host, "/20180530/instanceagent/heartbeat", body,
                           R"({"instanceId":"kyvid1.instance.test","message":"forged!!!!!!\n"})");
  EXPECT_EQ(tampered.status, 401);
  EXPECT_EQ(LastReason(), "x-content-sha256 does not match the body");
  EXPECT_EQ(sim_->Heartbeats().size(), 1u);
  auto last = sim_->Requests().back();
  EXPECT_EQ(last["verified"], false);
  EXPECT_EQ(last["keyId"].get<std::string>().find(token_), std::string::npos)
      << "the token must not reach the log";

  // A token under any other marker is refused, and it stays out of the log as well.
  Answer foreign = Signed("POST", host, "/20180530/instanceagent/heartbeat", body, "", "ZT$");
  EXPECT_EQ(foreign.status, 401);
  EXPECT_EQ(LastReason(), "key id is not a security token");
  EXPECT_EQ(sim_->Requests().back()["keyId"].get<std::string>().find(token_), std::string::npos)
      << "the token must not reach the log";
}

TEST_F(SimulatorTest, RefusesExpiredTokenAndForeignSession) {
  ObtainToken();
  const std::string target =
      "/20180530/instanceagent/updateinfo/kyvid1.instance.test"
      "?availabilityDomain=a&compartmentId=c";
  const std::string host = sim_->scenario().InstanceAgentHost();
  auto expired = sim_->tokens().Issue("kyvid1.instance.test", "kyvid1.tenancy.test", session_.get(),
                                      std::time(nullptr) - 4000, 3600);
  ASSERT_TRUE(expired.ok());
  std::string good = token_;
  token_ = expired.value();
  EXPECT_EQ(Signed("GET", host, target).status, 401);
  EXPECT_EQ(LastReason(), "token expired");

  // A valid token, but the request signed with a key that is not the token's session key.
  token_ = good;
  session_ = std::move(GenerateRsaKey(2048)).value();
  EXPECT_EQ(Signed("GET", host, target).status, 401);
  EXPECT_EQ(LastReason(), "signature does not verify");
}

TEST_F(SimulatorTest, StreamsObjectsAndServesIndexDocumentsUnsigned) {
  ObtainToken();
  const std::string host = sim_->scenario().ObjectStorageHost();
  Answer obj = Signed("GET", host, "/n/ns1/b/agents/o/pool/agent_1.56.0.deb");
  ASSERT_EQ(obj.status, 200) << LastReason();
  EXPECT_TRUE(obj.body == object_) << "got " << obj.body.size() << " bytes";
  EXPECT_EQ(sim_->Requests().back()["bytes"], object_.size());

  Answer unsigned_obj = Https("GET", host, "/n/ns1/b/agents/o/pool/agent_1.56.0.deb", {});
  EXPECT_EQ(unsigned_obj.status, 401);

  Answer missing = Signed("GET", host, "/n/ns1/b/agents/o/pool/none.deb");
  EXPECT_EQ(missing.status, 404);
  auto err = nlohmann::json::parse(missing.body);
  EXPECT_EQ(err["code"], "ObjectNotFound");
  EXPECT_TRUE(err.contains("message"));

  Answer config = Https("GET", host, "/n/ns1/b/agents/o/config", {});
  ASSERT_EQ(config.status, 200);
  EXPECT_EQ(nlohmann::json::parse(config.body)["Debian GNU/Linux 12"], "p1");
  Answer index = Https("GET", host, "/n/ns1/b/agents/o/index", {});
  ASSERT_EQ(index.status, 200);
  EXPECT_EQ(nlohmann::json::parse(index.body)["p1"]["size"], 5242880);
}

TEST_F(SimulatorTest, FaultsAnswerStatusNTimesAndCutTransfers) {
  ObtainToken();
  auto faults = ParseFaults(R"(
- {service: instance-agent, path: /20180530/instanceagent/updateinfo/, status: 503, times: 2}
- {service: objectstorage, path: /n/ns1/b/agents/o/pool/, cut_after: 1000000, times: 1}
)");
  ASSERT_TRUE(faults.ok()) << faults.error().message();
  sim_->faults().Replace(faults.value());
  const std::string target =
      "/20180530/instanceagent/updateinfo/kyvid1.instance.test"
      "?availabilityDomain=a&compartmentId=c";
  const std::string ia = sim_->scenario().InstanceAgentHost();
  Answer first = Signed("GET", ia, target);
  EXPECT_EQ(first.status, 503);
  EXPECT_EQ(nlohmann::json::parse(first.body)["code"], "ServiceUnavailable");
  EXPECT_EQ(Signed("GET", ia, target).status, 503);
  EXPECT_EQ(Signed("GET", ia, target).status, 200);

  const std::string os = sim_->scenario().ObjectStorageHost();
  Answer cut = Signed("GET", os, "/n/ns1/b/agents/o/pool/agent_1.56.0.deb");
  EXPECT_EQ(cut.code, CURLE_PARTIAL_FILE) << curl_easy_strerror(cut.code);
  EXPECT_EQ(cut.body.size(), 1000000u);
  EXPECT_EQ(cut.body, object_.substr(0, 1000000));
  Answer whole = Signed("GET", os, "/n/ns1/b/agents/o/pool/agent_1.56.0.deb");
  EXPECT_EQ(whole.code, CURLE_OK);
  EXPECT_EQ(whole.body.size(), object_.size());

  // A fault for one host name leaves the other names of the same service alone, and the log
  // says which host each request went to.
  const std::string fallback = sim_->scenario().FallbackHost();
  auto by_host = ParseFaults("- {service: instance-agent, host: " + ia + ", status: 500}\n");
  ASSERT_TRUE(by_host.ok()) << by_host.error().message();
  sim_->faults().Replace(by_host.value());
  EXPECT_EQ(Signed("GET", ia, target).status, 500);
  EXPECT_EQ(sim_->Requests().back()["host"], ia);
  EXPECT_EQ(Signed("GET", fallback, target).status, 200);
  EXPECT_EQ(sim_->Requests().back()["host"], fallback);
  EXPECT_EQ(Signed("GET", ia, target).status, 500);
}

TEST_F(SimulatorTest, FaultsLimitedToInstancesSpareTheOthers) {
  ObtainToken();
  // Calls of one instance fail, those of another instance (signing with the same certificate)
  // are answered. An object read names no instance: it is failed once the token it is signed
  // with was seen in a call of that instance, also a failed one.
  auto faults = ParseFaults(R"(
- {service: instance-agent, status: 503, instances: [kyvid1.instance.test]}
- {service: objectstorage, status: 500, instances: [kyvid1.instance.test]}
)");
  ASSERT_TRUE(faults.ok()) << faults.error().message();
  sim_->faults().Replace(faults.value());
  const std::string ia = sim_->scenario().InstanceAgentHost();
  const std::string os = sim_->scenario().ObjectStorageHost();
  const std::string object = "/n/ns1/b/agents/o/pool/agent_1.56.0.deb";
  EXPECT_EQ(Signed("GET", os, object).status, 200);
  const std::string beat = R"({"instanceId":"kyvid1.instance.test"})";
  EXPECT_EQ(Signed("POST", ia, "/20180530/instanceagent/heartbeat", beat).status, 503);
  EXPECT_EQ(sim_->Requests().back()["instance"], "kyvid1.instance.test");
  EXPECT_EQ(Signed("GET", os, object).status, 500);
  EXPECT_EQ(Signed("GET", ia, "/20180530/instanceagent/updateinfo/kyvid1.instance.test").status,
            503);
  // A second instance with a token of its own.
  ObtainToken();
  const std::string other = R"({"instanceId":"kyvid1.instance.other"})";
  EXPECT_EQ(Signed("POST", ia, "/20180530/instanceagent/heartbeat", other).status, 200);
  EXPECT_EQ(Signed("GET", os, object).status, 200);
  auto listed = FaultsToJson(sim_->faults().List());
  EXPECT_EQ(listed[0]["instances"], nlohmann::json::array({"kyvid1.instance.test"}));
}

TEST_F(SimulatorTest, FaultsSendPagesAndBodiesLongerThanAnnounced) {
  ObtainToken();
  auto faults = ParseFaults(R"(
- {service: instance-agent, path: /20180530/instanceagent/heartbeat, status: 502, body: "<html>bad gateway</html>", times: 1}
- {service: objectstorage, path: /n/ns1/b/agents/o/pool/, long_by: 100, times: 1}
)");
  ASSERT_TRUE(faults.ok()) << faults.error().message();
  sim_->faults().Replace(faults.value());
  const std::string ia = sim_->scenario().InstanceAgentHost();
  const std::string beat = R"({"instanceId":"kyvid1.instance.test"})";
  Answer page = Signed("POST", ia, "/20180530/instanceagent/heartbeat", beat);
  EXPECT_EQ(page.status, 502);
  EXPECT_EQ(page.body, "<html>bad gateway</html>");
  EXPECT_EQ(Signed("POST", ia, "/20180530/instanceagent/heartbeat", beat).status, 200);

  // The announced length is 100 bytes short, the whole object follows: a client that keeps to
  // Content-Length has the object without its last 100 bytes.
  const std::string os = sim_->scenario().ObjectStorageHost();
  Answer longer = Signed("GET", os, "/n/ns1/b/agents/o/pool/agent_1.56.0.deb");
  EXPECT_EQ(longer.status, 200);
  EXPECT_TRUE(longer.body == object_.substr(0, object_.size() - 100))
      << "got " << longer.body.size() << " bytes";
  EXPECT_EQ(sim_->Requests().back()["bytes"], object_.size());
  EXPECT_EQ(sim_->Requests().back()["fault"], "long by 100 bytes");
  Answer whole = Signed("GET", os, "/n/ns1/b/agents/o/pool/agent_1.56.0.deb");
  EXPECT_EQ(whole.code, CURLE_OK);
  EXPECT_TRUE(whole.body == object_);
}

TEST_F(SimulatorTest, ControlEndpointResetsAndRefusesTls) {
  auto set = [&](const std::string& yaml) { return Put(Metadata("/kyv-sim/faults"), yaml); };
  ASSERT_EQ(set("- {service: metadata, path: /wmk/v1/, reset: true, times: 1}\n"
                "- {service: auth, refuse_tls: true, times: 1}\n"),
            200);
  EXPECT_EQ(sim_->faults().List().size(), 2u);
  Answer reset = Fetch("GET", Metadata("/wmk/v1/instance/"), {});
  EXPECT_TRUE(reset.code == CURLE_RECV_ERROR || reset.code == CURLE_GOT_NOTHING)
      << curl_easy_strerror(reset.code);
  EXPECT_EQ(Fetch("GET", Metadata("/wmk/v1/instance/"), {}).status, 200);

  Answer refused = Https("POST", sim_->scenario().AuthHost(), "/v1/x509", {}, "{}");
  EXPECT_NE(refused.code, CURLE_OK);
  EXPECT_EQ(refused.status, 0);
  EXPECT_EQ(Https("POST", sim_->scenario().AuthHost(), "/v1/x509", {}, "{}").status, 401);
  EXPECT_EQ(set("[]"), 200);
  EXPECT_TRUE(sim_->faults().List().empty());
}

// A TLS client whose handshake the test drives by hand: memory BIOs decide when its bytes go
// out, so it can stall after the server's hello for as long as the test wants.
class HandDrivenTlsClient {
 public:
  HandDrivenTlsClient(int port, const std::string& host, X509* ca) : host_(host) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx_.get()), ca);
    SSL_CTX_set_verify(ctx_.get(), SSL_VERIFY_PEER, nullptr);
    ssl_.reset(SSL_new(ctx_.get()));
    in_ = BIO_new(BIO_s_mem());
    out_ = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl_.get(), in_, out_);
    SSL_set_tlsext_host_name(ssl_.get(), host_.c_str());
    SSL_set1_host(ssl_.get(), host_.c_str());
    SSL_set_connect_state(ssl_.get());
  }
  ~HandDrivenTlsClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  HandDrivenTlsClient(const HandDrivenTlsClient&) = delete;
  HandDrivenTlsClient& operator=(const HandDrivenTlsClient&) = delete;

  // Sends the client hello and takes in the server's hello; then the client stalls.
  void StartHandshake() {
    ASSERT_TRUE(connected_);
    ASSERT_NE(SSL_do_handshake(ssl_.get()), 1);
    ASSERT_TRUE(SendPending()) << "the client hello";
    ASSERT_TRUE(Receive()) << "the server's hello";
  }

  // Whether the server has closed the connection, waiting up to `limit` for it to (anything it
  // sends before, an alert, say, is read and dropped).
  bool ClosedByServerWithin(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0))) != 1) return false;
      char buf[4096];
      if (::recv(fd_, buf, sizeof buf, 0) <= 0) return true;
    }
  }

  // Finishes the handshake, sends a GET of `target` and returns the answer's status line.
  void Get(const std::string& target, std::string* status_line) {
    for (int r; (r = SSL_do_handshake(ssl_.get())) != 1;) {
      ASSERT_EQ(SSL_get_error(ssl_.get(), r), SSL_ERROR_WANT_READ);
      ASSERT_TRUE(SendPending());
      ASSERT_TRUE(Receive()) << "the listener gave up on the handshake";
    }
    const std::string request =
        "GET " + target + " HTTP/1.1\r\nHost: " + host_ + "\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(SSL_write(ssl_.get(), request.data(), static_cast<int>(request.size())),
              static_cast<int>(request.size()));
    ASSERT_TRUE(SendPending()) << "the listener gave up on the handshake";
    std::string answer;
    char buf[4096];
    while (answer.find("\r\n") == std::string::npos) {
      int n = SSL_read(ssl_.get(), buf, sizeof buf);
      if (n > 0) {
        answer.append(buf, static_cast<size_t>(n));
        continue;
      }
      ASSERT_EQ(SSL_get_error(ssl_.get(), n), SSL_ERROR_WANT_READ) << "answer so far: " << answer;
      ASSERT_TRUE(Receive()) << "the connection ended before the answer";
    }
    *status_line = answer.substr(0, answer.find("\r\n"));
  }

 private:
  bool SendPending() {
    char buf[16384];
    for (int n; (n = BIO_read(out_, buf, sizeof buf)) > 0;) {
      if (::send(fd_, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) return false;
    }
    return true;
  }
  bool Receive() {
    char buf[16384];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    BIO_write(in_, buf, static_cast<int>(n));
    return true;
  }

  std::string host_;
  int fd_ = -1;
  bool connected_ = false;
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx_{SSL_CTX_new(TLS_client_method()),
                                                         SSL_CTX_free};
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl_{nullptr, SSL_free};
  BIO* in_ = nullptr;   // owned by ssl_
  BIO* out_ = nullptr;  // owned by ssl_
};

// A client as slow as one of hundreds of updaters on a shared machine: after the server's hello
// it gets no processor for a while, then finishes the handshake and sends its request. A
// listener waits for it up to its slow-client limit and then drops the connection; one that
// gave up early reset the connection at the client's next write (curl: "getpeername() failed
// with errno 107"). Two simulators see such a client each: the fixture's, with the default
// limit, first; then one with a limit of a second. The second drops its client once its limit
// has passed, while the first, whose client has stalled longer, still waits and then serves the
// request. With the HTTP library's own limit on both, the first client would be dropped first.
TEST_F(SimulatorTest, WaitsForAClientThatStallsInTheTlsHandshakeUpToItsLimit) {
  SimulatorOptions short_options = options_;
  short_options.state_dir = dir_.Join("short");
  short_options.slow_client_limit = std::chrono::seconds(1);
  auto short_sim = Simulator::Start(short_options);
  ASSERT_TRUE(short_sim.ok()) << short_sim.error().message();

  const std::string host = sim_->scenario().ObjectStorageHost();
  HandDrivenTlsClient patient(sim_->https_port(), host, sim_->pki().tls_ca_cert.get());
  ASSERT_NO_FATAL_FAILURE(patient.StartHandshake());
  HandDrivenTlsClient dropped(short_sim.value()->https_port(), host,
                              short_sim.value()->pki().tls_ca_cert.get());
  ASSERT_NO_FATAL_FAILURE(dropped.StartHandshake());
  const auto stalled_at = std::chrono::steady_clock::now();

  // Far below the default limit: a listener that ignored the option would keep the client.
  ASSERT_TRUE(dropped.ClosedByServerWithin(std::chrono::seconds(20)))
      << "the listener with the short limit kept the stalled client";
  EXPECT_GE(std::chrono::steady_clock::now() - stalled_at, std::chrono::seconds(1))
      << "dropped before its limit";
  EXPECT_FALSE(patient.ClosedByServerWithin(std::chrono::milliseconds(0)))
      << "the listener with the default limit gave up on a client that stalled longer";
  std::string status_line;
  ASSERT_NO_FATAL_FAILURE(patient.Get("/n/ns1/b/agents/o/config", &status_line));
  EXPECT_EQ(status_line, "HTTP/1.1 200 OK");
}

// Each HTTPS connection that carries a request counts once, as a full handshake or as the
// resumption of a session the client kept; the control path reports the two counts.
TEST_F(SimulatorTest, CountsFullAndResumedHandshakes) {
  const std::string host = sim_->scenario().ObjectStorageHost();
  const std::string target = "/n/ns1/b/agents/o/config";
  std::unique_ptr<CURLSH, decltype(&curl_share_cleanup)> share(curl_share_init(),
                                                               curl_share_cleanup);
  curl_share_setopt(share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  ASSERT_EQ(Https("GET", host, target, {}, "", share.get()).status, 200);
  // A new connection (libcurl's own per exchange) with the session kept: resumed.
  ASSERT_EQ(Https("GET", host, target, {}, "", share.get()).status, 200);
  // Without the kept session: full again.
  ASSERT_EQ(Https("GET", host, target, {}).status, 200);
  EXPECT_EQ(sim_->TlsHandshakes(), nlohmann::json({{"full", 2}, {"resumed", 1}}));
  Answer control = Fetch("GET", Metadata("/kyv-sim/tls"), {});
  ASSERT_EQ(control.status, 200);
  EXPECT_EQ(nlohmann::json::parse(control.body), sim_->TlsHandshakes());
}

TEST_F(SimulatorTest, RequestRecordsNameTheInstanceOfTheirToken) {
  ObtainToken();
  const std::string issued = sim_->Requests().back()["issued"];
  EXPECT_EQ(sim_->Requests().back().count("instance"), 0u) << "not known before the token's use";
  const std::string os = sim_->scenario().ObjectStorageHost();
  // Before the token was used on the instance agent, nothing names its instance.
  ASSERT_EQ(Signed("GET", os, "/n/ns1/b/agents/o/pool/none.deb").status, 404);
  EXPECT_EQ(sim_->Requests().back().count("instance"), 0u);
  const std::string beat = R"({"instanceId":"kyvid1.instance.beat"})";
  ASSERT_EQ(Signed("POST", sim_->scenario().InstanceAgentHost(),
                   "/20180530/instanceagent/heartbeat", beat)
                .status,
            200);
  EXPECT_EQ(sim_->Requests().back()["instance"], "kyvid1.instance.beat");
  EXPECT_EQ(sim_->Requests().back()["keyId"], issued) << "the issued digest names the token";
  ASSERT_EQ(Signed("GET", os, "/n/ns1/b/agents/o/pool/none.deb").status, 404);
  EXPECT_EQ(sim_->Requests().back()["instance"], "kyvid1.instance.beat");
  EXPECT_EQ(sim_->Requests().back()["keyId"].get<std::string>().find(token_), std::string::npos);

  // Update info for another instance than the scenario's is not found (the scenario does not
  // serve a fleet), and names no instance.
  Answer other = Signed("GET", sim_->scenario().InstanceAgentHost(),
                        "/20180530/instanceagent/updateinfo/kyvid1.instance.other"
                        "?availabilityDomain=a&compartmentId=c");
  EXPECT_EQ(other.status, 404);
  EXPECT_EQ(sim_->Requests().back()["instance"], "kyvid1.instance.beat");
}

TEST_F(SimulatorTest, ControlPathsPublishPackagesRevokeTokensAndSetTheirLifetime) {
  const std::string info_target =
      "/20180530/instanceagent/updateinfo/kyvid1.instance.test"
      "?availabilityDomain=a&compartmentId=c";
  const std::string ia = sim_->scenario().InstanceAgentHost();
  ObtainToken();
  auto offered = [&] {
    Answer a = Signed("GET", ia, info_target);
    EXPECT_EQ(a.status, 200) << a.body << LastReason();
    return nlohmann::json::parse(a.body, nullptr, false);
  };
  ASSERT_EQ(Put(Metadata("/kyv-sim/catalogue"),
                "latest_package: {id: p2, name: pool/agent_1.56.0.deb, version: 1.57.0, "
                "sha512: auto}\n"),
            200);
  auto info = offered();
  EXPECT_EQ(info["latestPackage"]["version"], "1.57.0");
  EXPECT_EQ(info["latestPackage"]["filesize"], 5242880) << "an auto digest is read from the object";
  EXPECT_EQ(info["latestPackage"]["sha512"].get<std::string>().size(), 128u);
  ASSERT_EQ(Put(Metadata("/kyv-sim/catalogue"), "latest_package: null\n"), 200);
  EXPECT_FALSE(offered().contains("latestPackage"));
  EXPECT_EQ(Put(Metadata("/kyv-sim/catalogue"),
                "latest_package: {name: pool/none.deb, "
                "version: 1.58.0, sha512: auto}\n"),
            400)
      << "an auto digest of a missing object";
  EXPECT_EQ(Put(Metadata("/kyv-sim/catalogue"), "[1, 2]"), 400);
  EXPECT_FALSE(offered().contains("latestPackage")) << "a refused change leaves the catalogue";

  // A revocation refuses the tokens issued before it, also those of the same second; a token
  // issued after it is accepted, with the lifetime set last.
  ASSERT_EQ(Put(Metadata("/kyv-sim/tokens"), "{lifetime_seconds: 60, revoke: true}"), 200);
  EXPECT_EQ(Signed("GET", ia, info_target).status, 401);
  EXPECT_EQ(LastReason(), "token revoked");
  ObtainToken();
  EXPECT_EQ(Signed("GET", ia, info_target).status, 200) << LastReason();
  auto claims = sim_->tokens().Check(token_, std::time(nullptr));
  ASSERT_TRUE(claims.ok()) << claims.error().message();
  EXPECT_EQ(claims.value().expires - claims.value().issued_at, 60);
  EXPECT_EQ(Put(Metadata("/kyv-sim/tokens"), "{lifetime_seconds: -5}"), 400);
  EXPECT_EQ(Put(Metadata("/kyv-sim/tokens"), "{revoke: yes}"), 400);
  EXPECT_EQ(Signed("GET", ia, info_target).status, 200) << "refused changes revoke nothing";
}

}  // namespace
}  // namespace zorvex::sim
