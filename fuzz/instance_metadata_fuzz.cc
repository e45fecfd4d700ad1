// The instance document of the metadata service, decoded and read through the client's
// accessors as the jobs read it.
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
  instancemetadata::Client client(
      fuzz::AnsweringMetadataOptions(std::string(fuzz::Text(data, size))));
  // Each accessor decodes the held document again: one of each kind is enough.
  (void)client.Get();
  (void)client.GetRegion();
  (void)client.AreAllPluginsDisabled().String();
  (void)client.GetPluginState("Compute Instance Monitoring").String();
  // Decoding into a record that holds values already keeps what the document does not mention.
  instancemetadata::InstanceMetadata kept;
  kept.FreeformTags["kept"] = "yes";
  (void)instancemetadata::DecodeInto(std::string(fuzz::Text(data, size)), &kept);
  return 0;
}
