/*
 * Writes log lines to a file that rotates by size. WriteData holds mu_ while it opens the file,
 * appending to an existing one, and while it appends. When a write would pass max_size, it renames
 * the file to a UTC-stamped backup and starts a new one; fd_ and size_ track the open file. Each
 * open and each rotation requests a clean-up pass, which a lazily started thread runs under
 * cleanup_mu_ only. The pass finds backups by name and parsed stamp, deletes those past the count
 * or age limit and gzips the rest.
 */
#include "agent/common/logger/rotating_writer.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <set>
#include <vector>

#include "base/file.h"
#include "base/format.h"
#include "base/oserror.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "base/write.h"

namespace zorvex::logger {
namespace {

constexpr std::string_view kBackupTimeLayout = "2006-01-02T15-04-05.000";
constexpr std::string_view kCompressSuffix = ".gz";
constexpr mode_t kDirMode = 0744;
constexpr mode_t kFileMode = 0644;

// The extension of the file's base name, with its dot (".log"), or empty.
std::string Extension(std::string_view base) {
  size_t dot = base.rfind('.');
  return dot == std::string_view::npos ? std::string() : std::string(base.substr(dot));
}

// Parses the time of a backup name, "2006-01-02T15-04-05.000" in UTC.
bool ParseBackupTime(std::string_view text, base::SystemTime* out) {
  // Compares the text with the layout character by character. Each layout digit accepts any digit,
  // and every other character must match exactly, so "2024-05-01T13-45-10.250" passes and
  // "2024-05-01 13:45:10.250" fails.
  if (text.size() != kBackupTimeLayout.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    char layout = kBackupTimeLayout[i];
    bool digit = text[i] >= '0' && text[i] <= '9';
    bool layout_digit = layout >= '0' && layout <= '9';
    if (layout_digit != digit || (!layout_digit && layout != text[i])) return false;
  }
  // Fixed positions are read: year 0-3, month 5-6, day 8-9, hour 11-12, minute 14-15, second
  // 17-18, milliseconds 20-22.
  auto num = [&](size_t pos, size_t len) {
    int v = 0;
    for (size_t i = pos; i < pos + len; ++i) v = v * 10 + (text[i] - '0');
    return v;
  };
  std::tm tm{};
  tm.tm_year = num(0, 4) - 1900;
  tm.tm_mon = num(5, 2) - 1;
  tm.tm_mday = num(8, 2);
  tm.tm_hour = num(11, 2);
  tm.tm_min = num(14, 2);
  tm.tm_sec = num(17, 2);
  // A seconds field of 60 is allowed for a leap second. timegm reads the fields as UTC, matching
  // the UTC stamp that BackupName writes.
  if (tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 ||
      tm.tm_sec > 60) {
    return false;
  }
  time_t secs = ::timegm(&tm);
  *out = base::SystemTime(std::chrono::seconds(secs)) + std::chrono::milliseconds(num(20, 3));
  return true;
}

// Writes src compressed to dst with src's permissions and owner, then removes src.
base::Status CompressFile(const std::string& src, const std::string& dst) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return base::PathError("open", src, errno);
  struct stat st {};
  if (::fstat(in, &st) != 0) {
    int err = errno;
    ::close(in);
    return base::PathError("stat", src, err);
  }
  int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 07777);
  if (out < 0) {
    int err = errno;
    ::close(in);
    return base::PathError("open", dst, err);
  }
  (void)::fchown(out, st.st_uid, st.st_gid);
  gzFile gz = ::gzdopen(out, "wb");
  // gzdopen did not take the descriptor, so both descriptors are closed here and the empty
  // destination is removed.
  if (gz == nullptr) {
    ::close(out);
    ::close(in);
    ::unlink(dst.c_str());
    return base::Errorf("gzip %s: cannot start", dst).WithKind(base::ErrorKind::kIo);
  }
  base::Status status;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      status = base::PathError("read", src, errno);
      break;
    }
    if (n == 0) break;
    // gzwrite returns the bytes it accepted. Anything short of n is a failure, reported as EIO
    // when errno is unset.
    if (::gzwrite(gz, buf, static_cast<unsigned>(n)) != n) {
      status = base::PathError("write", dst, errno != 0 ? errno : EIO);
      break;
    }
  }
  ::close(in);
  if (::gzclose(gz) != Z_OK && status.ok()) status = base::PathError("write", dst, EIO);
  // On any failure only the partial .gz is removed and the source is kept; the source is unlinked
  // only after a complete copy.
  if (!status.ok()) {
    ::unlink(dst.c_str());
    return status;
  }
  if (::unlink(src.c_str()) != 0) return base::PathError("remove", src, errno);
  return base::OkStatus();
}

}  // namespace

RotatingWriter::RotatingWriter(RotatingOptions options, std::shared_ptr<base::Clock> clock)
    : options_(std::move(options)), clock_(std::move(clock)) {}

// stopping_ is set under cleanup_mu_ before the notify, so the loop cannot miss it. A running pass
// finishes before join returns, while a pending one is dropped. The file is closed last.
RotatingWriter::~RotatingWriter() {
  {
    std::lock_guard lock(cleanup_mu_);
    stopping_ = true;
  }
  cleanup_cv_.notify_all();
  if (cleanup_thread_.joinable()) cleanup_thread_.join();
  CloseFile();
}

void RotatingWriter::Write(std::string_view line) { (void)WriteData(line); }

base::Status RotatingWriter::WriteData(std::string_view data) {
  std::lock_guard lock(mu_);
  // A single write larger than the whole size limit could never fit, even in a fresh file.
  if (static_cast<int64_t>(data.size()) > options_.max_size) {
    return base::Errorf("write length %d exceeds maximum file size %d", data.size(),
                        options_.max_size)
        .WithKind(base::ErrorKind::kInvalidArgument);
  }
  // A file removed under the writer would swallow every later line: start a new one.
  if (fd_ >= 0 && FileGone()) CloseFile();
  if (fd_ < 0) {
    if (auto s = OpenExistingOrNew(data.size()); !s.ok()) return s;
  }
  // With the default 5 MiB limit (5242880), size_ 5242870 plus a 20-byte line gives 5242890, so
  // the file rotates and the line starts the new file.
  if (size_ + static_cast<int64_t>(data.size()) > options_.max_size) {
    if (auto s = Rotate(); !s.ok()) return s;
  }
  size_t written = 0;
  base::Status status = base::WriteAll(fd_, data, options_.filename, &written);
  // size_ grows by the bytes actually written, even when WriteAll fails partway, keeping later
  // rotation checks accurate.
  size_ += static_cast<int64_t>(written);
  return status;
}

void RotatingWriter::Close() {
  std::lock_guard lock(mu_);
  CloseFile();
}

void RotatingWriter::CloseFile() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  size_ = 0;
}

bool RotatingWriter::FileGone() const {
  struct stat st {};
  return ::fstat(fd_, &st) == 0 && st.st_nlink == 0;
}

std::string RotatingWriter::BackupName() const {
  std::string dir = base::DirName(options_.filename);
  std::string base_name = base::BaseName(options_.filename);
  std::string ext = Extension(base_name);
  std::string prefix = base_name.substr(0, base_name.size() - ext.size());
  std::string stamp = base::FormatTime(clock_->Now(), kBackupTimeLayout, true);
  // For "/var/log/updater.log" this yields "/var/log/updater-<stamp>.log", which CleanupNow
  // recognises by the "updater-" prefix and the ".log" or ".log.gz" ending.
  return base::JoinPath({dir, prefix + "-" + stamp + ext});
}

base::Status RotatingWriter::OpenExistingOrNew(size_t write_len) {
  // Each first open, and each reopen after Close, schedules a clean-up pass.
  RequestCleanup();
  struct stat st {};
  if (::stat(options_.filename.c_str(), &st) != 0) {
    if (errno == ENOENT) return OpenNew();
    return base::PathError("stat", options_.filename, errno);
  }
  // An existing file too full for this write is rotated at once rather than appended to.
  if (st.st_size + static_cast<int64_t>(write_len) > options_.max_size) return Rotate();
  int fd = ::open(options_.filename.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  // A file that cannot be appended to is moved aside as a backup and a new one started.
  if (fd < 0) return OpenNew();
  fd_ = fd;
  size_ = st.st_size;
  return base::OkStatus();
}

base::Status RotatingWriter::OpenNew() {
  const std::string& name = options_.filename;
  if (auto s = base::MkdirAll(base::DirName(name), kDirMode); !s.ok()) return s;
  mode_t mode = kFileMode;
  struct stat st {};
  // An existing file is renamed to a backup. The new file takes that file's permission bits and,
  // best effort, its owner. fchmod sets the mode again because open reduces it by the umask.
  bool replacing = ::stat(name.c_str(), &st) == 0;
  if (replacing) {
    mode = st.st_mode & 07777;
    std::string backup = BackupName();
    if (::rename(name.c_str(), backup.c_str()) != 0) return base::PathError("rename", name, errno);
  }
  int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, mode);
  if (fd < 0) return base::PathError("open", name, errno);
  (void)::fchmod(fd, mode);
  if (replacing) (void)::fchown(fd, st.st_uid, st.st_gid);
  fd_ = fd;
  size_ = 0;
  return base::OkStatus();
}

base::Status RotatingWriter::Rotate() {
  CloseFile();
  if (auto s = OpenNew(); !s.ok()) return s;
  RequestCleanup();
  return base::OkStatus();
}

void RotatingWriter::RequestCleanup() {
  std::lock_guard lock(cleanup_mu_);
  // Requests coalesce: while one is pending, further requests do nothing, and none are accepted
  // after stopping_. The thread starts on the first request.
  if (stopping_ || cleanup_pending_) return;
  cleanup_pending_ = true;
  if (!cleanup_thread_.joinable()) cleanup_thread_ = std::thread([this] { CleanupLoop(); });
  cleanup_cv_.notify_all();
}

void RotatingWriter::CleanupLoop() {
  std::unique_lock lock(cleanup_mu_);
  for (;;) {
    cleanup_cv_.wait(lock, [this] { return stopping_ || cleanup_pending_; });
    if (stopping_) break;
    cleanup_pending_ = false;
    cleanup_running_ = true;
    // CleanupNow runs without cleanup_mu_, so a request arriving meanwhile sets cleanup_pending_
    // and triggers one more pass. cleanup_running_ lets WaitForCleanup wait for the current pass
    // as well.
    lock.unlock();
    CleanupNow();
    lock.lock();
    cleanup_running_ = false;
    cleanup_cv_.notify_all();
  }
  // Both flags are cleared and waiters woken, so WaitForCleanup never blocks on a pass that will
  // not run.
  cleanup_running_ = false;
  cleanup_pending_ = false;
  cleanup_cv_.notify_all();
}

void RotatingWriter::WaitForCleanup() {
  std::unique_lock lock(cleanup_mu_);
  cleanup_cv_.wait(lock, [this] { return !cleanup_pending_ && !cleanup_running_; });
}

void RotatingWriter::CleanupNow() {
  if (options_.max_backups == 0 && options_.max_age.count() == 0 && !options_.compress) return;
  std::string dir = base::DirName(options_.filename);
  std::string base_name = base::BaseName(options_.filename);
  std::string ext = Extension(base_name);
  std::string prefix = base_name.substr(0, base_name.size() - ext.size()) + "-";

  struct Backup {
    std::string name;
    base::SystemTime time;
  };
  std::vector<Backup> backups;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (!base::HasPrefix(name, prefix)) continue;
    std::string_view stamp(name);
    stamp.remove_prefix(prefix.size());
    if (base::HasSuffix(stamp, ext + std::string(kCompressSuffix))) {
      stamp.remove_suffix(ext.size() + kCompressSuffix.size());
    } else if (base::HasSuffix(stamp, ext)) {
      stamp.remove_suffix(ext.size());
    } else {
      continue;
    }
    base::SystemTime t;
    if (!ParseBackupTime(stamp, &t)) continue;
    struct stat st {};
    // lstat keeps only regular files; links and directories with backup-like names are left alone.
    if (::lstat(base::JoinPath({dir, name}).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    backups.push_back({name, t});
  }
  ::closedir(d);
  // Sorted newest first by parsed stamp, so the count limit keeps the most recent backups.
  std::stable_sort(backups.begin(), backups.end(),
                   [](const Backup& a, const Backup& b) { return a.time > b.time; });

  std::vector<Backup> remove;
  std::vector<Backup> keep;
  if (options_.max_backups > 0) {
    // A backup and its compressed form count as one.
    std::set<std::string> preserved;
    for (auto& b : backups) {
      std::string plain = b.name;
      if (base::HasSuffix(plain, kCompressSuffix))
        plain.resize(plain.size() - kCompressSuffix.size());
      preserved.insert(plain);
      // Example with max_backups 3 and stamps t1 > t2 > t3 > t4, where t1 exists both plain and as
      // .gz: the set size goes 1, 1, 2, 3, 4, so only the t4 backup is removed.
      if (static_cast<int>(preserved.size()) > options_.max_backups) {
        remove.push_back(b);
      } else {
        keep.push_back(b);
      }
    }
  } else {
    keep = backups;
  }
  // The age limit applies only to backups the count limit kept. Those stamped before now minus
  // max_age (31 days by default) are removed too.
  if (options_.max_age.count() > 0) {
    base::SystemTime cutoff = clock_->Now() - options_.max_age;
    std::vector<Backup> young;
    for (auto& b : keep) {
      if (b.time < cutoff) {
        remove.push_back(b);
      } else {
        young.push_back(b);
      }
    }
    keep = std::move(young);
  }
  for (const auto& b : remove) ::unlink(base::JoinPath({dir, b.name}).c_str());
  if (!options_.compress) return;
  // Only kept backups are compressed, and each failure is ignored. CompressFile removes the plain
  // file after a full copy.
  for (const auto& b : keep) {
    if (base::HasSuffix(b.name, kCompressSuffix)) continue;
    std::string src = base::JoinPath({dir, b.name});
    (void)CompressFile(src, src + std::string(kCompressSuffix));
  }
}

}  // namespace zorvex::logger
