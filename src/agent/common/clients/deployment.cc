/*
 * Exposes the build-time endpoint macros as string views; DevEndpoint joins its host macro into a
 * literal http URL.
 */
#include "agent/common/clients/deployment.h"

namespace zorvex::clients {

std::string_view R1AuthEndpoint() { return ZORVEX_R1_AUTH_HOST; }
std::string_view R1InstanceAgentEndpoint() { return ZORVEX_R1_INSTANCE_AGENT_URL; }
std::string_view R1ObjectStorageEndpoint() { return ZORVEX_R1_OBJECT_STORAGE_URL; }
std::string_view DevEndpoint() { return "http://" ZORVEX_DEV_ENDPOINT_HOST ":19000"; }

}  // namespace zorvex::clients
