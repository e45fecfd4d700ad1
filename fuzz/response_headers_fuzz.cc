// Response headers decoded into a typed answer: texts, whole numbers, enumerations, the
// "wmk-meta-" collection and times in each of the accepted header layouts (object storage's
// GetObject answer carries every kind).
#include <cstddef>
#include <cstdint>
#include <memory>

#include "fuzz_support.h"
#include "sdk/objectstorage/objectstorage.h"
#include "sdk/records/unmarshal.h"
#include "sdk_response.h"

using namespace zorvex;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto response = fuzz::ResponseFrom(fuzz::Text(data, size));
  sdk::objectstorage::GetObjectResponse decoded;
  decoded.RawResponse = response;
  if (sdk::UnmarshalResponse(*response, decoded).ok()) (void)decoded.String();
  if (decoded.Content) (void)decoded.Content->Close();
  return 0;
}
