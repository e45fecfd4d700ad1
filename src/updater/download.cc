#include "updater/download.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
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
#include "sdk/records/service_error.h"
#include "updater/agent.h"
#include "updater/package_host.h"

namespace zorvex::updater {
namespace {

constexpr size_t kCopyChunk = 256 * 1024;
// Every this many bytes written, the file's write-back to disk is started.
constexpr int64_t kWriteBackChunk = int64_t{8} << 20;
// An ETag longer than this (or with control bytes) is not kept: nothing can be resumed then.
constexpr size_t kMaxEtagBytes = 256;
constexpr int64_t kMinRoomMargin = int64_t{64} << 20;

bool usableEtag(const std::string& etag) {
  if (etag.empty() || etag.size() > kMaxEtagBytes) return false;
  for (unsigned char c : etag) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

// Parses a whole decimal number; false for anything else.
bool parseCount(std::string_view text, int64_t* out) {
  if (text.empty() || text.size() > 18) return false;
  int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *out = v;
  return true;
}

// Removes a file of the cache that cannot be used; when even that fails, says so: the file is
// not used either way.
void removeUnusable(const std::string& path, const base::Error& why) {
  logger::Printf("Removing %s: %v", path, why);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    logger::Printf("%v; it is not used", base::PathError("remove", path, errno));
  }
}

// A digest text as this program writes it: lower-case hexadecimal, at most 128 digits.
bool isDigestText(std::string_view text) {
  if (text.empty() || text.size() > 128) return false;
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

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

base::Result<std::pair<std::string, std::string>> namespaceAndBucket(const std::string& repoUrl) {
  base::Result<sdk::URL> url = sdk::URL::Parse(repoUrl);
  if (!url.ok()) return url.error();
  std::string_view path = url->path;
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::vector<std::string> parts = base::Split(path, "/");
  if (parts.size() < 4) {
    std::fputs("Invalid URL format\n", stdout);
    std::fflush(stdout);
    return base::Error("Can't find the namespace and bucket info from repo URL");
  }
  return std::make_pair(parts[1], parts[3]);
}

std::string offerKey(const std::string& objectName, const std::string& offeredSha512) {
  Sha512Digest key;
  std::string material = objectName + '\0' + offeredSha512;
  (void)key.Update(material.data(), material.size());
  return key.Hex().value_or("0").substr(0, 32);
}

std::optional<MismatchHold> mismatchHold(const std::string& cacheDir, const std::string& key,
                                         base::SystemTime now) {
  const std::string path = base::JoinPath({cacheDir, kMismatchStateName});
  base::Result<std::string> state = base::ReadOwnedFile(path, kMaxMismatchRecordBytes);
  if (!state.ok()) {
    if (!state.error().Is(base::ErrorKind::kNotFound)) removeUnusable(path, state.error());
    return std::nullopt;
  }
  std::vector<std::string> lines = base::Split(base::TrimSpace(*state), "\n");
  int64_t seconds = 0;
  if (lines.size() != 3 || !parseCount(lines[1], &seconds) || !isDigestText(lines[2])) {
    removeUnusable(path, base::Error("not a record of a digest mismatch"));
    return std::nullopt;
  }
  base::SystemTime at{std::chrono::seconds(seconds)};
  if (at > now || now - at >= kMismatchPause) {
    // The hold has ended, for this offer and any other.
    ::unlink(path.c_str());
    return std::nullopt;
  }
  if (lines[0] != key) return std::nullopt;
  // Whole seconds, as the time is kept: the wait reads "23h0m0s" in the report, not a fraction.
  auto wait = std::chrono::ceil<std::chrono::seconds>(kMismatchPause - (now - at));
  return MismatchHold{std::chrono::duration_cast<base::Duration>(wait), lines[2]};
}

void recordMismatch(const std::string& cacheDir, const std::string& key, base::SystemTime now,
                    const std::string& computed) {
  int64_t seconds =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  std::string path = base::JoinPath({cacheDir, kMismatchStateName});
  if (base::Status st =
          base::WriteFileAtomic(path, base::Sprintf("%s\n%d\n%s\n", key, seconds, computed));
      !st.ok()) {
    logger::Printf("Could not keep the time of the digest mismatch: %v", st.error());
  }
}

void clearMismatch(const std::string& cacheDir) {
  ::unlink(base::JoinPath({cacheDir, kMismatchStateName}).c_str());
}

PartialFile partialFileFor(const std::string& poolDir, const std::string& objectName,
                           const std::string& offeredSha512) {
  // The names hold a digest of the package name and the offered digest: bounded in length and
  // free of anything the network sent.
  std::string id = offerKey(objectName, offeredSha512);
  PartialFile p;
  p.dataName = std::string(kPartialPrefix) + id + std::string(kPartialSuffix);
  p.etagName = std::string(kPartialPrefix) + id + std::string(kEtagSuffix);
  p.data = base::JoinPath({poolDir, p.dataName});
  p.etag = base::JoinPath({poolDir, p.etagName});
  return p;
}

void dropPartial(const PartialFile& partial) {
  ::unlink(partial.data.c_str());
  ::unlink(partial.etag.c_str());
}

std::optional<ResumePoint> resumePointOf(const PartialFile& partial,
                                         std::optional<int64_t> offeredSize, base::SystemTime now) {
  base::Result<base::OwnedFile> data = base::OpenOwnedFile(partial.data, O_RDONLY);
  if (!data.ok()) {
    if (data.error().Is(base::ErrorKind::kNotFound)) {
      ::unlink(partial.etag.c_str());
    } else {
      removeUnusable(partial.data, data.error());
      ::unlink(partial.etag.c_str());
    }
    return std::nullopt;
  }
  const struct stat& st = data->st;
  base::Result<std::string> etag = base::ReadOwnedFile(partial.etag, kMaxEtagFileBytes);
  auto written = std::chrono::system_clock::from_time_t(st.st_mtime);
  bool fresh = now - written <= kPartialMaxAge;
  if (st.st_size <= 0 || !etag.ok() || !usableEtag(*etag) || !fresh ||
      (offeredSize && st.st_size >= *offeredSize)) {
    logger::Printf("Removing the partial download %s: it cannot be continued", partial.data);
    if (!etag.ok() && !etag.error().Is(base::ErrorKind::kNotFound)) {
      logger::Printf("Its ETag cannot be used: %v", etag.error());
    }
    dropPartial(partial);
    return std::nullopt;
  }
  return ResumePoint{static_cast<int64_t>(st.st_size), *etag};
}

bool continuesAt(std::string_view contentRange, int64_t offset) {
  // "bytes K-E/T": the rest of the object from K, up to its last byte.
  if (!base::HasPrefix(contentRange, "bytes ")) return false;
  contentRange.remove_prefix(6);
  size_t dash = contentRange.find('-');
  size_t slash = contentRange.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) {
    return false;
  }
  int64_t first = 0, last = 0, total = 0;
  return parseCount(contentRange.substr(0, dash), &first) &&
         parseCount(contentRange.substr(dash + 1, slash - dash - 1), &last) &&
         parseCount(contentRange.substr(slash + 1), &total) && first == offset && last >= first &&
         last + 1 == total;
}

base::Result<uint64_t> statvfsFreeSpace(const std::string& dir) {
  // A cache directory the download has yet to create lies on the file system of its nearest
  // existing parent.
  std::string at = dir;
  struct statvfs vfs {};
  while (::statvfs(at.c_str(), &vfs) != 0) {
    int err = errno;
    std::string parent = base::DirName(at);
    if (err != ENOENT || parent == at) return base::PathError("statvfs", dir, err);
    at = std::move(parent);
  }
  return static_cast<uint64_t>(vfs.f_bavail) * static_cast<uint64_t>(vfs.f_frsize);
}

namespace {

base::Result<uint64_t> freeSpaceOf(const FreeSpaceFn& freeSpace, const std::string& dir) {
  return freeSpace ? freeSpace(dir) : statvfsFreeSpace(dir);
}

}  // namespace

base::Status checkRoom(const FreeSpaceFn& freeSpace, const std::string& dir,
                       const std::string& package, int64_t rest) {
  if (rest < 0) return base::OkStatus();
  base::Result<uint64_t> avail = freeSpaceOf(freeSpace, dir);
  if (!avail.ok()) {
    logger::Printf("Cannot tell the free space for %s: %v", package, avail.error());
    return base::OkStatus();
  }
  int64_t margin = std::max(kMinRoomMargin, rest / 20);
  auto needed = static_cast<uint64_t>(rest) + static_cast<uint64_t>(margin);
  if (*avail >= needed) return base::OkStatus();
  return base::Error(
      base::Sprintf("%s%s for %s: %d bytes free, %d needed (%d of the package "
                    "and a margin of %d)",
                    kNoRoomText, dir, base::CutText(package), static_cast<int64_t>(*avail),
                    static_cast<int64_t>(needed), rest, margin),
      base::ErrorKind::kIo);
}

base::Result<BodyBound> roomForAnswer(const FreeSpaceFn& freeSpace, const std::string& dir,
                                      const std::string& package, int64_t offeredRest,
                                      int64_t announced) {
  if (offeredRest >= 0 || announced >= 0) {
    base::Status room = checkRoom(freeSpace, dir, package, std::max(offeredRest, announced));
    if (!room.ok() && announced >= 0 && offeredRest > announced) {
      // An offered size larger than the object does not block the package for good: the
      // answer's length is what the body may bring.
      logger::Printf(
          "The offered size of %s (%d bytes) does not fit in %s: checking the "
          "announced length of %d bytes instead",
          base::CutText(package), offeredRest, dir, announced);
      room = checkRoom(freeSpace, dir, package, announced);
    }
    if (!room.ok()) return room.error();
    if (announced >= 0) return BodyBound{announced, "its announced length"};
    return BodyBound{offeredRest, "the offered size"};
  }
  // Neither size is known: the body may fill what the free space holds beside the margin.
  base::Result<uint64_t> avail = freeSpaceOf(freeSpace, dir);
  if (!avail.ok()) {
    logger::Printf("Cannot tell the free space for %s: %v", package, avail.error());
    return BodyBound{};
  }
  const auto free = static_cast<int64_t>(std::min<uint64_t>(*avail, uint64_t{1} << 62));
  const int64_t most = std::min(free - kMinRoomMargin, free / 21 * 20);
  if (most <= 0) {
    return base::Error(
        base::Sprintf("%s%s for %s: %d bytes free, and a package of unknown size "
                      "needs more than the margin of %d",
                      kNoRoomText, dir, base::CutText(package), free, kMinRoomMargin),
        base::ErrorKind::kIo);
  }
  return BodyBound{most, "the free space checked in " + dir};
}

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

base::Result<std::string> writePackageFile(sdk::Body& content, const PackageWrite& w) {
  const std::string& localPath = w.localPath;
  for (const std::string& dir : {base::DirName(localPath), base::DirName(w.partialPath)}) {
    if (base::Status made = base::MkdirAll(dir, 0755); !made.ok()) {
      logger::Printf("Error trying to create %s. Error %v\n", dir, made.error());
      return made.error();
    }
  }
  const bool resumed = w.offset > 0;
  bool keepable = resumed || w.etag.has_value();
  if (!resumed) {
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
  }
  // A resumed write reads the part from the earlier run through the same descriptor it appends
  // with, so the bytes hashed are those of the file written.
  int flags = resumed ? O_RDWR | O_APPEND : O_WRONLY | O_CREAT | O_EXCL;
  base::Result<base::OwnedFile> opened = base::OpenOwnedFile(w.partialPath, flags, 0666);
  if (!opened.ok()) {
    base::Error err = opened.error();
    logger::Printf("Failed to create %s. Error %v\n", localPath, err);
    if (resumed && !err.Is(base::ErrorKind::kNotFound)) removeUnusable(w.partialPath, err);
    ::unlink(w.etagPath.c_str());
    return err;
  }
  base::UniqueFd fd = std::move(opened->fd);
  const base::FileId id = opened->id();
  Sha512Digest digest;
  base::Status copied = base::OkStatus();
  if (resumed) {
    // The part from the earlier run is hashed once, from disk, and must still be all there.
    if (opened->st.st_size != w.offset) {
      copied = base::Errorf("the partial file %s changed size", w.partialPath)
                   .WithKind(base::ErrorKind::kIo);
    } else {
      copied = digest.UpdateFromFile(fd.get(), w.partialPath);
      if (!copied.ok()) copied = base::Error(copied.error().message(), base::ErrorKind::kIo);
    }
  }
  if (copied.ok()) {
    copied = copyToFile(content, w.contentLength, w.bound, fd.get(), w.partialPath, w.offset,
                        digest, w.stopped);
  }
  if (copied.ok()) {
    // Only the file written goes under the final name, not what another hand put at the
    // partial file's name meanwhile.
    struct stat now {};
    if (::lstat(w.partialPath.c_str(), &now) != 0 || base::FileIdOf(now) != id) {
      copied = base::Errorf("the partial file %s was replaced while it was written", w.partialPath)
                   .WithKind(base::ErrorKind::kIo);
    }
  }
  if (copied.ok() && ::close(fd.release()) != 0) {
    copied = base::PathError("close", w.partialPath, errno).WithKind(base::ErrorKind::kIo);
  }
  if (copied.ok() && ::rename(w.partialPath.c_str(), localPath.c_str()) != 0) {
    copied = base::PathError("rename", localPath, errno).WithKind(base::ErrorKind::kIo);
  }
  if (!copied.ok()) {
    logger::Printf("Error copying response to file %s. Error %v", localPath, copied.error());
    struct stat st {};
    bool hasBytes = fd.valid() ? ::fstat(fd.get(), &st) == 0 && st.st_size > 0
                               : ::lstat(w.partialPath.c_str(), &st) == 0 && st.st_size > 0;
    if (keepable && hasBytes && !copied.error().Is(base::ErrorKind::kIo) &&
        !copied.error().Is(base::ErrorKind::kDecode)) {
      // A cut transfer: what arrived is kept, durably, for the next run to continue.
      if (fd.valid()) ::fdatasync(fd.get());
      logger::Printf("Keeping %d bytes of %s to continue on the next run",
                     static_cast<int64_t>(st.st_size), localPath);
    } else {
      ::unlink(w.partialPath.c_str());
      ::unlink(w.etagPath.c_str());
    }
    return copied.error();
  }
  ::unlink(w.etagPath.c_str());
  // A whole package is not flushed to disk before it is used (that wait cost a fifth of a
  // 256 MiB upgrade): the installer reads it from the page cache, and a file that a power loss
  // left short or damaged is found on disk by the next run, hashed, and fetched again at once.
  if (w.writtenId != nullptr) *w.writtenId = id;
  return digest.Hex();
}

}  // namespace zorvex::updater

namespace zorvex::updater {
namespace {

// Logs a failed object read with the download's lines.
void logReadFailure(const base::Error& error, const std::string& ns, const std::string& bucket,
                    const std::string& objectName) {
  // The answer, when one came: a service error, or a 2xx answer whose headers did not decode.
  std::shared_ptr<sdk::Response> answer = sdk::ResponseOf(error);
  std::string requestId;
  if (const sdk::ServiceError* serviceError = sdk::IsServiceError(error)) {
    requestId = serviceError->GetWmkRequestID();
  } else if (answer != nullptr) {
    requestId = answer->header.Get("wmk-request-id");
  }
  if (answer != nullptr && (answer->status_code < 200 || answer->status_code > 299)) {
    logger::Printf("Response Code: %d, wmk-request-id: %v", answer->status_code,
                   base::CutText(requestId));
  }
  logger::Printf(
      "failed to download file from object storage, namespace %v, bucket %v, objectName %v, "
      "err: [%v]",
      base::CutText(ns), base::CutText(bucket), base::CutText(objectName), error);
  if (answer != nullptr) {
    logger::Printf("Status code: %v, wmk-request-id: %v", answer->status_code,
                   base::CutText(requestId));
  }
}

int statusOf(const base::Error& error) {
  std::shared_ptr<sdk::Response> answer = sdk::ResponseOf(error);
  return answer == nullptr ? 0 : answer->status_code;
}

}  // namespace

base::Result<DownloadedPackage> agent::downloadFile(const std::optional<std::string>& repoUrl,
                                                    const std::string& objectName,
                                                    const std::optional<std::string>& localPath,
                                                    const PackageOffer& offer) {
  if (!repoUrl) return base::Error("repoUrl isn't supplied");
  if (!localPath) return base::Error("local file path to download isn't supplied");
  auto client = makers_.objectStorage(getMetadataClient());
  if (!client.ok()) {
    return base::Errorf("Failed to initialize object storage client, err: [%v]", client.error());
  }
  objectstorageClient.Set(*client);
  logger::Debugf("Download package from %s\n", objectName);
  auto where = namespaceAndBucket(*repoUrl);
  if (!where.ok()) return where.error();
  const auto& [ns, bucket] = *where;

  // The cache directory, and the pool directory where a cut transfer's partial file waits.
  // A package without a pool directory is fetched whole each time.
  std::string cacheDir = base::DirName(*localPath);
  if (base::HasSuffix(*localPath, objectName) && localPath->size() > objectName.size()) {
    cacheDir = localPath->substr(0, localPath->size() - objectName.size());
    while (cacheDir.size() > 1 && cacheDir.back() == '/') cacheDir.pop_back();
  }
  const size_t slash = objectName.find('/');
  const std::string pool = objectName.substr(0, slash);
  const bool resumable = slash != std::string::npos;
  PartialFile partial = partialFileFor(base::JoinPath({cacheDir, pool}), objectName, offer.sha512);
  std::optional<ResumePoint> resume;
  if (resumable) {
    resume = resumePointOf(partial, offer.size, wallClock->Now());
  } else {
    partial = partialFileFor(base::DirName(*localPath), objectName, offer.sha512);
    dropPartial(partial);
  }
  sdk::objectstorage::GetObjectRequest request;
  request.NamespaceName = ns;
  request.BucketName = bucket;
  request.ObjectName = objectName;
  std::optional<sdk::objectstorage::GetObjectResponse> response;
  // At most two reads: one that continues the partial file, and one from the start when the
  // object changed or the answer does not continue it.
  while (!response) {
    if (resume) {
      request.Range = base::Sprintf("bytes=%d-", resume->offset);
      request.IfMatch = resume->etag;
    } else {
      request.Range.reset();
      request.IfMatch.reset();
    }
    base::Result<sdk::objectstorage::GetObjectResponse> got =
        (*client)->GetObject(stopContext, request);
    if (!got.ok()) {
      int status = statusOf(got.error());
      if (resume && (status == 412 || status == 416)) {
        logger::Printf("The object %s changed since its partial download (%d): starting over",
                       base::CutText(objectName), status);
        dropPartial(partial);
        resume.reset();
        continue;
      }
      logReadFailure(got.error(), ns, bucket, objectName);
      return got.error();
    }
    if (resume) {
      int status = got->RawResponse ? got->RawResponse->status_code : 0;
      if (status == 200) {
        logger::Printf("The object %s came whole instead of its rest: starting over",
                       base::CutText(objectName));
        resume.reset();
      } else if (status != 206 || !continuesAt(got->ContentRange.value_or(""), resume->offset)) {
        logger::Printf("The answer for %s does not continue its partial download: starting over",
                       base::CutText(objectName));
        if (got->Content) (void)got->Content->Close();
        dropPartial(partial);
        resume.reset();
        continue;
      }
    }
    response = std::move(got).value();
  }
  std::shared_ptr<sdk::Body> content = response->Content;
  if (!content) return base::Error("the object's content is missing from the answer");
  struct CloseOnExit {
    sdk::Body& body;
    ~CloseOnExit() { (void)body.Close(); }
  } closeOnExit{*content};

  const int64_t length = response->ContentLength.value_or(-1);
  if (resumable) {
    host->cleanupPoolDir(pool, {partial.dataName, partial.etagName});
  } else {
    host->cleanupPoolDir(pool);
  }
  // The room is checked once the clean-up has freed the pool's older packages: on a nearly
  // full disk the previous package is what makes room for the next.
  const int64_t offset = resume ? resume->offset : 0;
  const int64_t offeredRest = offer.size && *offer.size > offset ? *offer.size - offset : -1;
  base::Result<BodyBound> bound =
      roomForAnswer(freeSpace, cacheDir, objectName, offeredRest, length);
  if (!bound.ok()) return bound.error();

  PackageWrite write;
  write.localPath = *localPath;
  write.partialPath = partial.data;
  write.etagPath = partial.etag;
  if (resume) {
    write.offset = resume->offset;
  } else if (resumable && response->ETag && usableEtag(*response->ETag)) {
    write.etag = response->ETag;
  }
  write.contentLength = length;
  write.bound = *bound;
  write.stopped = [this] { return stopping->IsRaised(); };
  base::FileId written;
  write.writtenId = &written;
  base::Result<std::string> digest = base::Error("the download did not run");
  runAtLowestPriority([&] { digest = writePackageFile(*content, write); });
  if (!digest.ok()) return digest.error();
  return DownloadedPackage{*digest, resume.has_value(), written};
}

}  // namespace zorvex::updater
