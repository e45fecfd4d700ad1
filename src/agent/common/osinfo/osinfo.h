// Which Linux distribution and release the instance runs, read once from the release files.
// The answer is never an error: whatever goes wrong, a name and a version come back.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/result.h"

namespace zorvex::osinfo {

// The release files looked at, first choice and fallback.
struct ReleaseFiles {
  std::string os_release = "/etc/os-release";
  std::string centos_release = "/etc/centos-release";
};

// Identifies the system from a set of release files and keeps the first answer.
class OsIdentifier {
 public:
  explicit OsIdentifier(ReleaseFiles files = {}) : files_(std::move(files)) {}

  // (name, version), both non-empty: "linux" and "Unknown" stand in for what could not be found.
  // The first call reads the files; later calls return the kept pair. Not safe for a concurrent
  // first call.
  std::pair<std::string, std::string> GetOsNameVersion();

  // (name, version) from the files, either possibly empty.
  std::pair<std::string, std::string> getOsVersion() const;

 private:
  ReleaseFiles files_;
  std::string name_;
  std::string version_;
};

// The process-wide answer, from /etc/os-release or else /etc/centos-release.
std::pair<std::string, std::string> GetOsNameVersion();

// Parses an os-release file: the NAME= and VERSION= lines. Empty texts when it cannot be read.
std::pair<std::string, std::string> parseLinuxReleaseFile(const std::string& path);

// Parses a centos-release file: the name is always "CentOS", the version the first number.
std::pair<std::string, std::string> parseCentOsReleaseFile(const std::string& path);

// The lines of a file without their line ends ("\n" or "\r\n"). A line may hold at most 65536
// bytes with its line feed; a longer one is an error, as is any read error.
base::Result<std::vector<std::string>> readLines(const std::string& path);

// True when the path exists (following symbolic links) and is not a directory.
bool fileExists(const std::string& path);

}  // namespace zorvex::osinfo
