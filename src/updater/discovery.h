// Update discovery: which package this instance should run next and from which repository its
// file can be fetched. The service's update info comes first; the repository index ("config"
// and "index" documents beside the packages) is the fallback.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "agent/common/circuitbreaker/circuitbreaker.h"
#include "agent/kyv/instanceagent/models.h"
#include "agent/kyv/instancemetadata/instancemetadata.h"
#include "base/result.h"
#include "updater/identity.h"
#include "updater/messages.h"
#include "updater/repositories.h"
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

class Discovery {
 public:
  // The index documents are fetched with `indexHttp`.
  Discovery(const AgentIdentity& identity, std::shared_ptr<ServiceClients> clients,
            std::shared_ptr<circuitbreaker::CircuitBreakers> breakers,
            std::shared_ptr<MessageBuffer> messages, std::shared_ptr<Repositories> repositories,
            std::shared_ptr<instancemetadata::HttpGetter> indexHttp);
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
  // Fetches the document `name` below the repository URL (plain GET, status not examined) and
  // decodes it into `dest`: the "config" document (system key -> package id) or the "index"
  // document (package id -> pkgInfo).
  base::Status getJSON(const std::string& name, const std::string& repoUrl,
                       std::map<std::string, std::string>* dest);
  base::Status getJSON(const std::string& name, const std::string& repoUrl,
                       std::map<std::string, pkgInfo>* dest);

  // The repository table that the update info extends and the index lookup reads.
  Repositories& repositories() { return *repositories_; }

 private:
  base::Result<instanceagent::GetUpdateInfoResponse> updateInfoAttempt(
      const instanceagent::GetUpdateInfoRequest& request, const std::string& hostOverride);
  // The body of a fetched index document, or the error (logged when there was no answer).
  base::Result<std::string> fetchIndexDocument(const std::string& name, const std::string& repoUrl);

  const std::string systemKey_;  // "<OS name> <OS version>", the key of the "config" document
  std::shared_ptr<ServiceClients> clients_;
  std::shared_ptr<circuitbreaker::CircuitBreakers> breakers_;
  std::shared_ptr<MessageBuffer> messages_;
  std::shared_ptr<Repositories> repositories_;
  std::shared_ptr<instancemetadata::HttpGetter> indexHttp_;
};

}  // namespace zorvex::updater
