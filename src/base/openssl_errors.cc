#include "base/openssl_errors.h"

#include <openssl/err.h>

#include <array>

namespace zorvex::base {

std::string TakeOpenSSLErrors(OpenSSLErrors which) {
  std::string out;
  // OpenSSL keeps at most ERR_NUM_ERRORS entries a thread; the bound only makes that explicit.
  for (int i = 0; i < ERR_NUM_ERRORS; ++i) {
    const unsigned long code = ERR_get_error();
    if (code == 0) break;
    if (which == OpenSSLErrors::kOldest && !out.empty()) continue;
    std::array<char, 256> text{};
    ERR_error_string_n(code, text.data(), text.size());
    if (which == OpenSSLErrors::kNewest) out.clear();
    if (!out.empty()) out += "; ";
    out += text.data();
  }
  ERR_clear_error();
  return out;
}

}  // namespace zorvex::base
