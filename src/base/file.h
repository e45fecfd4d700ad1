// Small file helpers shared by every package: an owning file descriptor and whole-file reads
// whose errors name the operation, the path and the reason ("open /x: no such file or
// directory"), the form every file error of this system takes in its logs.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>

#include "base/result.h"

namespace zorvex::base {

// Owns a file descriptor and closes it once.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// The whole content of a file.
Result<std::string> ReadFile(const std::string& path);
// The same for a document this program parses: a file of more than `maxBytes` is refused after
// reading at most `maxBytes` + 1 bytes ("read PATH: larger than N bytes"), so a huge or endless
// file (a device, a pipe) costs no more than the bound.
Result<std::string> ReadFile(const std::string& path, size_t maxBytes);

// Makes the directory and every missing parent with `mode` (before the umask); an existing
// directory is fine, anything else standing at the path is an error.
Status MkdirAll(const std::string& dir, mode_t mode);

// Writes `content` as the whole file at `path` (mode 0644): through a temporary
// file beside it, flushed to disk and renamed over the path, so a reader finds the old content
// or the new one, never a part. The temporary file is removed on failure.
Status WriteFileAtomic(const std::string& path, std::string_view content);

}  // namespace zorvex::base
