// The call stack of the running thread as text, for the fault guards that log a job's or a
// request's unexpected exception together with where it was caught.
#pragma once

#include <cstddef>
#include <exception>
#include <string>
#include <string_view>

namespace zorvex::base {

// One frame a line ("binary(symbol+offset) [address]"), innermost first, cut at `max_bytes`.
// Empty when the frames cannot be named.
std::string StackTrace(size_t max_bytes = 65536);

// What a caught fault says: the message of a base::Error or std::exception, a thrown text as it
// is, and `unknown` for anything else; empty for no fault.
std::string FaultText(const std::exception_ptr& fault, std::string_view unknown);

}  // namespace zorvex::base
