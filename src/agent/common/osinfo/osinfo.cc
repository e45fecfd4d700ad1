/*
 * Reads the system's name and version from release files and keeps the answer. getOsVersion
 * prefers the os-release file, whose NAME= and VERSION= lines come from readLines. Failing that,
 * it reads the centos-release file whole. Each source takes the first regex match from its text.
 * OsIdentifier fills in fallbacks, logs and caches the pair, and the free GetOsNameVersion shares
 * one identifier across the process.
 */
#include "agent/common/osinfo/osinfo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <tuple>

#include "agent/common/logger/logger.h"
#include "base/file.h"
#include "base/oserror.h"
#include "base/process_wide.h"
#include "base/strings.h"
#include "re2/re2.h"

namespace zorvex::osinfo {
namespace {

constexpr size_t kMaxLineBytes = 65536;

const re2::RE2& VersionPattern() {
  // Matches the first number with at most one dotted part: "8.10.2" gives "8.10", and "\"7.9
  // (Core)\"" gives "7.9".
  static const re2::RE2* re = new re2::RE2(R"((\d+(?:\.\d+)?))");
  return *re;
}

const re2::RE2& NamePattern() {
  // Matches the first run of word characters, blanks and slashes, which leaves out surrounding
  // quotes: "\"Example Linux\"" gives "Example Linux".
  static const re2::RE2* re = new re2::RE2(R"(([\w\s/]+))");
  return *re;
}

// The first match of the pattern in the text, or the empty text.
std::string FirstMatch(const re2::RE2& pattern, std::string_view text) {
  std::string match;
  if (!re2::RE2::PartialMatch(text, pattern, &match)) return {};
  return match;
}

// The piece between the first and the second "=" of a line, or to its end.
std::string SecondPiece(const std::string& line) {
  // For NAME="Example Linux" this returns "\"Example Linux\""; any later "=" ends the piece.
  auto pieces = base::Split(line, "=");
  return pieces.size() > 1 ? pieces[1] : std::string();
}

}  // namespace

bool fileExists(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // Only absence means absent; a path that cannot be examined (a loop of links, a refused
    // directory) is tried as present so that its error reaches the log.
    return errno != ENOENT && errno != ENOTDIR;
  }
  return !S_ISDIR(st.st_mode);
}

base::Result<std::vector<std::string>> readLines(const std::string& path) {
  std::vector<std::string> lines;
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    base::Error err = base::PathError("open", path, errno);
    // Besides being returned, the open error is printed to standard output.
    std::printf("%s: %s\n", err.message().c_str(), path.c_str());
    std::fflush(stdout);
    return err;
  }
  std::string pending;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::PathError("read", path, errno);
    if (n == 0) break;
    pending.append(buf, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      // A line of exactly 65536 bytes including its line feed passes. A longer one stops the scan
      // and stays in pending, where the check below turns it into an error.
      if (nl + 1 - start > kMaxLineBytes) break;
      std::string line = pending.substr(start, nl - start);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      lines.push_back(std::move(line));
    }
    pending.erase(0, start);
    // pending now holds only an unterminated tail. Once it reaches 65536 bytes, no line feed could
    // bring it within the limit.
    if (pending.size() >= kMaxLineBytes) {
      return base::Errorf("read %s: line longer than %d bytes", path, kMaxLineBytes)
          .WithKind(base::ErrorKind::kIo);
    }
  }
  // A last line without a line feed is kept, with any carriage return stripped.
  if (!pending.empty()) {
    if (pending.back() == '\r') pending.pop_back();
    lines.push_back(std::move(pending));
  }
  return lines;
}

std::pair<std::string, std::string> parseLinuxReleaseFile(const std::string& path) {
  auto read = readLines(path);
  if (!read.ok()) {
    // An unreadable file is logged and yields two empty texts, which GetOsNameVersion replaces
    // with "linux" and "Unknown".
    logger::Print(read.error().message());
    return {};
  }
  std::string name;
  std::string version;
  for (const auto& line : *read) {
    // When a key repeats, its last line wins.
    if (base::HasPrefix(line, "NAME=")) {
      name = FirstMatch(NamePattern(), SecondPiece(line));
    } else if (base::HasPrefix(line, "VERSION=")) {
      version = FirstMatch(VersionPattern(), SecondPiece(line));
    }
  }
  return {name, version};
}

std::pair<std::string, std::string> parseCentOsReleaseFile(const std::string& path) {
  auto content = base::ReadFile(path);
  if (!content.ok()) {
    logger::Print(content.error().message());
    return {"CentOS", ""};
  }
  std::string version = FirstMatch(VersionPattern(), *content);
  logger::Print(base::SprintBlanks("osVersion is ", version));
  return {"CentOS", version};
}

std::pair<std::string, std::string> OsIdentifier::getOsVersion() const {
  if (fileExists(files_.os_release)) return parseLinuxReleaseFile(files_.os_release);
  return parseCentOsReleaseFile(files_.centos_release);
}

std::pair<std::string, std::string> OsIdentifier::GetOsNameVersion() {
  // A filled name_ marks the cached answer. After the first call name_ is never empty, so the
  // files are read only once.
  if (!name_.empty()) return {name_, version_};
  std::tie(name_, version_) = getOsVersion();
  if (name_.empty()) name_ = "linux";
  if (version_.empty()) version_ = "Unknown";
  logger::Printf("osName:%v, osVersion:%v", name_, version_);
  return {name_, version_};
}

std::pair<std::string, std::string> GetOsNameVersion() {
  // Never destroyed: the answer is asked for until the process exits.
  static auto* identifier =
      new base::ProcessWide<OsIdentifier>([] { return std::make_shared<OsIdentifier>(); });
  return identifier->Get()->GetOsNameVersion();
}

}  // namespace zorvex::osinfo
