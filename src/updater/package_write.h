// Writing a received package into the cache: the bytes go to a partial file, hashed as they are
// written, and the file stands under its final name only when it arrived whole.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/file.h"
#include "base/result.h"
#include "updater/package_cache.h"

namespace zorvex::sdk {
class Body;
}  // namespace zorvex::sdk

namespace zorvex::updater {

// Runs `work` on a thread of its own at the lowest CPU priority (nice 19) and the lowest
// best-effort I/O priority, and waits for it: the download and its digest yield to the
// instance's own work, and no other thread's priority changes.
void runAtLowestPriority(const std::function<void()>& work);

// One write of a received object.
struct PackageWrite {
  std::string localPath;    // the final name
  std::string partialPath;  // where the bytes are written until the object is whole
  // A fresh write: the object's ETag, saved at `etagPath` so that a cut transfer can be resumed
  // (none: the partial file is removed on failure).
  std::optional<std::string> etag;
  std::string etagPath;
  // A resumed write: the bytes already in the partial file (hashed from disk once).
  int64_t offset = 0;
  int64_t contentLength = -1;  // of this answer's body; negative when unknown
  // No byte past `contentLength`, or without one past `bound`, is written: a body that runs on
  // ends the write with an error (kDecode), and its partial file is removed.
  BodyBound bound;
  std::function<bool()> stopped;
  // When set, receives the identity of the file written, to tell later that the file checked
  // and handed to the package tool is this one.
  base::FileId* writtenId = nullptr;
};

// Writes `content` into the partial file (from its start, or after `offset` bytes), hashing the
// bytes as they go to the file. A fresh write removes whatever stands at the partial file's
// name and creates the file exclusively; a resumed one continues only the updater's own regular
// file. Once the stream ended normally and, when known, exactly
// `contentLength` bytes came, the file is flushed and renamed to its final name. A transfer
// that breaks off (or a stop) keeps the partial file and its ETag for the next run; a local
// failure, or a fresh write without an ETag, removes them. `stopped` is asked between reads.
// Each failure is logged with the download's own lines. Returns the file's SHA-512.
base::Result<std::string> writePackageFile(sdk::Body& content, const PackageWrite& write);

}  // namespace zorvex::updater
