// Settings of the deployment, fixed at build time (CMake cache variables of this package): the
// fixed endpoints of the R1 region, whose services are not formed from region and realm, and
// the loopback host of development runs.
#pragma once

#include <string_view>

namespace zorvex::clients {

// The R1 region: its canonical name, short or long.
inline constexpr std::string_view kR1RegionShort = "sea";
inline constexpr std::string_view kR1RegionLong = "us-seattle-1";

// The authentication service's host (no scheme), ZORVEX_R1_AUTH_HOST.
std::string_view R1AuthEndpoint();
// The instance-agent service, an HTTPS URL, ZORVEX_R1_INSTANCE_AGENT_URL.
std::string_view R1InstanceAgentEndpoint();
// Object storage, an HTTPS URL, ZORVEX_R1_OBJECT_STORAGE_URL.
std::string_view R1ObjectStorageEndpoint();
// The development endpoint: plain HTTP to ZORVEX_DEV_ENDPOINT_HOST on port 19000.
std::string_view DevEndpoint();

}  // namespace zorvex::clients
