// Errors of system calls as operation, path and reason ("open /etc/x: no such file or
// directory"), so that messages naming a failed file operation read the same everywhere.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace zorvex::base {

// The errno text with a lower-case first letter: "no such file or directory".
std::string ErrnoText(int err);

// "<op> <path>: <errno text>"; kind kNotFound for ENOENT, kIo otherwise.
Error PathError(std::string_view op, std::string_view path, int err);

}  // namespace zorvex::base
