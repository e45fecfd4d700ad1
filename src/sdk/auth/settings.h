// The two addresses an instance-principal provider reads from its surroundings: the metadata
// service's base (KYV_METADATA_BASE_URL) and the authentication service's address
// (KYV_SDK_AUTH_CLIENT_REGION_URL). Both are one guarded process-wide setting each, seeded from
// the environment on first use; the client factory publishes its values through the setters
// instead of changing the process environment, so that readers on other threads never race a
// setenv.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zorvex::sdk::auth {

inline constexpr std::string_view kMetadataBaseUrlEnv = "KYV_METADATA_BASE_URL";
inline constexpr std::string_view kAuthClientRegionUrlEnv = "KYV_SDK_AUTH_CLIENT_REGION_URL";

// The metadata base setting, shared with the SDK's region look-up (sdk::MetadataBaseURLSetting):
// the factory's value, else the environment's; nullopt when neither gave one.
std::optional<std::string> MetadataBaseUrl();
void SetMetadataBaseUrl(std::optional<std::string> value);

// The authentication service's address: set, even to an empty text, it replaces the address
// formed from the region.
std::optional<std::string> AuthClientRegionUrl();
void SetAuthClientRegionUrl(std::optional<std::string> value);

}  // namespace zorvex::sdk::auth
