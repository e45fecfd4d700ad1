/*
 * Keeps the end of the eventual-consistency window either in memory or as a file's modification
 * time that several processes can share. FromConfig parses the configuration value, and path_
 * alone chooses the mode: an empty path means in-process. GetEndOfWindow holds mu_ shared and
 * SetEndOfWindow holds it exclusive. In file mode each also takes a flock on "<path>.lock", so
 * both threads and processes see whole updates. ProcessEcContext builds the single instance on
 * first use.
 */
#include "sdk/call/consistency_window.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/format.h"
#include "base/strings.h"
#include "sdk/core/log.h"

namespace zorvex::sdk {

using std::chrono::nanoseconds;

// The mode is the lowercased text before the first comma, so "File, /tmp/ec" gives mode "file" and
// path "/tmp/ec". An empty value, an unknown mode, or "file" without a path all leave the path
// empty, which means in-process mode.
std::shared_ptr<EcContext> EcContext::FromConfig(std::string_view config) {
  constexpr std::string_view kVar = "KYV_LUM_SDK_EC_CONFIG";
  auto ctx = std::make_shared<EcContext>();
  std::string_view value = base::TrimSpace(config);
  if (value.empty()) return ctx;
  size_t comma = value.find(',');
  std::string mode = base::ToLower(value.substr(0, comma));
  // "inprocess" followed by a comma does not return here: it reaches the unknown-mode log, with
  // the same in-process result.
  if (mode == "inprocess" && comma == std::string_view::npos) return ctx;
  if (mode == "file") {
    std::string path = comma == std::string_view::npos
                           ? std::string()
                           : std::string(base::TrimSpace(value.substr(comma + 1)));
    if (path.empty()) {
      Logf("%s: Expected file name after comma for 'File' mode ('file,/path/to/file'), was: '%s'",
           kVar, value);
      return ctx;
    }
    ctx->path_ = path;
    return ctx;
  }
  Logf("%s: Unknown ec mode '%s', assuming 'inprocess'", kVar, value);
  return ctx;
}

namespace {

// An advisory lock on "<path>.lock" for the life of the object.
class FileLock {
 public:
  FileLock(const std::string& path, int op) {
    fd_ = ::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ >= 0) {
      // Only an interruption by a signal repeats the flock call; any other failure ends the loop.
      while (::flock(fd_, op) != 0 && errno == EINTR) {
      }
    }
  }
  ~FileLock() {
    if (fd_ >= 0) {
      ::flock(fd_, LOCK_UN);
      ::close(fd_);
    }
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace

// In file mode a missing file (stat fails) reads as no window. The seconds and nanoseconds of the
// modification time are joined and cast to the system clock's resolution.
std::optional<base::SystemTime> EcContext::GetEndOfWindow() const {
  if (path_.empty()) {
    std::shared_lock lock(mu_);
    return end_;
  }
  std::shared_lock lock(mu_);
  FileLock file_lock(path_, LOCK_SH);
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0) return std::nullopt;
  auto since_epoch = std::chrono::seconds(st.st_mtim.tv_sec) + nanoseconds(st.st_mtim.tv_nsec);
  return base::SystemTime(std::chrono::duration_cast<base::SystemTime::duration>(since_epoch));
}

// An empty end removes the file, and an already missing file counts as done. Otherwise the file is
// created if needed and only its times carry the value; its content is never written.
base::Status EcContext::SetEndOfWindow(std::optional<base::SystemTime> end) {
  std::unique_lock lock(mu_);
  if (path_.empty()) {
    end_ = end;
    return base::OkStatus();
  }
  FileLock file_lock(path_, LOCK_EX);
  if (!file_lock.ok()) {
    return base::Errorf("can not lock %s.lock: %s", path_, std::strerror(errno));
  }
  if (!end) {
    if (::unlink(path_.c_str()) != 0 && errno != ENOENT) {
      return base::Errorf("remove %s: %s", path_, std::strerror(errno));
    }
    return base::OkStatus();
  }
  int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return base::Errorf("open %s: %s", path_, std::strerror(errno));
  auto ns = std::chrono::duration_cast<nanoseconds>(end->time_since_epoch()).count();
  timespec times[2];
  // Both the access and the modification time get the end, split into whole seconds and the
  // nanosecond remainder.
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(ns / 1000000000);
  times[0].tv_nsec = times[1].tv_nsec = static_cast<long>(ns % 1000000000);
  int rc = ::futimens(fd, times);
  // errno is saved first because close may overwrite it before the error text is built.
  int saved = errno;
  ::close(fd);
  if (rc != 0) return base::Errorf("set the time of %s: %s", path_, std::strerror(saved));
  return base::OkStatus();
}

base::ProcessWide<EcContext>& ProcessEcContext() {
  static base::ProcessWide<EcContext> window(
      [] { return EcContext::FromConfig(base::Getenv("KYV_LUM_SDK_EC_CONFIG")); });
  return window;
}

}  // namespace zorvex::sdk
