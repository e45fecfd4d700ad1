// The package cache's own records: the partial file a cut transfer leaves for the next run, the
// day's hold after a digest mismatch, and the room check before a package is written.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/format.h"
#include "base/result.h"

namespace zorvex::updater {

// A short, fixed-length key of one offer: the package name and the offered digest, digested.
std::string offerKey(const std::string& objectName, const std::string& offeredSha512);

// After a downloaded package failed its digest check, the same offer (name and digest) is not
// downloaded again for a day: a wrong digest must not make every instance of a fleet fetch the
// package every hour. The last such mismatch is kept in a small file in the cache directory,
// with the digest the download had, so that every held run can report the mismatch again;
// without a readable one there is no limit. Times are on the wall clock, as they outlive the
// process; a stored time in the future counts as expired. A record whose hold has ended, or
// that cannot be used, is removed.
inline constexpr char kMismatchStateName[] = ".download-mismatch";
inline constexpr auto kMismatchPause = std::chrono::hours(24);
// The record is read with this bound: a key, a time and a digest take far less.
inline constexpr size_t kMaxMismatchRecordBytes = 4096;
struct MismatchHold {
  base::Duration wait;   // how long the offer must still wait
  std::string computed;  // the digest its last download had
};
// The hold on the offer; nothing when it may be downloaded now.
std::optional<MismatchHold> mismatchHold(const std::string& cacheDir, const std::string& key,
                                         base::SystemTime now);
void recordMismatch(const std::string& cacheDir, const std::string& key, base::SystemTime now,
                    const std::string& computed);
void clearMismatch(const std::string& cacheDir);

// The partial file of one offer and its side file with the object's ETag. Both lie in the
// package's pool directory under names made from the package name and the offered digest, so a
// partial file is never taken for another offer: ".download-<key>.partial" and
// ".download-<key>.etag".
inline constexpr std::string_view kPartialPrefix = ".download-";
inline constexpr std::string_view kPartialSuffix = ".partial";
inline constexpr std::string_view kEtagSuffix = ".etag";
// A partial file older than this is not continued and is removed from any pool: its object has
// most likely changed, and a pool that is not downloaded into again would keep it for ever.
inline constexpr auto kPartialMaxAge = std::chrono::hours(24 * 7);
// The ETag side file is read with this bound.
inline constexpr size_t kMaxEtagFileBytes = 1024;
struct PartialFile {
  std::string data;
  std::string etag;
  // Their entry names in the pool directory (kept by the pool clean-up).
  std::string dataName;
  std::string etagName;
};
PartialFile partialFileFor(const std::string& poolDir, const std::string& objectName,
                           const std::string& offeredSha512);

// A partial file that the next read may continue: its size and the ETag of the answer it came
// from. A partial file without a usable ETag, empty, as large as the offered size, last written
// more than seven days before `now` (wall clock), or that is not the updater's own regular file
// (a link, a pipe, another user's file, one others may write) is removed instead. Both files
// are opened without following a link or blocking, and the ETag is read with a small bound.
struct ResumePoint {
  int64_t offset = 0;
  std::string etag;
};
std::optional<ResumePoint> resumePointOf(const PartialFile& partial,
                                         std::optional<int64_t> offeredSize, base::SystemTime now);
// Removes the partial file and its side file.
void dropPartial(const PartialFile& partial);

// Whether a 206 answer's Content-Range ("bytes K-E/T") continues a file of `offset` bytes up to
// the object's end.
bool continuesAt(std::string_view contentRange, int64_t offset);

// The free bytes an unprivileged writer may use on the file system holding `dir`.
using FreeSpaceFn = std::function<base::Result<uint64_t>(const std::string& dir)>;
base::Result<uint64_t> statvfsFreeSpace(const std::string& dir);

// Whether an ETag can be kept for a later resume: not empty, short, without control bytes.
bool usableEtag(const std::string& etag);

// Removes a file of the cache that cannot be used; when even that fails, says so: the file is
// not used either way.
void removeUnusable(const std::string& path, const base::Error& why);

// Errors of the room check begin with this text.
inline constexpr std::string_view kNoRoomText = "not enough free space in ";
// Fails unless `dir`'s file system holds `rest` more bytes plus a margin (64 MiB or 5% of the
// rest, whichever is larger). A free space that cannot be read lets the download go on.
base::Status checkRoom(const FreeSpaceFn& freeSpace, const std::string& dir,
                       const std::string& package, int64_t rest);

// The most bytes one answer's body may write, and what that bound is, for the error of a body
// that runs past it. Negative: no bound (the free space could not be read).
struct BodyBound {
  int64_t bytes = -1;
  std::string what;
};
// The room check of one answer, made once the pool clean-up has freed what it frees. The check
// takes the larger of the offered rest and the answer's announced length (negative: unknown);
// an offered rest that does not fit is set aside for the announced length when it is the larger
// one, as the offered size is only a hint. The body may then bring its announced length, or
// the offered rest when it announces none, or, knowing neither, what the free space holds
// beside the margin.
base::Result<BodyBound> roomForAnswer(const FreeSpaceFn& freeSpace, const std::string& dir,
                                      const std::string& package, int64_t offeredRest,
                                      int64_t announced);

}  // namespace zorvex::updater
