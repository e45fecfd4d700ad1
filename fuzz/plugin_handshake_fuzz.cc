// The line a plugin prints once it serves. A line that parses formats back to itself.
#include <cstddef>
#include <cstdint>

#include "agent/pluginrpc/handshake.h"
#include "fuzz_support.h"

using namespace zorvex;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto h = pluginrpc::ParseHandshake(fuzz::Text(data, size), 1);
  if (h.ok()) {
    auto again = pluginrpc::ParseHandshake(pluginrpc::FormatHandshake(*h), 1);
    if (!again.ok() || again->Address != h->Address) __builtin_trap();
  }
  return 0;
}
