#include "base/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "base/format.h"
#include "base/oserror.h"
#include "base/strings.h"
#include "base/write.h"

namespace zorvex::base {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Result<std::string> ReadFile(const std::string& path) {
  return ReadFile(path, std::numeric_limits<size_t>::max());
}

Result<std::string> ReadFile(const std::string& path, size_t maxBytes) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return PathError("open", path, errno);
  std::string content;
  char buf[8192];
  for (;;) {
    size_t want = sizeof buf;
    if (maxBytes - content.size() < want) want = maxBytes - content.size() + 1;
    ssize_t n = ::read(fd.get(), buf, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return PathError("read", path, errno);
    if (n == 0) return content;
    if (static_cast<size_t>(n) > maxBytes - content.size()) {
      return Error(Sprintf("read %s: larger than %d bytes", path, maxBytes), ErrorKind::kDecode);
    }
    content.append(buf, static_cast<size_t>(n));
  }
}

Status MkdirAll(const std::string& dir, mode_t mode) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return OkStatus();
    return PathError("mkdir", dir, ENOTDIR);
  }
  std::string parent = DirName(dir);
  if (parent != dir) {
    if (Status up = MkdirAll(parent, mode); !up.ok()) return up;
  }
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return PathError("mkdir", dir, errno);
  return OkStatus();
}

Status WriteFileAtomic(const std::string& path, std::string_view content) {
  std::string tmp = JoinPath({DirName(path), "." + BaseName(path) + ".tmp-XXXXXX"});
  UniqueFd fd(::mkostemp(tmp.data(), O_CLOEXEC));
  if (!fd.valid()) return PathError("open", tmp, errno);
  Status st = WriteAll(fd.get(), content, tmp);
  if (st.ok() && ::fchmod(fd.get(), 0644) != 0) st = PathError("chmod", tmp, errno);
  if (st.ok() && ::fsync(fd.get()) != 0) st = PathError("sync", tmp, errno);
  if (st.ok() && ::close(fd.release()) != 0) st = PathError("close", tmp, errno);
  if (st.ok() && ::rename(tmp.c_str(), path.c_str()) != 0) st = PathError("rename", path, errno);
  if (!st.ok()) {
    fd.reset();
    ::unlink(tmp.c_str());
  }
  return st;
}

}  // namespace zorvex::base
