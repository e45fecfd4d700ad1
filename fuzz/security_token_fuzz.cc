// The security token the authentication service issues: three dot-separated parts, the first
// two URL-safe base64 JSON objects, with its expiry checked on every use.
#include <cstddef>
#include <cstdint>

#include "base/clock.h"
#include "fuzz_support.h"
#include "sdk/auth/federation_client.h"

using namespace zorvex;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto token = sdk::auth::principalToken::Parse(fuzz::Text(data, size));
  if (!token.ok()) return 0;
  (void)token->Valid(*base::RealClock());
  for (const char* claim : {"exp", "sub", "tenant", "jwk", "opc-tenant"}) {
    auto value = token->GetClaim(claim);
    if (value.ok()) (void)value->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  return 0;
}
