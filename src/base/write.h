// Writing a whole buffer to a file descriptor: log lines, configuration files and unit files
// must go out complete even when the kernel takes them in parts.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/result.h"

namespace zorvex::base {

// Writes all of `data` to `fd`, resuming after partial writes and interrupted calls. A failure
// reads "write <name>: <reason>"; a write that moves nothing is an I/O error rather than an
// endless loop. `written` (when given) grows by the bytes that did go out, so a caller that
// tracks a file's size stays right after a failure part of the way.
Status WriteAll(int fd, std::string_view data, std::string_view name, size_t* written = nullptr);

}  // namespace zorvex::base
