// The SDK's name and version as sent in wmk-client-info, the user agent and service errors.
#pragma once

#include <string>
#include <string_view>

namespace zorvex::sdk {

inline constexpr std::string_view kSDKProductToken = "Zorvex-Kyv-CppSDK";
inline constexpr std::string_view kSDKVersion = "65.93.2";

// "<product token>/<version>".
inline std::string ClientVersion() {
  return std::string(kSDKProductToken) + "/" + std::string(kSDKVersion);
}

}  // namespace zorvex::sdk
