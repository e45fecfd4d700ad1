#include "updater/download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string_view>
#include <vector>

#include "agent/common/logger/logger.h"
#include "base/format.h"
#include "base/oserror.h"
#include "base/strings.h"
#include "sdk/core/http.h"
#include "sdk/records/service_error.h"
#include "updater/package_write.h"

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

// What the upgrade knows of the package it asks for.
struct PackageOffer {
  std::string sha512;           // the offered digest (the partial file is tied to it)
  std::optional<int64_t> size;  // the offered file size, when known
};

// A finished download: the SHA-512 of exactly the bytes in the file, and whether a part of them
// came from an earlier, cut run.
struct DownloadedPackage {
  std::string sha512;
  bool resumed = false;
  base::FileId id;  // the file written
};

// The object storage client of one download and where the repository's objects lie.
struct ObjectSource {
  std::shared_ptr<sdk::objectstorage::ObjectStorageClient> client;
  std::string ns;
  std::string bucket;
};

base::Result<ObjectSource> openRepository(const DownloadContext& ctx, const std::string& repoUrl,
                                          const std::string& objectName) {
  auto client = ctx.objectStorage();
  if (!client.ok()) {
    return base::Errorf("Failed to initialize object storage client, err: [%v]", client.error());
  }
  logger::Debugf("Download package from %s\n", objectName);
  auto where = namespaceAndBucket(repoUrl);
  if (!where.ok()) return where.error();
  return ObjectSource{*client, where->first, where->second};
}

// Where a package's bytes wait until it is whole: the cache directory, the pool directory of a
// cut transfer's partial file, and the point an earlier run's partial file lets the read start
// from. A package without a pool directory is fetched whole each time.
struct PoolPlace {
  std::string cacheDir;
  std::string pool;
  bool resumable = false;
  PartialFile partial;
  std::optional<ResumePoint> resume;
};

PoolPlace placeInPool(const DownloadContext& ctx, const std::string& objectName,
                      const std::string& localPath, const PackageOffer& offer) {
  PoolPlace p;
  p.cacheDir = base::DirName(localPath);
  if (base::HasSuffix(localPath, objectName) && localPath.size() > objectName.size()) {
    p.cacheDir = localPath.substr(0, localPath.size() - objectName.size());
    while (p.cacheDir.size() > 1 && p.cacheDir.back() == '/') p.cacheDir.pop_back();
  }
  const size_t slash = objectName.find('/');
  p.pool = objectName.substr(0, slash);
  p.resumable = slash != std::string::npos;
  p.partial = partialFileFor(base::JoinPath({p.cacheDir, p.pool}), objectName, offer.sha512);
  if (p.resumable) {
    p.resume = resumePointOf(p.partial, offer.size, ctx.wallClock->Now());
  } else {
    p.partial = partialFileFor(base::DirName(localPath), objectName, offer.sha512);
    dropPartial(p.partial);
  }
  return p;
}

// Whether the answer to a read that continues the partial file is kept: one that continues it,
// or the whole object (then written from its start). Otherwise the partial file goes and the
// object is read again from its start.
bool keepAnswer(sdk::objectstorage::GetObjectResponse& got, const std::string& objectName,
                PoolPlace& place) {
  int status = got.RawResponse ? got.RawResponse->status_code : 0;
  if (status == 200) {
    logger::Printf("The object %s came whole instead of its rest: starting over",
                   base::CutText(objectName));
    place.resume.reset();
    return true;
  }
  if (status == 206 && continuesAt(got.ContentRange.value_or(""), place.resume->offset))
    return true;
  logger::Printf("The answer for %s does not continue its partial download: starting over",
                 base::CutText(objectName));
  if (got.Content) (void)got.Content->Close();
  dropPartial(place.partial);
  place.resume.reset();
  return false;
}

// Reads the object: at most two reads, one that continues the partial file, and one from the
// start when the object changed or the answer does not continue it.
base::Result<sdk::objectstorage::GetObjectResponse> readObject(const DownloadContext& ctx,
                                                               const ObjectSource& source,
                                                               const std::string& objectName,
                                                               PoolPlace& place) {
  sdk::objectstorage::GetObjectRequest request;
  request.NamespaceName = source.ns;
  request.BucketName = source.bucket;
  request.ObjectName = objectName;
  while (true) {
    if (place.resume) {
      request.Range = base::Sprintf("bytes=%d-", place.resume->offset);
      request.IfMatch = place.resume->etag;
    } else {
      request.Range.reset();
      request.IfMatch.reset();
    }
    base::Result<sdk::objectstorage::GetObjectResponse> got =
        source.client->GetObject(ctx.stopContext, request);
    if (!got.ok()) {
      int status = statusOf(got.error());
      if (place.resume && (status == 412 || status == 416)) {
        logger::Printf("The object %s changed since its partial download (%d): starting over",
                       base::CutText(objectName), status);
        dropPartial(place.partial);
        place.resume.reset();
        continue;
      }
      logReadFailure(got.error(), source.ns, source.bucket, objectName);
      return got.error();
    }
    if (place.resume && !keepAnswer(*got, objectName, place)) continue;
    return std::move(got).value();
  }
}

// Writes the answer's body into the cache, once the pool clean-up has freed the pool's older
// packages and the room for the body is checked: on a nearly full disk the previous package is
// what makes room for the next.
base::Result<DownloadedPackage> writeAnswer(const DownloadContext& ctx,
                                            sdk::objectstorage::GetObjectResponse& response,
                                            const PoolPlace& place, const std::string& objectName,
                                            const std::string& localPath,
                                            const PackageOffer& offer) {
  std::shared_ptr<sdk::Body> content = response.Content;
  if (!content) return base::Error("the object's content is missing from the answer");
  struct CloseOnExit {
    sdk::Body& body;
    ~CloseOnExit() { (void)body.Close(); }
  } closeOnExit{*content};

  const int64_t length = response.ContentLength.value_or(-1);
  if (place.resumable) {
    ctx.host->cleanupPoolDir(place.pool, {place.partial.dataName, place.partial.etagName});
  } else {
    ctx.host->cleanupPoolDir(place.pool);
  }
  const int64_t offset = place.resume ? place.resume->offset : 0;
  const int64_t offeredRest = offer.size && *offer.size > offset ? *offer.size - offset : -1;
  base::Result<BodyBound> bound =
      roomForAnswer(ctx.freeSpace, place.cacheDir, objectName, offeredRest, length);
  if (!bound.ok()) return bound.error();

  PackageWrite write;
  write.localPath = localPath;
  write.partialPath = place.partial.data;
  write.etagPath = place.partial.etag;
  if (place.resume) {
    write.offset = place.resume->offset;
  } else if (place.resumable && response.ETag && usableEtag(*response.ETag)) {
    write.etag = response.ETag;
  }
  write.contentLength = length;
  write.bound = *bound;
  write.stopped = ctx.stopped;
  base::FileId written;
  write.writtenId = &written;
  base::Result<std::string> digest = base::Error("the download did not run");
  runAtLowestPriority([&] { digest = writePackageFile(*content, write); });
  if (!digest.ok()) return digest.error();
  return DownloadedPackage{*digest, place.resume.has_value(), written};
}

// Fetches the object `objectName` of the repository's bucket into `localPath`, after checking
// the room for it and emptying the package's pool directory (but for the offer's partial
// file). A partial file that an earlier run left is continued with a ranged read bound to its
// ETag; the bytes are hashed as they are written, on a thread at the lowest priorities. The
// file appears under its final name only when it arrived whole; on any failure nothing is
// left at `localPath`.
base::Result<DownloadedPackage> downloadFile(const DownloadContext& ctx,
                                             const std::optional<std::string>& repoUrl,
                                             const std::string& objectName,
                                             const std::optional<std::string>& localPath,
                                             const PackageOffer& offer) {
  if (!repoUrl) return base::Error("repoUrl isn't supplied");
  if (!localPath) return base::Error("local file path to download isn't supplied");
  base::Result<ObjectSource> source = openRepository(ctx, *repoUrl, objectName);
  if (!source.ok()) return source.error();
  PoolPlace place = placeInPool(ctx, objectName, *localPath, offer);
  base::Result<sdk::objectstorage::GetObjectResponse> response =
      readObject(ctx, *source, objectName, place);
  if (!response.ok()) return response.error();
  return writeAnswer(ctx, *response, place, objectName, *localPath, offer);
}

// The offered package and where its file lies.
struct Target {
  std::string name;      // the package name: a relative path below the cache directory
  std::string cacheDir;  // absolute, environment references expanded
  std::string path;      // the file
  PackageOffer offer;
};

// The package's path below the cache directory, or none (reported) when the name or the cache
// directory could reach anywhere else.
std::optional<Target> targetOf(const DownloadContext& ctx,
                               const instanceagent::PackageSummary& next) {
  MessageBuffer& report = *ctx.messages;
  const std::string name = next.Name.value_or("");
  if (!isPlainRelativePath(name)) {
    report.logMessagesf(
        "Package name %q is not a relative path of plain names below the cache directory. Cant "
        "upgrade...",
        base::CutText(name));
    return std::nullopt;
  }
  const std::string cacheDir = base::ExpandEnv(ctx.host->identity().cacheDir);
  // A cache directory left out of the configuration (or naming an unset variable) would put
  // the pool in the working directory, "/" under the service manager: the pool clean-up would
  // then empty a top-level directory named by the service.
  if (!base::HasPrefix(cacheDir, "/")) {
    report.logMessagesf("The updater cache directory %q is not an absolute path. Cant upgrade...",
                        cacheDir);
    return std::nullopt;
  }
  if (passesThroughLink(cacheDir, name)) {
    report.logMessagesf(
        "Package name %q passes through a symbolic link below the cache directory. Cant "
        "upgrade...",
        base::CutText(name));
    return std::nullopt;
  }
  return Target{name, cacheDir, base::JoinPath({cacheDir, name}),
                PackageOffer{next.Sha512.value_or(""), next.Filesize}};
}

// Whether the file has to be fetched: nothing is at the path, or what was there could not be
// used and is gone. None (reported) when such a file could not be removed.
std::optional<bool> mustFetch(const DownloadContext& ctx, const std::string& path) {
  struct stat st {};
  bool missing = ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
  if (missing || !(S_ISLNK(st.st_mode) || S_ISREG(st.st_mode))) return missing;
  // A link at the package path, or a file another user owns or others may write, is never
  // checked or handed to the package tool: it is removed and the package downloaded anew.
  base::Status fit = base::CheckOwnedFile(path, st);
  if (fit.ok()) return false;
  logger::Printf("Removing %s: %v", path, fit.error());
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    ctx.messages->logMessagesf(
        "Failed to stat package file: error %v, fileInfo: %v. Cant upgrade...", fit.error(),
        fileInfoText(path, st));
    return std::nullopt;
  }
  return true;
}

// Whether the offer is held back after its last download did not match (reported).
bool heldBack(const DownloadContext& ctx, const Target& t) {
  const std::string key = offerKey(t.name, t.offer.sha512);
  std::optional<MismatchHold> hold = mismatchHold(t.cacheDir, key, ctx.wallClock->Now());
  if (!hold) return false;
  // Every held run tells the service again what the last download had, as the run that
  // downloaded it did.
  if (base::Status again = compareDigest(hold->computed, t.offer.sha512); !again.ok()) {
    ctx.messages->logMessagesf("%v", again.error());
  }
  ctx.messages->logMessagesf(
      "Skipping the download of %s: its last download did not match the offered digest; the "
      "same offer is downloaded again in %s",
      base::CutText(t.name), base::FormatDuration(hold->wait));
  return true;
}

// The package file opened through one descriptor, without following a link, and checked: the
// updater's own regular file, not empty, and the one this run wrote when it downloaded. None
// (reported) otherwise.
std::optional<VerifiedPackage> openPackageFile(const DownloadContext& ctx, const Target& t,
                                               const std::optional<DownloadedPackage>& downloaded) {
  MessageBuffer& report = *ctx.messages;
  const std::string& path = t.path;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    report.logMessagesf("Failed to stat package file: error %v, fileInfo: %v. Cant upgrade...",
                        base::PathError("stat", path, errno), std::nullopt);
    return std::nullopt;
  }
  if (!S_ISREG(st.st_mode) || st.st_size == 0) {
    report.logMessagesf("Failed to stat package file: error %v, fileInfo: %v. Cant upgrade...",
                        std::nullopt, fileInfoText(path, st));
    // An empty file (a download that never wrote, an interrupted copy) can never pass: removed,
    // it is downloaded on the next run. Anything else is left for its owner.
    if (S_ISREG(st.st_mode)) ::unlink(path.c_str());
    return std::nullopt;
  }
  base::Result<base::OwnedFile> file = base::OpenOwnedFile(path, O_RDONLY);
  if (file.ok() && downloaded && file->id() != downloaded->id) {
    file = base::Errorf("%s is not the file this run wrote", path)
               .WithKind(base::ErrorKind::kInvalidArgument);
  }
  if (!file.ok()) {
    report.logMessagesf("Failed to stat package file: error %v, fileInfo: %v. Cant upgrade...",
                        file.error(), std::nullopt);
    return std::nullopt;
  }
  return VerifiedPackage{path, std::move(*file)};
}

// Whether the file's digest matches the offer. A file downloaded in this run was hashed as it
// was written; one found here is read now. A mismatch is reported and the file removed.
bool digestMatches(const DownloadContext& ctx, const Target& t, const VerifiedPackage& pkg,
                   const std::optional<DownloadedPackage>& downloaded) {
  base::Status ok = base::OkStatus();
  if (downloaded) {
    ok = compareDigest(downloaded->sha512, t.offer.sha512);
  } else {
    base::Result<std::string> hash = calculateHashOf(pkg.file.fd.get(), t.path);
    ok = hash.ok() ? compareDigest(*hash, t.offer.sha512) : base::Status(hash.error());
  }
  if (ok.ok()) {
    if (downloaded) clearMismatch(t.cacheDir);
    return true;
  }
  ctx.messages->logMessagesf("%v", ok.error());
  // A file whose digest does not match can never pass; removed, it is fetched again on the
  // next run instead of blocking this version for good. A file that came whole from the
  // network in this run holds back the same offer for a day; one found on disk or continued
  // from a partial file may have been damaged here, so the next run fetches it at once.
  ::unlink(t.path.c_str());
  if (downloaded && !downloaded->resumed) {
    recordMismatch(t.cacheDir, offerKey(t.name, t.offer.sha512), ctx.wallClock->Now(),
                   downloaded->sha512);
  }
  return false;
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

std::optional<VerifiedPackage> PackageDownload::obtainVerifiedPackage(
    const instanceagent::PackageSummary& next) {
  std::optional<Target> target = targetOf(ctx_, next);
  if (!target) return std::nullopt;
  cleanCache(/*atStart=*/false);
  std::optional<bool> fetch = mustFetch(ctx_, target->path);
  if (!fetch) return std::nullopt;
  std::optional<DownloadedPackage> downloaded;
  if (*fetch) {
    if (heldBack(ctx_, *target)) return std::nullopt;
    std::optional<std::string> repo = ctx_.repositories->getRepo();
    auto got = downloadFile(ctx_, repo, target->name, target->path, target->offer);
    if (!got.ok()) {
      ctx_.messages->logMessagesf("package download failed: %v. Cant upgrade...\n", got.error());
      return std::nullopt;
    }
    downloaded = *got;
  }
  std::optional<VerifiedPackage> pkg = openPackageFile(ctx_, *target, downloaded);
  if (!pkg || !digestMatches(ctx_, *target, *pkg, downloaded)) return std::nullopt;
  return pkg;
}

void PackageDownload::cleanCache(bool atStart) {
  const std::string cacheDir = base::ExpandEnv(ctx_.host->identity().cacheDir);
  if (!base::HasPrefix(cacheDir, "/")) return;
  const base::SystemTime now = ctx_.wallClock->Now();
  ctx_.host->cleanupCache(now, atStart);
  // Read with a key no offer has, the record is removed once its hold has ended.
  (void)mismatchHold(cacheDir, std::string(), now);
}

}  // namespace zorvex::updater
