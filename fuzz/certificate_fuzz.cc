// The instance's certificates from the metadata service: the first PEM block parsed as X.509,
// its fingerprint, and the tenancy read from its subject.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "sdk/auth/certificate_retriever.h"

using namespace zorvex;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto cert = sdk::auth::X509Certificate::FromPEM(fuzz::Text(data, size));
  if (!cert.ok()) return 0;
  (void)(*cert)->TenancyID();
  if ((*cert)->Fingerprint().size() != 59) __builtin_trap();  // 20 hex pairs and 19 colons
  (void)(*cert)->DER();
  return 0;
}
