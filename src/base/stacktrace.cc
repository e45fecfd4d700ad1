#include "base/stacktrace.h"

#include <execinfo.h>

#include <cstdlib>

namespace zorvex::base {

std::string StackTrace(size_t max_bytes) {
  void* frames[128];
  int n = ::backtrace(frames, 128);
  std::string out;
  char** symbols = ::backtrace_symbols(frames, n);
  if (symbols == nullptr) return out;
  for (int i = 0; i < n && out.size() < max_bytes; ++i) {
    out.append(symbols[i]);
    out.push_back('\n');
  }
  std::free(symbols);  // NOLINT(cppcoreguidelines-no-malloc): allocated by backtrace_symbols
  if (out.size() > max_bytes) out.resize(max_bytes);
  return out;
}

}  // namespace zorvex::base
