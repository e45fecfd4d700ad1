/*
 * Implements descriptor ownership, bounded whole-file reads and guarded opening of files in shared
 * directories. OpenOwnedFile opens a path without following a final link and without blocking,
 * checks the descriptor's own status with CheckOwnedFile, and only then restores blocking mode.
 * ReadFile and ReadOwnedFile both pass their open descriptor to the same bounded read loop.
 * WriteFileAtomic writes a temporary sibling file and renames it into place. MkdirAll creates
 * parents first, by recursion.
 */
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
  // The old descriptor is closed before the new one is taken. Calling reset() with no argument
  // just closes.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Result<std::string> ReadFile(const std::string& path) {
  // With the largest size_t as the bound, the size check in readBounded can never trip.
  return ReadFile(path, std::numeric_limits<size_t>::max());
}

namespace {

// Reads an open file to its end, refusing more than `maxBytes`.
Result<std::string> readBounded(const UniqueFd& fd, const std::string& path, size_t maxBytes) {
  std::string content;
  char buf[8192];
  for (;;) {
    size_t want = sizeof buf;
    // Near the bound, the loop asks for at most one byte past it, so an oversize file is noticed
    // after reading maxBytes + 1 bytes. For example, with maxBytes 10 and 8 bytes already held,
    // only 3 bytes are requested.
    if (maxBytes - content.size() < want) want = maxBytes - content.size() + 1;
    ssize_t n = ::read(fd.get(), buf, want);
    // An interrupted read is retried instead of being reported.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return PathError("read", path, errno);
    if (n == 0) return content;
    // Any byte beyond the bound fails the read with kDecode. A file of exactly maxBytes passes,
    // because its next read returns 0.
    if (static_cast<size_t>(n) > maxBytes - content.size()) {
      return Error(Sprintf("read %s: larger than %d bytes", path, maxBytes), ErrorKind::kDecode);
    }
    content.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace

Result<std::string> ReadFile(const std::string& path, size_t maxBytes) {
  // O_CLOEXEC keeps the descriptor from passing into any child process started later.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return PathError("open", path, errno);
  return readBounded(fd, path, maxBytes);
}

FileId FileIdOf(const struct stat& st) { return FileId{st.st_dev, st.st_ino}; }

Status CheckOwnedFile(const std::string& path, const struct stat& st) {
  const char* unfit = nullptr;
  // The checks run in this order and only the first failing rule is named. A symbolic link owned
  // by another user is therefore reported as a link.
  if (S_ISLNK(st.st_mode)) {
    unfit = "is a symbolic link";
  } else if (!S_ISREG(st.st_mode)) {
    unfit = "is not a regular file";
  } else if (st.st_uid != ::geteuid()) {
    return Error(Sprintf("%s is owned by user %d, not by this process's user %d", path,
                         static_cast<int64_t>(st.st_uid), static_cast<int64_t>(::geteuid())),
                 ErrorKind::kInvalidArgument);
  } else if ((st.st_mode & S_IWOTH) != 0) {
    unfit = "is writable by others";
  } else if (st.st_nlink > 1) {
    // A second name of a file elsewhere on the file system: writing or appending here would
    // change that file as a symbolic link would.
    unfit = "has another name (a hard link)";
  }
  if (unfit == nullptr) return OkStatus();
  return Error(Sprintf("%s %s", path, unfit), ErrorKind::kInvalidArgument);
}

Result<OwnedFile> OpenOwnedFile(const std::string& path, int flags, mode_t mode) {
  OwnedFile file;
  // O_NONBLOCK makes an open of a pipe or device return at once instead of waiting for a peer.
  // Clearing the others' write bit from `mode` lets a newly created file pass CheckOwnedFile
  // below.
  file.fd.reset(::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                       mode & ~static_cast<mode_t>(S_IWOTH)));
  if (!file.fd.valid()) {
    int err = errno;
    // A missing file keeps the system's error, so callers can tell "nothing there" from "something
    // unfit there".
    if (err == ENOENT) return PathError("open", path, err);
    // A link (ELOOP), a pipe without a reader or a socket (ENXIO), or, for an exclusive
    // creation, anything at all standing at the path.
    if (err == ELOOP || err == ENXIO || err == EEXIST || err == EISDIR) {
      struct stat st {};
      // lstat looks at the entry itself rather than a link's target, so the error names the
      // specific reason when one applies. Otherwise the system's message is returned with kind
      // kInvalidArgument.
      if (::lstat(path.c_str(), &st) == 0) {
        if (Status fit = CheckOwnedFile(path, st); !fit.ok()) return fit.error();
      }
      return Error(PathError("open", path, err).message(), ErrorKind::kInvalidArgument);
    }
    return PathError("open", path, err);
  }
  // The check uses fstat on the open descriptor, not the path, so the file checked is the file
  // opened even if the path is swapped in between.
  if (::fstat(file.fd.get(), &file.st) != 0) return PathError("stat", path, errno);
  if (Status fit = CheckOwnedFile(path, file.st); !fit.ok()) return fit.error();
  // Blocking mode comes back only here, once the file is known to be a regular file.
  int fl = ::fcntl(file.fd.get(), F_GETFL);
  if (fl < 0 || ::fcntl(file.fd.get(), F_SETFL, fl & ~O_NONBLOCK) != 0) {
    return PathError("fcntl", path, errno);
  }
  return file;
}

Result<std::string> ReadOwnedFile(const std::string& path, size_t maxBytes) {
  Result<OwnedFile> file = OpenOwnedFile(path, O_RDONLY);
  if (!file.ok()) return file.error();
  // The same bounded loop runs on the checked descriptor, so the bound and its errors match
  // ReadFile.
  return readBounded(file->fd, path, maxBytes);
}

Status MkdirAll(const std::string& dir, mode_t mode) {
  struct stat st {};
  // stat follows links, so a link to a directory counts as an existing directory.
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return OkStatus();
    return PathError("mkdir", dir, ENOTDIR);
  }
  std::string parent = DirName(dir);
  // The recursion stops once DirName gives back the same path.
  if (parent != dir) {
    if (Status up = MkdirAll(parent, mode); !up.ok()) return up;
  }
  // EEXIST is accepted because the directory may be created by someone else between the stat above
  // and this mkdir.
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return PathError("mkdir", dir, errno);
  return OkStatus();
}

Status WriteFileAtomic(const std::string& path, std::string_view content) {
  // The temporary file sits in the same directory so the rename stays on one file system and
  // replaces the target in one step. For /a/b.json it is /a/.b.json.tmp-XXXXXX, with mkostemp
  // filling in the six X's.
  std::string tmp = JoinPath({DirName(path), "." + BaseName(path) + ".tmp-XXXXXX"});
  UniqueFd fd(::mkostemp(tmp.data(), O_CLOEXEC));
  if (!fd.valid()) return PathError("open", tmp, errno);
  Status st = WriteAll(fd.get(), content, tmp);
  // mkostemp creates the file with mode 0600, so the mode is widened explicitly.
  if (st.ok() && ::fchmod(fd.get(), 0644) != 0) st = PathError("chmod", tmp, errno);
  if (st.ok() && ::fsync(fd.get()) != 0) st = PathError("sync", tmp, errno);
  // release() hands the descriptor to close, so a failed close is reported once and the destructor
  // does not close it a second time.
  if (st.ok() && ::close(fd.release()) != 0) st = PathError("close", tmp, errno);
  if (st.ok() && ::rename(tmp.c_str(), path.c_str()) != 0) st = PathError("rename", path, errno);
  if (!st.ok()) {
    // After an earlier failure the descriptor may still be open, and reset closes it before the
    // temporary name is removed. If the rename failed, the temporary name still exists, so unlink
    // removes only that.
    fd.reset();
    ::unlink(tmp.c_str());
  }
  return st;
}

}  // namespace zorvex::base
