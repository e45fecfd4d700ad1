// The instance-agent service's update info answer: headers (etag, request id) and a JSON body
// with the latest package and the repositories, decoded as the update client decodes it.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "agent/kyv/instanceagent/requests.h"
#include "fuzz_support.h"
#include "sdk/common/unmarshal.h"

using namespace zorvex;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::HeadersAndBody in = fuzz::SplitHeadersAndBody(fuzz::Text(data, size));
  auto response = std::make_shared<sdk::Response>();
  response->status_code = 200;
  response->status = "200 OK";
  for (auto& [name, value] : in.headers) response->header.Add(name, value);
  response->content_length = static_cast<int64_t>(in.body.size());
  response->body = sdk::MakeStringBody(std::move(in.body));
  instanceagent::GetUpdateInfoResponse decoded;
  decoded.RawResponse = response;
  if (sdk::UnmarshalResponse(*response, decoded).ok()) {
    (void)decoded.String();
    (void)decoded.UpdateInfo.String();
  }
  return 0;
}
