// Environment look-ups that tell an unset variable from one set to the empty text: some settings
// mean "off" when set empty, and the instance-principal settings treat the two differently.
// Code that reads settings from the environment takes an EnvLookup (the process's by default),
// so that a test hands it the variables of its case instead of changing the process's own.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zorvex::base {

// The value of an environment variable; nullopt when it is not set.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The process environment as an EnvLookup.
std::optional<std::string> LookupEnv(std::string_view name);

// The value `lookup` gives `name`, the empty text when it is not set.
std::string EnvText(const EnvLookup& lookup, std::string_view name);

}  // namespace zorvex::base
