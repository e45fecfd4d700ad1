// The text of OpenSSL's error queue, for the errors of code that calls OpenSSL directly. The
// queue is per thread and outlives the call that filled it: a reader empties it, so that a later
// failure is not reported with an earlier one's reason.
#pragma once

#include <string>

namespace zorvex::base {

// Which of the queued errors the text keeps.
enum class OpenSSLErrors { kOldest, kNewest, kAll };

// Empties the calling thread's OpenSSL error queue and returns the text of its oldest error, its
// newest, or all of them oldest first joined by "; "; the empty text when it held none.
std::string TakeOpenSSLErrors(OpenSSLErrors which = OpenSSLErrors::kAll);

}  // namespace zorvex::base
