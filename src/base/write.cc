/*
 * Sends a buffer through write(2) until all of it is out, retrying calls interrupted by signals
 * and turning a failed or zero-byte write into a path error.
 */
#include "base/write.h"

#include <unistd.h>

#include <cerrno>

#include "base/oserror.h"

namespace zorvex::base {

Status WriteAll(int fd, std::string_view data, std::string_view name, size_t* written) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return PathError("write", name, n < 0 ? errno : EIO);
    data.remove_prefix(static_cast<size_t>(n));
    if (written != nullptr) *written += static_cast<size_t>(n);
  }
  return OkStatus();
}

}  // namespace zorvex::base
