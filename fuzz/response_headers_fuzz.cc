// Response headers decoded into a typed answer: texts, whole numbers, enumerations, the
// "wmk-meta-" collection and times in each of the accepted header layouts (object storage's
// GetObject answer carries every kind).
#include <cstddef>
#include <cstdint>
#include <memory>

#include "fuzz_support.h"
#include "sdk/common/unmarshal.h"
#include "sdk/objectstorage/objectstorage.h"

using namespace zorvex;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::HeadersAndBody in = fuzz::SplitHeadersAndBody(fuzz::Text(data, size));
  auto response = std::make_shared<sdk::Response>();
  response->status_code = 200;
  response->status = "200 OK";
  for (auto& [name, value] : in.headers) response->header.Add(name, value);
  response->body = sdk::MakeStringBody(std::move(in.body));
  sdk::objectstorage::GetObjectResponse decoded;
  decoded.RawResponse = response;
  if (sdk::UnmarshalResponse(*response, decoded).ok()) (void)decoded.String();
  if (decoded.Content) (void)decoded.Content->Close();
  return 0;
}
