// The package download as one step: from the offered package to a file in the cache whose
// digest matched the offer, opened and checked on its descriptor, ready for the signature check
// and the installation. The step owns the file's path checks, the partial file of a cut
// transfer, the room check, the digest while writing and the day's hold after a mismatch; it
// asks for a repository only when the file has to be fetched.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "agent/kyv/instanceagent/models.h"
#include "base/clock.h"
#include "base/file.h"
#include "base/result.h"
#include "sdk/core/context.h"
#include "sdk/objectstorage/objectstorage.h"
#include "updater/messages.h"
#include "updater/package_cache.h"
#include "updater/package_host.h"
#include "updater/repositories.h"

namespace zorvex::updater {

// The namespace and bucket of a repository URL: the second and fourth segments of its path
// (slashes trimmed at both ends). With fewer than four segments "Invalid URL format" goes to
// standard output and the error is "Can't find the namespace and bucket info from repo URL".
base::Result<std::pair<std::string, std::string>> namespaceAndBucket(const std::string& repoUrl);

// What the download works with.
struct DownloadContext {
  // Makes the object storage client of one download.
  std::function<base::Result<std::shared_ptr<sdk::objectstorage::ObjectStorageClient>>()>
      objectStorage;
  // Cancelled when the updater stops: ends a download at once, even while it waits for a byte.
  sdk::ContextPtr stopContext = sdk::Context::Background();
  // True once the updater is stopping; asked between reads.
  std::function<bool()> stopped;
  // The cache directory (its setting), the pool clean-ups and the file checks of this machine.
  std::shared_ptr<PackageHost> host;
  // The wall clock of the times the download stores (a partial file's age, the last mismatch).
  std::shared_ptr<base::Clock> wallClock = base::RealClock();
  // The free bytes of the cache's file system.
  FreeSpaceFn freeSpace = statvfsFreeSpace;
  // The repository table, asked for the repository to fetch from only when the file has to be
  // fetched.
  std::shared_ptr<Repositories> repositories;
  // Where the failures an operator should see are reported.
  std::shared_ptr<MessageBuffer> messages;
};

// A package file whose digest matched the offer, held open: the file at `path` that the
// signature check and the installation are given.
struct VerifiedPackage {
  std::string path;
  base::OwnedFile file;
};

class PackageDownload {
 public:
  explicit PackageDownload(DownloadContext ctx) : ctx_(std::move(ctx)) {}

  // The offered package's file in the cache: the one already there when it is the updater's own
  // and matches the offer, otherwise downloaded (unless the same offer is held back after a
  // mismatch). None when the run ends here; the reason has been reported.
  std::optional<VerifiedPackage> obtainVerifiedPackage(const instanceagent::PackageSummary& next);

  // Removes from the package cache what nothing will use again (old partial downloads of any
  // pool, a mismatch record whose hold has ended, and at start-up the temporaries of atomic
  // writes). Nothing is done without an absolute cache directory.
  void cleanCache(bool atStart);

 private:
  DownloadContext ctx_;
};

}  // namespace zorvex::updater
