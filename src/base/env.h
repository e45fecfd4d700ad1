// Environment look-ups that tell an unset variable from one set to the empty text: some settings
// mean "off" when set empty, and the instance-principal settings treat the two differently.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zorvex::base {

// The value of an environment variable; nullopt when it is not set.
std::optional<std::string> LookupEnv(std::string_view name);

}  // namespace zorvex::base
