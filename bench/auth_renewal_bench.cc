// One security-token renewal against loopback fakes of the metadata and authentication services
// (new session key, leaf certificate and key, intermediate, signed token request, verification
// by the fake) against `openssl genpkey` making one RSA 2048 key, the step a renewal cannot do
// without. Both medians come from one run of this program, over the same number of runs.
//
// auth_renewal_bench [runs]   (default 21)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "sdk/auth/auth_test_util.h"

namespace {

using Clock = std::chrono::steady_clock;

double MedianMs(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 21;
  if (runs < 1) runs = 1;
  using zorvex::sdk::auth::testutil::Instance;
  Instance instance;
  auto provider = instance.NewProvider();
  if (!provider.ok()) {
    std::fprintf(stderr, "provider: %s\n", provider.error().message().c_str());
    return 1;
  }
  if (!(*provider)->KeyID().ok()) return 1;  // warm: connections and the first token

  std::vector<double> renewals;
  for (int i = 0; i < runs; ++i) {
    instance.clock().Advance(std::chrono::seconds(3600));
    auto start = Clock::now();
    auto key_id = (*provider)->KeyID();
    auto end = Clock::now();
    if (!key_id.ok()) {
      std::fprintf(stderr, "renewal: %s\n", key_id.error().message().c_str());
      return 1;
    }
    renewals.push_back(std::chrono::duration<double, std::milli>(end - start).count());
  }

  std::vector<double> keygens;
  for (int i = 0; i < runs; ++i) {
    auto start = Clock::now();
    int rc = std::system(
        "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out /dev/null 2>/dev/null");
    auto end = Clock::now();
    if (rc != 0) {
      std::fprintf(stderr, "openssl genpkey failed\n");
      return 1;
    }
    keygens.push_back(std::chrono::duration<double, std::milli>(end - start).count());
  }

  double renewal = MedianMs(renewals);
  double keygen = MedianMs(keygens);
  std::printf(
      "runs %d: renewal median %.1f ms, openssl genpkey RSA 2048 median %.1f ms, "
      "ratio %.2fx (goal <= 1.3x); tokens issued %d\n",
      runs, renewal, keygen, renewal / keygen, instance.auth().tokens_issued());
  return 0;
}
