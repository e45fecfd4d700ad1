#include "updater/download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>
#include <string_view>
#include <vector>

#include "agent/common/logger/logger.h"
#include "base/file.h"
#include "base/format.h"
#include "base/oserror.h"
#include "base/strings.h"
#include "base/write.h"
#include "sdk/common/http.h"
#include "sdk/common/service_error.h"
#include "updater/agent.h"

namespace zorvex::updater {
namespace {

constexpr size_t kCopyChunk = 256 * 1024;

// A new file beside `path` with a name of its own, made 0666 before the umask.
base::Result<std::pair<base::UniqueFd, std::string>> createTemp(const std::string& path) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::random_device rd;
  std::string dir = base::DirName(path);
  std::string name = "." + base::BaseName(path) + ".part-";
  int err = 0;
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string suffix;
    for (int i = 0; i < 12; ++i) suffix += kHex[rd() % 16];
    std::string tmp = base::JoinPath({dir, name + suffix});
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) return std::make_pair(base::UniqueFd(fd), tmp);
    err = errno;
    if (err != EEXIST) break;
  }
  return base::PathError("open", path, err);
}

// Copies the stream into the file and makes it durable; the byte count must match a known
// length.
base::Status copyToFile(sdk::Body& content, int64_t contentLength, int fd, const std::string& path,
                        const std::function<bool()>& stopped) {
  std::vector<char> buf(kCopyChunk);
  int64_t written = 0;
  while (true) {
    if (stopped && stopped()) return base::Error("download stopped: the updater is stopping");
    base::Result<size_t> got = content.Read(buf.data(), buf.size());
    if (!got.ok()) return got.error();
    if (*got == 0) break;
    if (base::Status st = base::WriteAll(fd, std::string_view(buf.data(), *got), path); !st.ok()) {
      return st;
    }
    written += static_cast<int64_t>(*got);
  }
  if (contentLength >= 0 && written != contentLength) {
    return base::Errorf("unexpected EOF: received %d of %d bytes", written, contentLength);
  }
  if (::fsync(fd) != 0) return base::PathError("sync", path, errno);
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

base::Status writePackageFile(sdk::Body& content, int64_t contentLength,
                              const std::string& localPath, const std::function<bool()>& stopped) {
  std::string dir = base::DirName(localPath);
  if (base::Status made = base::MkdirAll(dir, 0755); !made.ok()) {
    logger::Printf("Error trying to create %s. Error %v\n", dir, made.error());
    return made;
  }
  auto temp = createTemp(localPath);
  if (!temp.ok()) {
    logger::Printf("Failed to create %s. Error %v\n", localPath, temp.error());
    return temp.error();
  }
  auto& [fd, tempPath] = *temp;
  base::Status copied = copyToFile(content, contentLength, fd.get(), tempPath, stopped);
  if (copied.ok() && ::close(fd.release()) != 0) copied = base::PathError("close", tempPath, errno);
  if (copied.ok() && ::rename(tempPath.c_str(), localPath.c_str()) != 0) {
    copied = base::PathError("rename", localPath, errno);
  }
  if (!copied.ok()) {
    logger::Printf("Error copying response to file %s. Error %v", localPath, copied.error());
    fd.reset();
    ::unlink(tempPath.c_str());
    return copied;
  }
  // The new name is made durable with its directory.
  if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return base::OkStatus();
}

}  // namespace zorvex::updater

namespace zorvex::updater {

base::Status agent::downloadFile(const std::optional<std::string>& repoUrl,
                                 const std::string& objectName,
                                 const std::optional<std::string>& localPath) {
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

  sdk::objectstorage::GetObjectRequest request;
  request.NamespaceName = ns;
  request.BucketName = bucket;
  request.ObjectName = objectName;
  base::Result<sdk::objectstorage::GetObjectResponse> got =
      (*client)->GetObject(stopContext, request);
  if (!got.ok()) {
    // The answer, when one came: a service error, or a 2xx answer whose headers did not decode.
    std::shared_ptr<sdk::Response> answer = sdk::ResponseOf(got.error());
    std::string requestId;
    if (const sdk::ServiceError* serviceError = sdk::IsServiceError(got.error())) {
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
        base::CutText(ns), base::CutText(bucket), base::CutText(objectName), got.error());
    if (answer != nullptr) {
      logger::Printf("Status code: %v, wmk-request-id: %v", answer->status_code,
                     base::CutText(requestId));
    }
    return got.error();
  }
  std::shared_ptr<sdk::Body> content = got->Content;
  if (!content) return base::Error("the object's content is missing from the answer");
  struct CloseOnExit {
    sdk::Body& body;
    ~CloseOnExit() { (void)body.Close(); }
  } closeOnExit{*content};

  host->cleanupPoolDir(objectName.substr(0, objectName.find('/')));
  return writePackageFile(*content, got->ContentLength.value_or(-1), *localPath,
                          [this] { return stopping->IsRaised(); });
}

}  // namespace zorvex::updater
