#include "updater/package_write.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "agent/common/logger/logger.h"
#include "base/file.h"
#include "base/format.h"
#include "base/oserror.h"
#include "base/strings.h"
#include "base/write.h"
#include "sdk/core/http.h"
#include "updater/package_host.h"

namespace zorvex::updater {
namespace {

constexpr size_t kCopyChunk = 256 * 1024;
// Every this many bytes written, the file's write-back to disk is started.
constexpr int64_t kWriteBackChunk = int64_t{8} << 20;
// Feeds written chunks to a digest on a thread of its own, in their order, while the next chunk
// arrives: SHA-512 costs about as much processor time per byte as receiving the byte over TLS,
// so on a machine with a spare core the digest adds almost nothing to the download's time. The
// thread is started by the download's, so it runs at the same low priorities.
class DigestBehind {
 public:
  explicit DigestBehind(Sha512Digest& digest)
      : digest_(digest), worker_([this] { hashInOrder(); }) {}
  ~DigestBehind() { (void)finish(); }
  DigestBehind(const DigestBehind&) = delete;
  DigestBehind& operator=(const DigestBehind&) = delete;

  // A buffer of kCopyChunk bytes to fill: one already hashed, or a new one while fewer than
  // kBuffers exist; waits for the digest otherwise.
  std::vector<char> take() {
    std::unique_lock lock(mu_);
    if (free_.empty() && made_ < kBuffers) {
      made_++;
      return std::vector<char>(kCopyChunk);
    }
    changed_.wait(lock, [this] { return !free_.empty(); });
    std::vector<char> buf = std::move(free_.back());
    free_.pop_back();
    return buf;
  }
  // Queues the first `n` bytes of `buf` for the digest.
  void add(std::vector<char> buf, size_t n) {
    std::lock_guard lock(mu_);
    filled_.push_back({std::move(buf), n});
    changed_.notify_all();
  }
  // Waits until every queued byte is hashed and ends the thread; the digest's first failure.
  base::Status finish() {
    {
      std::lock_guard lock(mu_);
      ended_ = true;
      changed_.notify_all();
    }
    if (worker_.joinable()) worker_.join();
    return status_;
  }

 private:
  static constexpr int kBuffers = 4;
  struct Chunk {
    std::vector<char> buf;
    size_t n = 0;
  };

  void hashInOrder() {
    std::unique_lock lock(mu_);
    while (true) {
      changed_.wait(lock, [this] { return !filled_.empty() || ended_; });
      if (filled_.empty()) return;
      Chunk chunk = std::move(filled_.front());
      filled_.pop_front();
      lock.unlock();
      if (status_.ok()) status_ = digest_.Update(chunk.buf.data(), chunk.n);
      lock.lock();
      free_.push_back(std::move(chunk.buf));
      changed_.notify_all();
    }
  }

  Sha512Digest& digest_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<Chunk> filled_;
  std::vector<std::vector<char>> free_;
  int made_ = 0;
  bool ended_ = false;
  base::Status status_ = base::OkStatus();  // written by the worker only, read after the join
  std::thread worker_;                      // last: started once the rest is in place
};

// Copies the stream into the file (which holds `offset` bytes already), hashing what goes out;
// the byte count must match a known length. Fails with kIo for a local failure, so the caller
// can tell it from a cut transfer. No byte past the announced length, or without one past
// `bound`, is asked for: once the bound is reached a one-byte read tells the end from a body
// that runs on, which fails with kDecode.
base::Status copyToFile(sdk::Body& content, int64_t contentLength, const BodyBound& bound, int fd,
                        const std::string& path, int64_t offset, Sha512Digest& digest,
                        const std::function<bool()>& stopped) {
  DigestBehind hasher(digest);
  const int64_t limit = contentLength >= 0 ? contentLength : bound.bytes;
  int64_t written = 0;
  int64_t queued = 0;  // bytes handed to write-back so far
  while (true) {
    if (stopped && stopped()) return base::Error("download stopped: the updater is stopping");
    std::vector<char> buf = hasher.take();
    size_t want = buf.size();
    if (limit >= 0) {
      want = static_cast<size_t>(
          std::min<int64_t>(static_cast<int64_t>(want), std::max<int64_t>(limit - written, 1)));
    }
    base::Result<size_t> got = content.Read(buf.data(), want);
    if (!got.ok()) return got.error();
    if (*got == 0) break;
    if (limit >= 0 && written + static_cast<int64_t>(*got) > limit) {
      std::string what = contentLength >= 0 ? "its announced length" : bound.what;
      return base::Errorf("the body ran past %s (%d bytes)", what, limit)
          .WithKind(base::ErrorKind::kDecode);
    }
    if (base::Status st = base::WriteAll(fd, std::string_view(buf.data(), *got), path); !st.ok()) {
      return base::Error(st.error().message(), base::ErrorKind::kIo);
    }
    hasher.add(std::move(buf), *got);
    written += static_cast<int64_t>(*got);
    if (written - queued >= kWriteBackChunk) {
      // The disk writes what arrived while the rest is on its way, instead of all of it when
      // the kernel gets to it; this keeps the host's dirty pages from piling up behind a
      // download. Only a hint: nothing waits for the disk here (see writePackageFile).
      (void)::sync_file_range(fd, offset + queued, written - queued, SYNC_FILE_RANGE_WRITE);
      queued = written;
    }
  }
  if (contentLength >= 0 && written != contentLength) {
    return base::Errorf("the body ended early: received %d of %d bytes", written, contentLength);
  }
  if (base::Status st = hasher.finish(); !st.ok()) return st;
  return base::OkStatus();
}

}  // namespace

void runAtLowestPriority(const std::function<void()>& work) {
  std::thread worker([&work] {
    // Both apply to this thread only; it ends with the work, so nothing has to be restored.
    pid_t tid = static_cast<pid_t>(::syscall(SYS_gettid));
    constexpr int kBestEffortLowest = (2 << 13) | 7;
    if (::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), 19) != 0) {
      logger::Debugf("Could not lower the download's CPU priority: %s", base::ErrnoText(errno));
    }
    if (::syscall(SYS_ioprio_set, 1 /* IOPRIO_WHO_PROCESS */, tid, kBestEffortLowest) != 0) {
      logger::Debugf("Could not lower the download's I/O priority: %s", base::ErrnoText(errno));
    }
    work();
  });
  worker.join();
}

namespace {

// Creates the directories of the final name and of the partial file.
base::Status makePackageDirs(const PackageWrite& w) {
  for (const std::string& dir : {base::DirName(w.localPath), base::DirName(w.partialPath)}) {
    if (base::Status made = base::MkdirAll(dir, 0755); !made.ok()) {
      logger::Printf("Error trying to create %s. Error %v\n", dir, made.error());
      return made;
    }
  }
  return base::OkStatus();
}

// Readies the partial file's name for a fresh write: the object's ETag saved beside it, and
// nothing left at its name. Whether what arrives may be kept for a later resume.
bool preparePartial(const PackageWrite& w) {
  if (w.offset > 0) return true;
  bool keepable = w.etag.has_value();
  ::unlink(w.etagPath.c_str());
  if (w.etag) {
    if (base::Status saved = base::WriteFileAtomic(w.etagPath, *w.etag); !saved.ok()) {
      logger::Printf("Could not keep the object's ETag for a later resume: %v", saved.error());
      keepable = false;
    }
  }
  // Whatever stands at the partial file's name (a link planted there, a file of an earlier
  // run) is removed, not written through; the new file is created exclusively, so a name
  // taken again meanwhile fails the write instead of being followed.
  ::unlink(w.partialPath.c_str());
  return keepable;
}

// Opens the partial file: created afresh, or the earlier run's continued. A resumed write reads
// the part from the earlier run through the same descriptor it appends with, so the bytes
// hashed are those of the file written.
base::Result<base::OwnedFile> openPartial(const PackageWrite& w) {
  const bool resumed = w.offset > 0;
  int flags = resumed ? O_RDWR | O_APPEND : O_WRONLY | O_CREAT | O_EXCL;
  base::Result<base::OwnedFile> opened = base::OpenOwnedFile(w.partialPath, flags, 0666);
  if (!opened.ok()) {
    const base::Error& err = opened.error();
    logger::Printf("Failed to create %s. Error %v\n", w.localPath, err);
    if (resumed && !err.Is(base::ErrorKind::kNotFound)) removeUnusable(w.partialPath, err);
    ::unlink(w.etagPath.c_str());
  }
  return opened;
}

// Hashes the part an earlier run wrote (once, from disk; it must still be all there), then
// copies the body after it.
base::Status fillPartial(sdk::Body& content, const PackageWrite& w, const base::OwnedFile& file,
                         Sha512Digest& digest) {
  if (w.offset > 0) {
    if (file.st.st_size != w.offset) {
      return base::Errorf("the partial file %s changed size", w.partialPath)
          .WithKind(base::ErrorKind::kIo);
    }
    base::Status hashed = digest.UpdateFromFile(file.fd.get(), w.partialPath);
    if (!hashed.ok()) return base::Error(hashed.error().message(), base::ErrorKind::kIo);
  }
  return copyToFile(content, w.contentLength, w.bound, file.fd.get(), w.partialPath, w.offset,
                    digest, w.stopped);
}

// Closes the whole partial file and gives it its final name: only the file written, not what
// another hand put at the partial file's name meanwhile.
base::Status publishPartial(const PackageWrite& w, base::UniqueFd& fd, const base::FileId& id) {
  struct stat now {};
  if (::lstat(w.partialPath.c_str(), &now) != 0 || base::FileIdOf(now) != id) {
    return base::Errorf("the partial file %s was replaced while it was written", w.partialPath)
        .WithKind(base::ErrorKind::kIo);
  }
  if (::close(fd.release()) != 0) {
    return base::PathError("close", w.partialPath, errno).WithKind(base::ErrorKind::kIo);
  }
  if (::rename(w.partialPath.c_str(), w.localPath.c_str()) != 0) {
    return base::PathError("rename", w.localPath, errno).WithKind(base::ErrorKind::kIo);
  }
  return base::OkStatus();
}

// After a failed write: a cut transfer keeps what arrived, durably, for the next run to
// continue; a local failure, a body that broke its bound, or a write that cannot be resumed
// removes the partial file and its ETag.
void settleFailedWrite(const PackageWrite& w, const base::UniqueFd& fd, bool keepable,
                       const base::Error& err) {
  logger::Printf("Error copying response to file %s. Error %v", w.localPath, err);
  struct stat st {};
  bool hasBytes = fd.valid() ? ::fstat(fd.get(), &st) == 0 && st.st_size > 0
                             : ::lstat(w.partialPath.c_str(), &st) == 0 && st.st_size > 0;
  if (keepable && hasBytes && !err.Is(base::ErrorKind::kIo) && !err.Is(base::ErrorKind::kDecode)) {
    if (fd.valid()) ::fdatasync(fd.get());
    logger::Printf("Keeping %d bytes of %s to continue on the next run",
                   static_cast<int64_t>(st.st_size), w.localPath);
    return;
  }
  ::unlink(w.partialPath.c_str());
  ::unlink(w.etagPath.c_str());
}

}  // namespace

base::Result<std::string> writePackageFile(sdk::Body& content, const PackageWrite& w) {
  if (base::Status made = makePackageDirs(w); !made.ok()) return made.error();
  const bool keepable = preparePartial(w);
  base::Result<base::OwnedFile> opened = openPartial(w);
  if (!opened.ok()) return opened.error();
  const base::FileId id = opened->id();
  Sha512Digest digest;
  base::Status written = fillPartial(content, w, *opened, digest);
  if (written.ok()) written = publishPartial(w, opened->fd, id);
  if (!written.ok()) {
    settleFailedWrite(w, opened->fd, keepable, written.error());
    return written.error();
  }
  ::unlink(w.etagPath.c_str());
  // A whole package is not flushed to disk before it is used (that wait cost a fifth of a
  // 256 MiB upgrade): the installer reads it from the page cache, and a file that a power loss
  // left short or damaged is found on disk by the next run, hashed, and fetched again at once.
  if (w.writtenId != nullptr) *w.writtenId = id;
  return digest.Hex();
}

}  // namespace zorvex::updater
