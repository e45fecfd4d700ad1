// The upgrade job: decides whether a newer agent package exists and brings it onto the machine,
// by the snap on Ubuntu and otherwise by download, digest and signature checks and the
// package tool started in the background. Every failure ends the run; the next period retries.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "agent/common/logger/logger.h"
#include "base/file.h"
#include "base/format.h"
#include "base/oserror.h"
#include "base/strings.h"
#include "updater/agent.h"
#include "updater/download.h"
#include "updater/semver.h"

namespace zorvex::updater {
namespace {

// A package name must be a relative path of plain segments: it names a file below the cache
// directory and its first segment the pool directory that the download empties.
bool isPlainRelativePath(const std::string& name) {
  if (name.empty() || name.front() == '/') return false;
  for (const std::string& segment : base::Split(name, "/")) {
    if (segment.empty() || segment == "." || segment == "..") return false;
  }
  return true;
}

// Whether a directory between the cache directory and the package's file is a symbolic link:
// through one, the file's checks, its removal after a mismatch and its download would reach
// outside the cache. A missing directory is no link: the download makes real ones.
bool passesThroughLink(const std::string& cacheDir, const std::string& name) {
  std::vector<std::string> segments = base::Split(name, "/");
  std::string at = cacheDir;
  for (size_t i = 0; i + 1 < segments.size(); ++i) {
    at = base::JoinPath({at, segments[i]});
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0) return false;
    if (S_ISLNK(st.st_mode)) return true;
  }
  return false;
}

// "-rw-r--r--" / "drwxr-xr-x": the type letter and the nine permission bits.
std::string modeText(mode_t mode) {
  char type = '-';
  if (S_ISDIR(mode)) type = 'd';
  if (S_ISLNK(mode)) type = 'L';
  if (S_ISFIFO(mode)) type = 'p';
  if (S_ISSOCK(mode)) type = 'S';
  if (S_ISCHR(mode)) type = 'c';
  if (S_ISBLK(mode)) type = 'D';
  std::string out(1, type);
  static constexpr char kRwx[] = "rwxrwxrwx";
  for (int i = 0; i < 9; ++i) out += (mode & (0400 >> i)) ? kRwx[i] : '-';
  return out;
}

// What the status query says of the file, for the report of a file that cannot be used.
std::string fileInfoText(const std::string& path, const struct stat& st) {
  return base::Sprintf("{name: %s, size: %d, mode: %s}", base::BaseName(path),
                       static_cast<int64_t>(st.st_size), modeText(st.st_mode));
}

}  // namespace

void upgradeFrom(agent& a, const instanceagent::UpdateInfo* info) {
  const std::string current = kUpdaterVersion;
  std::optional<instanceagent::PackageSummary> next = a.getNextPkgFromUpdateInfo(info);
  if (!next) next = a.getNextPkgFromRepo();
  if (!next) {
    logger::Debugf("No new package. Skip upgrade...\n");
    return;
  }
  const std::string version = next->Version.value_or("");
  // The version, package id and name come from the service or the index: quoted cut.
  const std::string shownVersion = base::CutText(version);
  if (semverCompare("v" + version, "v" + current) <= 0) {
    logger::Debugf("Current agent version %s is >= nextPackage version %s.\n", current,
                   shownVersion);
    return;
  }

  if (base::EqualFold(a.osName, "Ubuntu")) {
    a.logMessagesf("Ubuntu OS Try to upgrade the agent from %s to %s using snap", current,
                   shownVersion);
    if (base::Status st = a.host->snapRefresh(version); !st.ok()) {
      a.logMessagesf("Snap Refresh Failed: %v. Cant upgrade...\n", st.error());
    }
    if (base::Status st = a.host->snapHold(); !st.ok()) {
      a.logMessagesf("Snap Hold failed: %v. Cant put a hold on Snap Refresh...\n", st.error());
    }
    return;
  }

  a.logMessagesf("Try to upgrade the agent from %s to %s using package id %s", current,
                 shownVersion, base::CutText(next->Id.value_or("")));

  const std::string name = next->Name.value_or("");
  if (!isPlainRelativePath(name)) {
    a.logMessagesf(
        "Package name %q is not a relative path of plain names below the cache directory. Cant "
        "upgrade...",
        base::CutText(name));
    return;
  }
  const std::string cacheDir = base::ExpandEnv(a.config->getCacheDir());
  // A cache directory left out of the configuration (or naming an unset variable) would put
  // the pool in the working directory, "/" under the service manager: the pool clean-up would
  // then empty a top-level directory named by the service.
  if (!base::HasPrefix(cacheDir, "/")) {
    a.logMessagesf("The updater cache directory %q is not an absolute path. Cant upgrade...",
                   cacheDir);
    return;
  }
  if (passesThroughLink(cacheDir, name)) {
    a.logMessagesf(
        "Package name %q passes through a symbolic link below the cache directory. Cant "
        "upgrade...",
        base::CutText(name));
    return;
  }
  const std::string path = base::JoinPath({cacheDir, name});

  const std::string offered = next->Sha512.value_or("");
  cleanCache(a, /*atStart=*/false);
  std::optional<DownloadedPackage> downloaded;
  struct stat st {};
  bool missing = ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
  if (!missing && (S_ISLNK(st.st_mode) || S_ISREG(st.st_mode))) {
    // A link at the package path, or a file another user owns or others may write, is never
    // checked or handed to the package tool: it is removed and the package downloaded anew.
    if (base::Status fit = base::CheckOwnedFile(path, st); !fit.ok()) {
      logger::Printf("Removing %s: %v", path, fit.error());
      if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        a.logMessagesf("Failed to stat package file: error %v, fileInfo: %v. Cant upgrade...",
                       fit.error(), fileInfoText(path, st));
        return;
      }
      missing = true;
    }
  }
  if (missing) {
    const std::string key = offerKey(name, offered);
    if (auto hold = mismatchHold(cacheDir, key, a.wallClock->Now())) {
      // Every held run tells the service again what the last download had, as the run that
      // downloaded it did.
      if (base::Status again = compareDigest(hold->computed, offered); !again.ok()) {
        a.logMessagesf("%v", again.error());
      }
      a.logMessagesf(
          "Skipping the download of %s: its last download did not match the offered digest; the "
          "same offer is downloaded again in %s",
          base::CutText(name), base::FormatDuration(hold->wait));
      return;
    }
    std::optional<std::string> repo = a.getRepo();
    auto got = a.downloadFile(repo, name, path, PackageOffer{offered, next->Filesize});
    if (!got.ok()) {
      a.logMessagesf("package download failed: %v. Cant upgrade...\n", got.error());
      return;
    }
    downloaded = *got;
  }

  if (::lstat(path.c_str(), &st) != 0) {
    a.logMessagesf("Failed to stat package file: error %v, fileInfo: %v. Cant upgrade...",
                   base::PathError("stat", path, errno), std::nullopt);
    return;
  }
  if (!S_ISREG(st.st_mode) || st.st_size == 0) {
    a.logMessagesf("Failed to stat package file: error %v, fileInfo: %v. Cant upgrade...",
                   std::nullopt, fileInfoText(path, st));
    // An empty file (a download that never wrote, an interrupted copy) can never pass: removed,
    // it is downloaded on the next run. Anything else is left for its owner.
    if (S_ISREG(st.st_mode)) ::unlink(path.c_str());
    return;
  }
  // From here on the file is used through one descriptor, opened without following a link and
  // checked: the updater's own regular file, and the one this run wrote when it downloaded.
  base::Result<base::OwnedFile> file = base::OpenOwnedFile(path, O_RDONLY);
  if (file.ok() && downloaded && file->id() != downloaded->id) {
    file = base::Errorf("%s is not the file this run wrote", path)
               .WithKind(base::ErrorKind::kInvalidArgument);
  }
  if (!file.ok()) {
    a.logMessagesf("Failed to stat package file: error %v, fileInfo: %v. Cant upgrade...",
                   file.error(), std::nullopt);
    return;
  }

  // A file downloaded in this run was hashed as it was written; one found here is read now.
  base::Status ok = base::OkStatus();
  if (downloaded) {
    ok = compareDigest(downloaded->sha512, offered);
  } else {
    base::Result<std::string> hash = calculateHashOf(file->fd.get(), path);
    ok = hash.ok() ? compareDigest(*hash, offered) : base::Status(hash.error());
  }
  if (!ok.ok()) {
    a.logMessagesf("%v", ok.error());
    // A file whose digest does not match can never pass; removed, it is fetched again on the
    // next run instead of blocking this version for good. A file that came whole from the
    // network in this run holds back the same offer for a day; one found on disk or continued
    // from a partial file may have been damaged here, so the next run fetches it at once.
    ::unlink(path.c_str());
    if (downloaded && !downloaded->resumed) {
      recordMismatch(cacheDir, offerKey(name, offered), a.wallClock->Now(), downloaded->sha512);
    }
    return;
  }
  if (downloaded) clearMismatch(cacheDir);
  if (base::Status ok = a.host->verifyPkgSignature(checkSignature, path); !ok.ok()) {
    a.logMessagesf("%v", ok.error());
    return;
  }
  if (base::Status ok = a.host->install(path, file->id()); !ok.ok()) {
    a.logMessagesf("%v\n", ok.error());
  }
}

void cleanCache(agent& a, bool atStart) {
  const std::string cacheDir = base::ExpandEnv(a.config->getCacheDir());
  if (!base::HasPrefix(cacheDir, "/")) return;
  const base::SystemTime now = a.wallClock->Now();
  a.host->cleanupCache(now, atStart);
  // Read with a key no offer has, the record is removed once its hold has ended.
  (void)mismatchHold(cacheDir, std::string(), now);
}

void upgrade::Run() {
  std::shared_ptr<updater::agent> a = agent.lock();
  if (!a) return;
  if (a->host->installedDebugPkg()) return;
  base::Result<instanceagent::UpdateInfo> info = a->GetUpdateInfo();
  if (!info.ok()) return;
  logger::Debugf("Update Info: %v\n", base::CutText(info->String(), 4096));
  upgradeFrom(*a, &*info);
}

}  // namespace zorvex::updater
