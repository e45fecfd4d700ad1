#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "agent/common/logger/logger.h"
#include "base/file.h"
#include "base/format.h"
#include "base/oserror.h"
#include "base/strings.h"
#include "updater/package_cache.h"
#include "updater/package_host.h"

namespace zorvex::updater {

namespace {

// Every file the installation writes is limited to 512 MiB (blocks of 1024 bytes).
constexpr int kInstallFileSizeLimit = 524288;
constexpr const char* kInstallLogName = "install.log";

// Names of the entries of an open directory, sorted; the descriptor stays open.
base::Result<std::vector<std::string>> readDirNames(int dirfd, const std::string& path) {
  int fd = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);  // not inherited by a command started meanwhile
  if (fd < 0) return base::PathError("open", path, errno);
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    int err = errno;
    ::close(fd);
    return base::PathError("open", path, err);
  }
  ::rewinddir(dir);
  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = ::readdir(dir)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
    errno = 0;
  }
  int err = errno;
  ::closedir(dir);
  if (err != 0) return base::PathError("readdirent", path, err);
  std::sort(names.begin(), names.end());
  return names;
}

// Removes `name` in the directory `dirfd` with everything below it. Symbolic links are removed
// as links: nothing is followed, so nothing outside the directory is reached.
base::Status removeAllAt(int dirfd, const std::string& name, const std::string& path) {
  if (::unlinkat(dirfd, name.c_str(), 0) == 0 || errno == ENOENT) return base::OkStatus();
  int unlinkErr = errno;
  int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return base::OkStatus();
    return base::PathError("unlinkat", path, unlinkErr);
  }
  base::Status first;
  auto names = readDirNames(fd, path);
  if (!names.ok()) {
    first = names.error();
  } else {
    for (const auto& child : *names) {
      base::Status s = removeAllAt(fd, child, base::JoinPath({path, child}));
      if (!s.ok() && first.ok()) first = s;
    }
  }
  ::close(fd);
  if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) {
    return base::OkStatus();
  }
  if (!first.ok()) return first;
  return base::PathError("unlinkat", path, errno);
}

// The temporary file of an atomic write: ".<name>.tmp-XXXXXX", beside the file it replaces.
bool isTemporaryName(std::string_view name) {
  constexpr std::string_view kTmp = ".tmp-";
  constexpr size_t kTail = kTmp.size() + 6;
  return name.size() > kTail + 1 && name.front() == '.' &&
         name.substr(name.size() - kTail, kTmp.size()) == kTmp;
}

// A partial download or its ETag side file: ".download-<key>.partial" or ".download-<key>.etag".
bool isPartialName(std::string_view name) {
  return base::HasPrefix(name, kPartialPrefix) &&
         (base::HasSuffix(name, kPartialSuffix) || base::HasSuffix(name, kEtagSuffix));
}

// A pool directory is one plain name directly below the cache directory.
bool isPoolName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

}  // namespace

PackageHost::PackageHost(HostIdentity identity, std::shared_ptr<base::CommandRunner> runner,
                         HostPaths paths)
    : identity_(std::move(identity)), runner_(std::move(runner)), paths_(std::move(paths)) {}

bool PackageHost::usesRpm() const {
  const std::string& os = identity_.osName;
  return base::HasPrefix(os, "Zorvex Linux Server") || base::HasPrefix(os, "CentOS") ||
         base::HasPrefix(os, "Red Hat Enterprise Linux Server");
}

bool PackageHost::usesDeb() const {
  const std::string& os = identity_.osName;
  return base::HasPrefix(os, "Debian GNU/Linux") || base::HasPrefix(os, "veLinux GNU/Linux");
}

std::string PackageHost::cacheDir() const { return base::ExpandEnv(identity_.cacheDir); }

base::Status PackageHost::createInstallLog(const std::string& path) {
  // The log lies in the pool directory: whatever stands at its name (a link to a file outside
  // the cache, a pipe) is removed, not written through, and the new log is created exclusively.
  ::unlink(path.c_str());
  base::Result<base::OwnedFile> created =
      base::OpenOwnedFile(path, O_WRONLY | O_CREAT | O_EXCL, 0666);
  if (!created.ok()) {
    logger::Printf("Failed to create %s. Error %v\n", path, created.error());
    return created.error();
  }
  return base::OkStatus();
}

base::Status PackageHost::createCommandLog(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    base::Error err = base::PathError("open", path, errno);
    logger::Printf("Failed to create %s. Error %v\n", path, err);
    return err;
  }
  ::close(fd);
  return base::OkStatus();
}

bool isLockFilePresent(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 || errno != ENOENT;
}

base::Status PackageHost::startInBackground(const std::string& bash, const std::string& commandText,
                                            const std::string& logPath, bool debugLine) const {
  std::vector<std::string> argv = {bash, "-c", commandText};
  std::string commandLine = base::JoinStrings(argv, " ");
  auto run = runner_->Run(
      {.argv = argv, .output_path = logPath, .capture_output = false, .new_process_group = true});
  if (run.ok()) {
    if (debugLine) {
      logger::Debugf("%v executed with PID %d\n", commandLine, run->pid);
    } else {
      logger::Printf("%v executed with PID %d\n", commandLine, run->pid);
    }
  }
  base::Status status;
  if (!run.ok()) {
    status = run.error();
  } else if (!run->Success()) {
    status = base::Error(run->StatusText(), base::ErrorKind::kIo);
  }
  if (!status.ok()) logger::Printf("%v failed with error: %v\n", commandLine, status.error());
  return status;
}

base::Status PackageHost::install(const std::string& path,
                                  const std::optional<base::FileId>& checked) const {
  auto bash = base::LookPath(paths_.bash);
  if (!bash.ok()) return bash.error();
  std::string limit = base::Sprintf("ulimit -f %d", kInstallFileSizeLimit);
  auto sudo = base::LookPath(paths_.sudo);
  if (!sudo.ok()) return sudo.error();

  std::string tool;
  std::string words;
  if (usesRpm()) {
    const std::string& choice =
        base::HasPrefix(identity_.osVersion, "8.") ? paths_.dnf : paths_.yum;
    if (isLockFilePresent(paths_.yumLock))
      return base::Error("yum lock file exists. Try next time");
    if (isLockFilePresent(paths_.dnfLock))
      return base::Error("dnf lock file exists. Try next time");
    auto found = base::LookPath(choice);
    if (!found.ok()) return found.error();
    tool = *found;
    words = "--disablerepo=* install -y";
  } else if (usesDeb()) {
    auto found = base::LookPath(paths_.dpkg);
    if (!found.ok()) return found.error();
    tool = *found;
    words = "--force-confold -i";
  } else {
    return base::Errorf("unsupported package %s", path).WithKind(base::ErrorKind::kInvalidArgument);
  }

  // The package path is one single-quoted word, so no character of it is shell syntax.
  std::string commandText =
      base::Sprintf("(%s && %s -n %s %s %s) &", limit, *sudo, tool, words, base::ShellQuote(path));

  std::string logPath = base::JoinPath({base::DirName(path), kInstallLogName});
  base::Status created = createInstallLog(logPath);
  if (!created.ok()) return created;
  if (checked) {
    // Just before the tool starts, the file at the path is checked again on its descriptor:
    // the updater's own regular file, not a link, and the very file that was checked.
    base::Result<base::OwnedFile> file = base::OpenOwnedFile(path, O_RDONLY);
    if (!file.ok()) {
      return base::Errorf("the package file cannot be handed to the package tool: %v", file.error())
          .WithKind(base::ErrorKind::kInvalidArgument);
    }
    if (file->id() != *checked) {
      return base::Errorf("the package file %s is not the file that was checked", path)
          .WithKind(base::ErrorKind::kInvalidArgument);
    }
  }
  return startInBackground(*bash, commandText, logPath, /*debugLine=*/true);
}

bool PackageHost::installedDebugPkg() const {
  if (!identity_.debugPkg) return false;
  const LocalNextPkgCfg& pkg = *identity_.debugPkg;
  std::string path = base::ExpandEnv(base::JoinPath({identity_.cacheDir, pkg.FileName}));
  logger::Printf("Debug package to attempt to install is %s\nVersion is %s\n", path, pkg.Version);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  // The file lies in the cache: only the updater's own regular file, reached without a link,
  // is handed to the package tool.
  base::Result<base::OwnedFile> file = base::OpenOwnedFile(path, O_RDONLY);
  base::Status s = file.ok() ? install(path, file->id()) : base::Status(file.error());
  if (s.ok()) return true;
  logger::Printf("Failed to install debug package: %v", s.error());
  return false;
}

void PackageHost::cleanupPoolDir(const std::string& name,
                                 const std::vector<std::string>& keep) const {
  // The name comes from a package's object name: anything but one plain directory name could
  // reach outside the cache, so such a name cleans nothing.
  if (!isPoolName(name)) {
    logger::Printf("error while reading cache directory: invalid pool directory name %q\n", name);
    return;
  }
  std::string dir = base::JoinPath({cacheDir(), name});
  // A pool that is a symbolic link is not followed: its target may lie outside the cache.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    logger::Printf("error while reading cache directory: %v\n",
                   base::PathError("open", dir, errno));
    return;
  }
  auto names = readDirNames(fd, dir);
  if (!names.ok()) {
    logger::Printf("error while reading cache directory: %v\n", names.error());
  } else {
    for (const auto& entry : *names) {
      if (std::find(keep.begin(), keep.end(), entry) != keep.end()) continue;
      std::string full = base::JoinPath({dir, entry});
      logger::Debugf("deleting %s", full);
      base::Status s = removeAllAt(fd, entry, full);
      if (!s.ok()) logger::Printf("%v", s.error());
    }
  }
  ::close(fd);
}

}  // namespace zorvex::updater

namespace zorvex::updater {

void PackageHost::cleanupCache(base::SystemTime now, bool temporaries) const {
  const std::string dir = cacheDir();
  // Without an absolute cache directory there is no cache to sweep (the working directory is
  // not one).
  if (!base::HasPrefix(dir, "/")) return;
  int cacheFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (cacheFd < 0) return;
  base::UniqueFd cache(cacheFd);
  auto pools = readDirNames(cache.get(), dir);
  if (!pools.ok()) {
    logger::Printf("error while reading cache directory: %v\n", pools.error());
    return;
  }
  // Bounded: a cache holding more entries than this is swept in part on each call.
  constexpr size_t kMaxEntries = 1 << 16;
  size_t seen = 0;
  auto removeAt = [](int at, const std::string& name, const std::string& full) {
    logger::Printf("Removing %s: nothing uses it any more", full);
    if (::unlinkat(at, name.c_str(), 0) != 0 && errno != ENOENT) {
      logger::Printf("%v", base::PathError("remove", full, errno));
    }
  };
  for (const std::string& name : *pools) {
    if (++seen > kMaxEntries) return;
    if (temporaries && isTemporaryName(name)) {
      removeAt(cache.get(), name, base::JoinPath({dir, name}));
      continue;
    }
    // A pool that is a link is not followed.
    int poolFd =
        ::openat(cache.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (poolFd < 0) continue;
    base::UniqueFd pool(poolFd);
    const std::string poolPath = base::JoinPath({dir, name});
    auto entries = readDirNames(pool.get(), poolPath);
    if (!entries.ok()) continue;
    for (const std::string& entry : *entries) {
      if (++seen > kMaxEntries) return;
      const std::string full = base::JoinPath({poolPath, entry});
      if (temporaries && isTemporaryName(entry)) {
        removeAt(pool.get(), entry, full);
        continue;
      }
      if (!isPartialName(entry)) continue;
      struct stat st {};
      if (::fstatat(pool.get(), entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      // A partial file and its side file go by the partial file's age; a side file alone by
      // its own.
      if (base::HasSuffix(entry, kEtagSuffix)) {
        std::string data =
            entry.substr(0, entry.size() - kEtagSuffix.size()) + std::string(kPartialSuffix);
        struct stat dataSt {};
        if (::fstatat(pool.get(), data.c_str(), &dataSt, AT_SYMLINK_NOFOLLOW) == 0) continue;
      }
      if (now - std::chrono::system_clock::from_time_t(st.st_mtime) <= kPartialMaxAge) continue;
      removeAt(pool.get(), entry, full);
      if (base::HasSuffix(entry, kPartialSuffix)) {
        std::string etag =
            entry.substr(0, entry.size() - kPartialSuffix.size()) + std::string(kEtagSuffix);
        ::unlinkat(pool.get(), etag.c_str(), 0);
      }
    }
  }
}

}  // namespace zorvex::updater
