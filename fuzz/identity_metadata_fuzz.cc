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
  instancemetadata::ClientOptions options;
  options.metadata_file = "";
  options.metadata_ip = "169.254.169.254";
  options.http = std::make_shared<fuzz::FixedAnswerGetter>(std::string(fuzz::Text(data, size)));
  instancemetadata::IdentityClient client(options);
  (void)client.Get();
  (void)client.GetRestrictedRealmCertificates();
  return 0;
}
