// A failed call's answer: status, headers (Date in any accepted layout, request id) and an error
// body that may or may not be the service's JSON error record.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/clock.h"
#include "fuzz_support.h"
#include "sdk/records/service_error.h"

using namespace zorvex;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The first byte picks the status among the client and server errors.
  const int status = 400 + data[0] % 200;
  fuzz::HeadersAndBody in = fuzz::SplitHeadersAndBody(fuzz::Text(data + 1, size - 1));
  auto response = std::make_shared<sdk::Response>();
  response->status_code = status;
  response->status = std::to_string(status);
  for (auto& [name, value] : in.headers) response->header.Add(name, value);
  response->body = sdk::MakeStringBody(std::move(in.body));
  auto request = std::make_shared<sdk::Request>();
  request->method = "GET";
  request->url.scheme = "https";
  request->url.host = "iaas.xx-fuzz-1.example";
  request->url.path = "/20180530/updateinfo/ocid1";
  response->request = request;
  base::Error err = sdk::NewServiceFailureFromResponse(response, *base::RealClock());
  const sdk::ServiceError* se = sdk::IsServiceError(err);
  if (se == nullptr || se->GetHTTPStatusCode() != status) __builtin_trap();
  base::Error completed =
      sdk::PostProcessServiceError(err, "InstanceAgent", "GetUpdateInfo", "https://docs.example/");
  (void)completed.message();
  (void)se->GetTimestamp().String();
  return 0;
}
