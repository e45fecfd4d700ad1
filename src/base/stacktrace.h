// The call stack of the running thread as text, for the fault guards that log a job's or a
// request's unexpected exception together with where it was caught.
#pragma once

#include <cstddef>
#include <string>

namespace zorvex::base {

// One frame a line ("binary(symbol+offset) [address]"), innermost first, cut at `max_bytes`.
// Empty when the frames cannot be named.
std::string StackTrace(size_t max_bytes = 65536);

}  // namespace zorvex::base
