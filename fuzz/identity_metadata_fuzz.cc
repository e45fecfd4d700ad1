// The identity document of the metadata service: certificates, key and CA bundles.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "agent/kyv/instancemetadata/instancemetadata.h"
#include "fuzz_support.h"
#include "metadata_getter.h"
#include "quiet_logs.h"

using namespace zorvex;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (fuzz::QuietProcessLog(), true);
  (void)quiet;
  instancemetadata::IdentityClient client(
      fuzz::AnsweringMetadataOptions(std::string(fuzz::Text(data, size))));
  (void)client.Get();
  (void)client.GetRestrictedRealmCertificates();
  return 0;
}
