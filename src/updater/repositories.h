// The repository table: region -> URLs of the repositories that hold the agent packages. Filled
// from the configuration, extended by each update info, and read to choose the repository of an
// index lookup or a download.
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

#include "agent/kyv/instanceagent/models.h"
#include "updater/service_clients.h"

namespace zorvex::updater {

class Repositories {
 public:
  // `intn` draws a uniform pseudo-random whole number in [0, n); `configured` is the
  // configuration's list.
  Repositories(std::shared_ptr<ServiceClients> clients, std::function<int64_t(int64_t n)> intn,
               const std::vector<instanceagent::Repo>& configured);
  Repositories(const Repositories&) = delete;
  Repositories& operator=(const Repositories&) = delete;

  // Adds the entries that name both a region and a URL (the others could never be looked up or
  // used).
  void learn(const std::vector<instanceagent::Repo>& entries);

  // A repository URL for this instance's region (us-seattle-1 looks under "r1"), else of a
  // random region; none when the table has none or the metadata cannot be had.
  std::optional<std::string> getRepo();

  using RepoTable = std::map<std::string, std::set<std::string>>;
  RepoTable repos() const;
  // Replaces the URLs of one region.
  void setRepos(const std::string& region, std::set<std::string> urls);

 private:
  std::shared_ptr<ServiceClients> clients_;
  std::function<int64_t(int64_t n)> intn_;
  // Extended by each upgrade run's update info and read by getRepo, both under reposMu (runs of
  // the upgrade job never overlap, but nothing else keeps a caller from the table).
  mutable std::mutex reposMu;
  RepoTable repos_;
};

}  // namespace zorvex::updater
