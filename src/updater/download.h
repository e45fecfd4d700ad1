// Pieces of the package download that do not depend on object storage: where the packages of a
// repository lie, and writing a received object into the package cache so that a file stands
// under its final name only when it arrived whole.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "base/result.h"

namespace zorvex::sdk {
class Body;
}  // namespace zorvex::sdk

namespace zorvex::updater {

// The namespace and bucket of a repository URL: the second and fourth segments of its path
// (slashes trimmed at both ends). With fewer than four segments "Invalid URL format" goes to
// standard output and the error is "Can't find the namespace and bucket info from repo URL".
base::Result<std::pair<std::string, std::string>> namespaceAndBucket(const std::string& repoUrl);

// Writes `content` to `localPath`: the directory and its missing parents are made (0755), the
// bytes go to a temporary file beside the final one, are flushed to disk, and the file is
// renamed into place only when the stream ended normally and, when `contentLength` is not
// negative, exactly that many bytes came. On any failure the temporary file is removed and
// nothing stands at `localPath`. `stopped` is asked between reads: once it answers true the
// write ends with an error. Each failure is logged with the download's own lines.
base::Status writePackageFile(sdk::Body& content, int64_t contentLength,
                              const std::string& localPath,
                              const std::function<bool()>& stopped = nullptr);

}  // namespace zorvex::updater
