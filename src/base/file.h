// Small file helpers shared by every package: an owning file descriptor and whole-file reads
// whose errors name the operation, the path and the reason ("open /x: no such file or
// directory"), the form every file error of this system takes in its logs.
#pragma once

#include <sys/stat.h>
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

// The identity of an open file (device and inode): tells whether the file found at a path is
// still the one that was written and checked.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileId& other) const { return dev == other.dev && ino == other.ino; }
  bool operator!=(const FileId& other) const { return !(*this == other); }
};
FileId FileIdOf(const struct stat& st);

// Files in a directory that other users may reach (the package cache) are used only when they
// are a regular file owned by this process's effective user that no other user may write.
// Fails, with kind kInvalidArgument and a text that says why ("PATH is a symbolic link", "...
// is owned by user 1000", "... is writable by others", "... is not a regular file", "... has
// another name (a hard link)"), for anything else. Group write is allowed: a umask of 002 gives
// the process's own files that bit.
Status CheckOwnedFile(const std::string& path, const struct stat& st);

// An open file that passed CheckOwnedFile on its descriptor, with the status it had then.
struct OwnedFile {
  UniqueFd fd;
  struct stat st {};
  FileId id() const { return FileIdOf(st); }
};
// Opens `path` with `flags` (and `mode` when creating) without following a symbolic link at its
// last step and without blocking on a pipe or a device (the descriptor is made blocking again
// once it is known to be a regular file), then checks it on the descriptor. Fails with kind
// kNotFound when nothing is at the path, kInvalidArgument when something unfit is there (a
// link, a pipe, another user's file...; with O_EXCL, also when anything stands there), and the
// system's error otherwise. A file created here gets `mode` without the others' write bit, so
// the process's own new files pass whatever the umask.
Result<OwnedFile> OpenOwnedFile(const std::string& path, int flags, mode_t mode = 0);
// The whole content of such a file, refused when it holds more than `maxBytes` (at most
// `maxBytes` + 1 bytes are read, with kind kDecode).
Result<std::string> ReadOwnedFile(const std::string& path, size_t maxBytes);

// Makes the directory and every missing parent with `mode` (before the umask); an existing
// directory is fine, anything else standing at the path is an error.
Status MkdirAll(const std::string& dir, mode_t mode);

// Writes `content` as the whole file at `path` (mode 0644): through a temporary
// file beside it, flushed to disk and renamed over the path, so a reader finds the old content
// or the new one, never a part. The temporary file is removed on failure.
Status WriteFileAtomic(const std::string& path, std::string_view content);

}  // namespace zorvex::base
