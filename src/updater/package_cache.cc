/*
 * Keeps the package cache's small on-disk records and the checks made before a download writes. A
 * digest mismatch is kept as a single three-line record in the cache directory, keyed by offerKey,
 * and mismatchHold reads, expires or removes it. partialFileFor names an offer's partial file and
 * ETag side file; resumePointOf either returns where a cut download may continue or removes both
 * files, and continuesAt checks that a 206 answer starts exactly there. checkRoom and
 * roomForAnswer compare the bytes still to come with the free space from statvfsFreeSpace, or from
 * a given FreeSpaceFn.
 */
#include "updater/package_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "agent/common/logger/logger.h"
#include "base/file.h"
#include "base/oserror.h"
#include "base/strings.h"
#include "base/write.h"
#include "updater/package_host.h"

namespace zorvex::updater {
namespace {

// An ETag longer than this (or with control bytes) is not kept: nothing can be resumed then.
constexpr size_t kMaxEtagBytes = 256;
// The least free space left beside a package, 64 MiB; checkRoom uses the larger of this and 5% of
// the rest.
constexpr int64_t kMinRoomMargin = int64_t{64} << 20;

// Parses a whole decimal number; false for anything else.
bool parseCount(std::string_view text, int64_t* out) {
  // At most 18 digits, so v * 10 + digit never exceeds the int64 range; signs, spaces and empty
  // text are rejected.
  if (text.empty() || text.size() > 18) return false;
  int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *out = v;
  return true;
}

// A digest text as this program writes it: lower-case hexadecimal, at most 128 digits.
bool isDigestText(std::string_view text) {
  // 128 hexadecimal digits are the length of a SHA-512 digest.
  if (text.empty() || text.size() > 128) return false;
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

bool usableEtag(const std::string& etag) {
  if (etag.empty() || etag.size() > kMaxEtagBytes) return false;
  for (unsigned char c : etag) {
    // Bytes below 0x20 and DEL are rejected; bytes from 0x80 up pass, since c is unsigned.
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

void removeUnusable(const std::string& path, const base::Error& why) {
  logger::Printf("Removing %s: %v", path, why);
  // A file that is already gone is not reported.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    logger::Printf("%v; it is not used", base::PathError("remove", path, errno));
  }
}

std::string offerKey(const std::string& objectName, const std::string& offeredSha512) {
  Sha512Digest key;
  // The NUL between the two parts keeps "ab" with digest "c" apart from "a" with digest "bc".
  std::string material = objectName + '\0' + offeredSha512;
  (void)key.Update(material.data(), material.size());
  // The first 32 hexadecimal digits give a key of fixed length.
  return key.Hex().value_or("0").substr(0, 32);
}

std::optional<MismatchHold> mismatchHold(const std::string& cacheDir, const std::string& key,
                                         base::SystemTime now) {
  const std::string path = base::JoinPath({cacheDir, kMismatchStateName});
  base::Result<std::string> state = base::ReadOwnedFile(path, kMaxMismatchRecordBytes);
  if (!state.ok()) {
    // A missing record means no hold; any other read failure removes the record, which again means
    // no hold.
    if (!state.error().Is(base::ErrorKind::kNotFound)) removeUnusable(path, state.error());
    return std::nullopt;
  }
  // Trimming drops the final line end that recordMismatch writes, so a good record splits into
  // exactly three lines: key, seconds, computed digest.
  std::vector<std::string> lines = base::Split(base::TrimSpace(*state), "\n");
  int64_t seconds = 0;
  if (lines.size() != 3 || !parseCount(lines[1], &seconds) || !isDigestText(lines[2])) {
    removeUnusable(path, base::Error("not a record of a digest mismatch"));
    return std::nullopt;
  }
  base::SystemTime at{std::chrono::seconds(seconds)};
  // Only one record exists, so ending it ends the hold for every offer.
  if (at > now || now - at >= kMismatchPause) {
    // The hold has ended, for this offer and any other.
    ::unlink(path.c_str());
    return std::nullopt;
  }
  // A record for another offer is kept: that offer stays held while this one may be downloaded.
  if (lines[0] != key) return std::nullopt;
  // Whole seconds, as the time is kept: the wait reads "23h0m0s" in the report, not a fraction.
  auto wait = std::chrono::ceil<std::chrono::seconds>(kMismatchPause - (now - at));
  return MismatchHold{std::chrono::duration_cast<base::Duration>(wait), lines[2]};
}

void recordMismatch(const std::string& cacheDir, const std::string& key, base::SystemTime now,
                    const std::string& computed) {
  // The wall-clock time in whole seconds since the epoch becomes the record's second line.
  int64_t seconds =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  std::string path = base::JoinPath({cacheDir, kMismatchStateName});
  if (base::Status st =
          base::WriteFileAtomic(path, base::Sprintf("%s\n%d\n%s\n", key, seconds, computed));
      !st.ok()) {
    // A record that cannot be written is only logged: the offer is then not held.
    logger::Printf("Could not keep the time of the digest mismatch: %v", st.error());
  }
}

// The unlink result is ignored: a missing record already means no hold.
void clearMismatch(const std::string& cacheDir) {
  ::unlink(base::JoinPath({cacheDir, kMismatchStateName}).c_str());
}

PartialFile partialFileFor(const std::string& poolDir, const std::string& objectName,
                           const std::string& offeredSha512) {
  // The names hold a digest of the package name and the offered digest: bounded in length and
  // free of anything the network sent.
  std::string id = offerKey(objectName, offeredSha512);
  PartialFile p;
  // For example ".download-" plus the 32-digit key plus ".partial"; the side file differs only in
  // its suffix.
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
  // Without a data file a leftover side file is removed; an open failure other than not-found also
  // removes the data file through removeUnusable.
  if (!data.ok()) {
    if (data.error().Is(base::ErrorKind::kNotFound)) {
      ::unlink(partial.etag.c_str());
    } else {
      removeUnusable(partial.data, data.error());
      ::unlink(partial.etag.c_str());
    }
    return std::nullopt;
  }
  // The size and time come from the opened file itself, not from a second lookup by path.
  const struct stat& st = data->st;
  base::Result<std::string> etag = base::ReadOwnedFile(partial.etag, kMaxEtagFileBytes);
  auto written = std::chrono::system_clock::from_time_t(st.st_mtime);
  // A modification time after now gives a negative difference and counts as fresh.
  bool fresh = now - written <= kPartialMaxAge;
  // A partial file as large as the offered size or larger has nothing left to continue, so it is
  // dropped like one that is empty, stale or without a usable ETag.
  if (st.st_size <= 0 || !etag.ok() || !usableEtag(*etag) || !fresh ||
      (offeredSize && st.st_size >= *offeredSize)) {
    logger::Printf("Removing the partial download %s: it cannot be continued", partial.data);
    // A missing side file is covered by the message above; only other read errors are logged.
    if (!etag.ok() && !etag.error().Is(base::ErrorKind::kNotFound)) {
      logger::Printf("Its ETag cannot be used: %v", etag.error());
    }
    dropPartial(partial);
    return std::nullopt;
  }
  // The next request continues at the partial file's current size.
  return ResumePoint{static_cast<int64_t>(st.st_size), *etag};
}

bool continuesAt(std::string_view contentRange, int64_t offset) {
  // "bytes K-E/T": the rest of the object from K, up to its last byte.
  if (!base::HasPrefix(contentRange, "bytes ")) return false;
  // Six is the length of "bytes ".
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
  // Each missing path is replaced by its parent until statvfs succeeds; at the top, DirName
  // returns its own input and the error names the original dir.
  while (::statvfs(at.c_str(), &vfs) != 0) {
    int err = errno;
    std::string parent = base::DirName(at);
    if (err != ENOENT || parent == at) return base::PathError("statvfs", dir, err);
    at = std::move(parent);
  }
  // f_bavail counts the blocks an unprivileged writer may use, in units of f_frsize bytes.
  return static_cast<uint64_t>(vfs.f_bavail) * static_cast<uint64_t>(vfs.f_frsize);
}

namespace {

base::Result<uint64_t> freeSpaceOf(const FreeSpaceFn& freeSpace, const std::string& dir) {
  // An empty function falls back to statvfs.
  return freeSpace ? freeSpace(dir) : statvfsFreeSpace(dir);
}

}  // namespace

base::Status checkRoom(const FreeSpaceFn& freeSpace, const std::string& dir,
                       const std::string& package, int64_t rest) {
  // A negative rest is an unknown size: there is nothing to check.
  if (rest < 0) return base::OkStatus();
  base::Result<uint64_t> avail = freeSpaceOf(freeSpace, dir);
  if (!avail.ok()) {
    logger::Printf("Cannot tell the free space for %s: %v", package, avail.error());
    return base::OkStatus();
  }
  // For a rest of 4 GiB the margin is about 205 MiB; for 100 MiB it is 64 MiB, so 164 MiB must be
  // free.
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
  // At least one size is known; std::max below lets a known size win over a negative one.
  if (offeredRest >= 0 || announced >= 0) {
    base::Status room = checkRoom(freeSpace, dir, package, std::max(offeredRest, announced));
    // The second check is made only when the announced length is known and smaller than the
    // offered rest.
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
    // When the answer announces a length, that is the body's bound, even if the offered rest was
    // larger.
    if (announced >= 0) return BodyBound{announced, "its announced length"};
    return BodyBound{offeredRest, "the offered size"};
  }
  // Neither size is known: the body may fill what the free space holds beside the margin.
  base::Result<uint64_t> avail = freeSpaceOf(freeSpace, dir);
  if (!avail.ok()) {
    logger::Printf("Cannot tell the free space for %s: %v", package, avail.error());
    // BodyBound{} has bytes -1: the body has no bound.
    return BodyBound{};
  }
  // Capping at 2^62 keeps the conversion and the arithmetic below inside int64.
  const auto free = static_cast<int64_t>(std::min<uint64_t>(*avail, uint64_t{1} << 62));
  // Both forms keep the margin: 64 MiB at least, and the 20/21 share leaves 5% of the body; with
  // 10240 MiB free, 10176 and about 9752 MiB give 9752.
  const int64_t most = std::min(free - kMinRoomMargin, free / 21 * 20);
  // At most 64 MiB free leaves nothing for a package of unknown size.
  if (most <= 0) {
    return base::Error(
        base::Sprintf("%s%s for %s: %d bytes free, and a package of unknown size "
                      "needs more than the margin of %d",
                      kNoRoomText, dir, base::CutText(package), free, kMinRoomMargin),
        base::ErrorKind::kIo);
  }
  return BodyBound{most, "the free space checked in " + dir};
}

}  // namespace zorvex::updater
