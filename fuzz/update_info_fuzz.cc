// The instance-agent service's update info answer: headers (etag, request id) and a JSON body
// with the latest package and the repositories, decoded as the update client decodes it.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "agent/kyv/instanceagent/requests.h"
#include "fuzz_support.h"
#include "sdk/records/unmarshal.h"
#include "sdk_response.h"

using namespace zorvex;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto response = fuzz::ResponseFrom(fuzz::Text(data, size));
  instanceagent::GetUpdateInfoResponse decoded;
  decoded.RawResponse = response;
  if (sdk::UnmarshalResponse(*response, decoded).ok()) {
    (void)decoded.String();
    (void)decoded.UpdateInfo.String();
  }
  return 0;
}
