/*
 * Keeps a region-to-URL-set table under one mutex and picks a repository from it. The constructor
 * and learn add entries, setRepos replaces one region's set, and repos hands out a copy. getRepo
 * asks the metadata service for the region and draws a URL with intn_.
 */
#include "updater/repositories.h"

#include <iterator>
#include <utility>

#include "agent/common/logger/logger.h"
#include "base/strings.h"

namespace zorvex::updater {

Repositories::Repositories(std::shared_ptr<ServiceClients> clients,
                           std::function<int64_t(int64_t n)> intn,
                           const std::vector<instanceagent::Repo>& configured)
    : clients_(std::move(clients)), intn_(std::move(intn)) {
  learn(configured);
}

void Repositories::learn(const std::vector<instanceagent::Repo>& entries) {
  std::lock_guard guard(reposMu);
  for (const instanceagent::Repo& repo : entries) {
    if (!repo.Region || !repo.Url) continue;
    // Being a set, a URL learned twice is kept once.
    repos_[*repo.Region].insert(*repo.Url);
  }
}

Repositories::RepoTable Repositories::repos() const {
  std::lock_guard guard(reposMu);
  return repos_;
}

void Repositories::setRepos(const std::string& region, std::set<std::string> urls) {
  std::lock_guard guard(reposMu);
  repos_[region] = std::move(urls);
}

std::optional<std::string> Repositories::getRepo() {
  base::Result<instancemetadata::InstanceMetadata> md = clients_->getMetadataClient()->Get();
  if (!md.ok()) {
    logger::Printf("Failed to retrieve instance metadata: %v\n", md.error());
    return std::nullopt;
  }
  std::string region = md->CanonicalRegionName;
  if (region == "us-seattle-1") region = "r1";
  // The mutex is taken only after the metadata call, so a slow lookup does not hold back learn or
  // repos.
  std::lock_guard guard(reposMu);
  auto found = repos_.find(region);
  if (found == repos_.end()) {
    if (repos_.empty()) {
      logger::Print("There needs to be atleast one region with a repo");
      return std::nullopt;
    }
    // With no entry for the region, intn_ picks a region by its place in key order: with three
    // regions, a draw of 2 takes the third, and the draw must lie in [0, size).
    found = std::next(repos_.begin(), intn_(static_cast<int64_t>(repos_.size())));
    region = found->first;
  }
  const std::set<std::string>& urls = found->second;
  if (urls.empty()) {
    logger::Printf("There needs to be atleast one repo for region %s\n", base::CutText(region));
    return std::nullopt;
  }
  // The URL is drawn the same way, by its place in the set's sorted order.
  return *std::next(urls.begin(), intn_(static_cast<int64_t>(urls.size())));
}

}  // namespace zorvex::updater
