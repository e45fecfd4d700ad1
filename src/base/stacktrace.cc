/*
 * Captures the thread's call stack as text, and turns a caught fault into its message by
 * rethrowing it into typed catch clauses.
 */
#include "base/stacktrace.h"

#include <execinfo.h>

#include <cstdlib>

#include "base/result.h"

namespace zorvex::base {

std::string StackTrace(size_t max_bytes) {
  void* frames[128];
  int n = ::backtrace(frames, 128);
  std::string out;
  char** symbols = ::backtrace_symbols(frames, n);
  if (symbols == nullptr) return out;
  // The limit is checked before each frame, so the last line may overshoot; the resize below cuts
  // it back.
  for (int i = 0; i < n && out.size() < max_bytes; ++i) {
    out.append(symbols[i]);
    out.push_back('\n');
  }
  std::free(symbols);  // NOLINT(cppcoreguidelines-no-malloc): allocated by backtrace_symbols
  if (out.size() > max_bytes) out.resize(max_bytes);
  return out;
}

std::string FaultText(const std::exception_ptr& fault, std::string_view unknown) {
  if (!fault) return "";
  try {
    std::rethrow_exception(fault);
  } catch (const Error& e) {
    return e.message();
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s ? s : "";
  } catch (...) {
    return std::string(unknown);
  }
}

}  // namespace zorvex::base
