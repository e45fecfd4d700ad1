// libcurl's process-wide set-up, made once before the first handle of any libcurl user in the
// process: the SDK's dispatcher and the metadata service's plain-HTTP getter both call it.
#pragma once

namespace zorvex::sdk {

// curl_global_init, the first time only; safe to call from any thread at any time.
void InitCurlOnce();

}  // namespace zorvex::sdk
