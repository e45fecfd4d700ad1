/*
 * Reads variables from the process environment, keeping "unset" apart from "set to empty", and
 * merges the two only where a caller asks for plain text.
 */
#include "base/env.h"

#include <cstdlib>

namespace zorvex::base {

std::optional<std::string> LookupEnv(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::string EnvText(const EnvLookup& lookup, std::string_view name) {
  return lookup(name).value_or("");
}

}  // namespace zorvex::base
