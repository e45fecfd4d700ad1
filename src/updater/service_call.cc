#include "updater/service_call.h"

#include <chrono>

#include "sdk/core/http.h"
#include "sdk/core/transport_error.h"
#include "sdk/records/service_error.h"

namespace zorvex::updater {

bool isTransportLevelError(const base::Error& err) {
  // The HTTP client's own error for this request, and no answer came. A transport error further
  // down the chain of causes is not one: a signing failure because the authentication service
  // is unreachable, or a body cut off after the answer, says nothing of the service's host.
  return sdk::IsServiceError(err) == nullptr && sdk::ResponseOf(err) == nullptr &&
         dynamic_cast<const sdk::TransportErrorDetail*>(err.detail().get()) != nullptr;
}

base::Duration tookSince(const base::Clock& clock, base::MonoTime start) {
  return std::chrono::round<std::chrono::milliseconds>(clock.Monotonic() - start);
}

}  // namespace zorvex::updater
