// An SDK response of status 200 made from a fuzz input in the form "Name: value" lines, an empty
// line, then the body (see SplitHeadersAndBody).
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "fuzz_support.h"
#include "sdk/core/http.h"

namespace zorvex::fuzz {

inline std::shared_ptr<sdk::Response> ResponseFrom(std::string_view input) {
  HeadersAndBody in = SplitHeadersAndBody(input);
  auto response = std::make_shared<sdk::Response>();
  response->status_code = 200;
  response->status = "200 OK";
  for (auto& [name, value] : in.headers) response->header.Add(name, value);
  response->content_length = static_cast<int64_t>(in.body.size());
  response->body = sdk::MakeStringBody(std::move(in.body));
  return response;
}

}  // namespace zorvex::fuzz
