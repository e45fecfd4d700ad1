// Cost of building and signing service requests. The goals: marshalling and signing the
// update-info GET costs at most 1.10x one bare RSA-2048 signature of a digest, and marshalling
// the heartbeat request alone stays under 20 microseconds.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstdlib>

#include "agent/kyv/instanceagent/models.h"
#include "agent/kyv/instanceagent/requests.h"
#include "sdk/records/marshal.h"
#include "sdk/signing/rsa_key.h"
#include "sdk/signing/signer.h"

namespace zorvex::sdk {
namespace {

using instanceagent::HeartbeatRequest;
using UpdateInfoRequest = instanceagent::GetUpdateInfoRequest;

// Hands the signer the shared test key and a key ID of "ZT$" followed by 900 't' characters (903
// in all), so the signed header carries a long key ID on every request.
class Provider final : public KeyProvider {
 public:
  explicit Provider(std::shared_ptr<const RSAPrivateKey> key) : key_(std::move(key)) {}
  base::Result<std::string> KeyID() override { return std::string("ZT$") + std::string(900, 't'); }
  base::Result<std::shared_ptr<const RSAPrivateKey>> PrivateRSAKey() override { return key_; }

 private:
  std::shared_ptr<const RSAPrivateKey> key_;
};

// The function-local static makes the 2048-bit key generation run once per process, on the first
// call, so no timed loop pays for it and every benchmark signs with the same key.
std::shared_ptr<const RSAPrivateKey> Key() {
  static auto key = *RSAPrivateKey::Generate(2048);
  return key;
}

// The baseline that the header's 1.10x goal refers to: the context, padding (PKCS#1 v1.5) and
// digest type are set up once outside the loop, so each iteration times only the private-key
// operation on a SHA-256 digest.
void BM_BareRSA2048SignDigest(benchmark::State& state) {
  EVP_PKEY* pkey = Key()->native();
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pkey, nullptr);
  EVP_PKEY_sign_init(ctx);
  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
  EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256());
  std::string digest = SHA256("date: x\n(request-target): get /\nhost: h");
  // 512 bytes is more than the 256-byte signature of a 2048-bit key; len is reset each iteration
  // because EVP_PKEY_sign takes it as the buffer size and overwrites it with the signature length.
  unsigned char sig[512];
  for (auto _ : state) {
    size_t len = sizeof sig;
    if (EVP_PKEY_sign(ctx, sig, &len, reinterpret_cast<const unsigned char*>(digest.data()),
                      digest.size()) <= 0) {
      state.SkipWithError("sign failed");
    }
    benchmark::DoNotOptimize(sig);
  }
  EVP_PKEY_CTX_free(ctx);
}
BENCHMARK(BM_BareRSA2048SignDigest);

// Each iteration builds a fresh Request from the tagged struct, completes its URL and signs it;
// the signer and its provider are made once outside the loop.
void BM_MarshalAndSignUpdateInfoGet(benchmark::State& state) {
  auto signer = DefaultRequestSigner(std::make_shared<Provider>(Key()));
  UpdateInfoRequest req{
      "ocid1.instance.kyv.iad.anuwcljrbnqp6fcc3ipgtdyl4ujpd7ff5lrcaoi2sy5e", "Uocm:US-ASHBURN-AD-1",
      "ocid1.compartment.kyv..aaaaaaaa4rpfqlvqzyrxm3wvoaoe7l4c4y2cbq", std::nullopt};
  for (auto _ : state) {
    Request r;
    auto st = MakeDefaultHTTPRequestWithTaggedStructAndExtraHeaders(
        "GET", "/instanceagent/updateinfo/{instanceId}", req, {{"wmk-client-retries", "false"}}, r);
    // The scheme, host and "/20180530" prefix on the marshalled path are set before Sign, so the
    // signature is computed over the request's final URL.
    r.url.scheme = "https";
    r.url.host = "instance-agent.us-ashburn-1.kyv.example.com";
    r.url.path = "/20180530" + r.url.path;
    // A failed marshal or sign reports the benchmark as errored instead of producing a timing.
    if (!st.ok() || !signer->Sign(r).ok()) state.SkipWithError("failed");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_MarshalAndSignUpdateInfoGet);

// Marshalling only, with no signing; the fields are filled once outside the loop and each
// iteration marshals them into a new Request.
void BM_MarshalHeartbeat(benchmark::State& state) {
  HeartbeatRequest req;
  auto& h = req.HeartbeatInfo;
  h.InstanceId = "ocid1.instance.kyv.iad.anuwcljrbnqp6fcc3ipgtdyl4ujpd7ff5lrcaoi2sy5e";
  h.CompartmentId = "ocid1.compartment.kyv..aaaaaaaa4rpfqlvqzyrxm3wvoaoe7l4c4y2cbq";
  h.AvailabilityDomain = "Uocm:US-ASHBURN-AD-1";
  h.FaultDomain = "FAULT-DOMAIN-2";
  h.AgentStatus = "RUNNING";
  h.AgentVersion = "1.55.4-10";
  h.OsName = "Oracle Linux Server";
  h.OsVersion = "8.9";
  h.Message = "upgrade to 1.56.0-3 started\n";
  for (auto _ : state) {
    Request r;
    auto st = MakeDefaultHTTPRequestWithTaggedStructAndExtraHeaders(
        "POST", "/instanceagent/heartbeat", req, {{"wmk-client-retries", "false"}}, r);
    if (!st.ok()) state.SkipWithError("failed");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_MarshalHeartbeat);

}  // namespace
}  // namespace zorvex::sdk

// Supplies main, which runs every benchmark registered above.
BENCHMARK_MAIN();
