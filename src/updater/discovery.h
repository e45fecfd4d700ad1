// Update discovery: which package this instance should run next and from which repository its
// file can be fetched. The service's update info comes first; the repository index ("config"
// and "index" documents beside the packages) is the fallback.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agent/common/circuitbreaker/circuitbreaker.h"
#include "agent/kyv/instanceagent/models.h"
#include "agent/kyv/instancemetadata/instancemetadata.h"
#include "base/result.h"
#include "updater/identity.h"
#include "updater/messages.h"
#include "updater/service_clients.h"

namespace zorvex::updater {

// An index document larger than this is refused like one that does not decode: real indexes
// are far smaller, and a broken or hostile server must not make the updater hold an endless body.
inline constexpr size_t kMaxIndexDocumentBytes = size_t{4} << 20;

// One entry of the repository's "index" document: a package of the repository.
struct pkgInfo {
  std::string Filename;  // object name in the repository's bucket
  std::string Sha512;    // lower-case hexadecimal SHA-512 digest of the file
  int64_t Size = 0;      // carried, not checked
  std::string Version;   // semantic version without a leading "v"
};

// What discovery works with besides the shared clients.
struct DiscoverySources {
  // The plain GET of the repository index documents.
  std::shared_ptr<instancemetadata::HttpGetter> indexHttp;
  // A uniform pseudo-random whole number in [0, n), for the choice of a repository.
  std::function<int64_t(int64_t n)> intn;
  // The repositories of the configuration.
  std::vector<instanceagent::Repo> repos;
};

class Discovery {
 public:
  Discovery(const AgentIdentity& identity, std::shared_ptr<ServiceClients> clients,
            std::shared_ptr<circuitbreaker::CircuitBreakers> breakers,
            std::shared_ptr<MessageBuffer> messages, DiscoverySources sources);
  Discovery(const Discovery&) = delete;
  Discovery& operator=(const Discovery&) = delete;

  // The update info of this instance, through the breaker "updateInfo".
  base::Result<instanceagent::UpdateInfo> GetUpdateInfo();
  // One attempt, and a second against `fallbackHost` when the first got no answer at all.
  base::Result<instanceagent::GetUpdateInfoResponse> getUpdateInfoHelper(
      const instanceagent::GetUpdateInfoRequest& request, const std::string& fallbackHost);

  // The package the update info offers (its repositories are learned on the way), or none.
  std::optional<instanceagent::PackageSummary> getNextPkgFromUpdateInfo(
      const instanceagent::UpdateInfo* info);
  // The package that a repository's index names for this system, or none.
  std::optional<instanceagent::PackageSummary> getNextPkgFromRepo();
  // A repository URL for this instance's region (us-seattle-1 looks under "r1"), else of a
  // random region; none when the table has none or the metadata cannot be had.
  std::optional<std::string> getRepo();
  // Fetches the document `name` below the repository URL (plain GET, status not examined) and
  // decodes it into `dest`: the "config" document (system key -> package id) or the "index"
  // document (package id -> pkgInfo).
  base::Status getJSON(const std::string& name, const std::string& repoUrl,
                       std::map<std::string, std::string>* dest);
  base::Status getJSON(const std::string& name, const std::string& repoUrl,
                       std::map<std::string, pkgInfo>* dest);

  // The repository table: region -> repository URLs.
  using RepoTable = std::map<std::string, std::set<std::string>>;
  RepoTable repos() const;
  // Replaces the URLs of one region.
  void setRepos(const std::string& region, std::set<std::string> urls);

 private:
  // Adds the entries that name both a region and a URL (the others could never be looked up or
  // used).
  void learnRepos(const std::vector<instanceagent::Repo>& entries);
  base::Result<instanceagent::GetUpdateInfoResponse> updateInfoAttempt(
      const instanceagent::GetUpdateInfoRequest& request, const std::string& hostOverride);
  // The body of a fetched index document, or the error (logged when there was no answer).
  base::Result<std::string> fetchIndexDocument(const std::string& name, const std::string& repoUrl);

  const std::string systemKey_;  // "<OS name> <OS version>", the key of the "config" document
  std::shared_ptr<ServiceClients> clients_;
  std::shared_ptr<circuitbreaker::CircuitBreakers> breakers_;
  std::shared_ptr<MessageBuffer> messages_;
  std::shared_ptr<instancemetadata::HttpGetter> indexHttp_;
  std::function<int64_t(int64_t n)> intn_;
  // Extended by each upgrade run's update info and read by getRepo, both under reposMu (runs of
  // the upgrade job never overlap, but nothing else keeps a caller from the table).
  mutable std::mutex reposMu;
  RepoTable repos_;
};

}  // namespace zorvex::updater
