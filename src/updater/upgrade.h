// The upgrade job: decides whether a newer agent package exists and brings it onto the machine,
// by the snap on Ubuntu and otherwise by a verified download, the package signature check and
// the package tool started in the background. Every failure ends the run; the next period
// retries.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "agent/common/scheduler/scheduler.h"
#include "agent/kyv/instanceagent/models.h"
#include "updater/discovery.h"
#include "updater/download.h"
#include "updater/identity.h"
#include "updater/messages.h"
#include "updater/package_host.h"

namespace zorvex::updater {

// The periodic job. It holds the pieces it works with, never the agent: update discovery, the
// download step, the steps run on this machine and the messages it reports into.
class upgrade final : public scheduler::Job {
 public:
  upgrade(AgentIdentity identity, std::shared_ptr<MessageBuffer> messages,
          std::shared_ptr<PackageHost> host, std::shared_ptr<Discovery> discovery,
          DownloadContext download);

  // One run: nothing when the debug package was installed; otherwise the update info, then
  // upgradeFrom.
  void Run() override;

  // The upgrade run after the service was asked: choose the next package (from the update info,
  // else from a repository index), compare versions, then the snap route on Ubuntu or the package
  // route (a verified file, its signature, installation).
  void upgradeFrom(const instanceagent::UpdateInfo* info);

  Discovery& discovery() { return *discovery_; }
  PackageDownload& download() { return download_; }

 private:
  std::optional<instanceagent::PackageSummary> chooseNextPackage(
      const instanceagent::UpdateInfo* info);
  bool isNewer(const instanceagent::PackageSummary& next) const;
  void upgradeWithSnap(const std::string& version);
  bool signatureVerified(const VerifiedPackage& pkg);
  void installPackage(const VerifiedPackage& pkg);

  const AgentIdentity identity_;
  std::shared_ptr<MessageBuffer> messages_;
  std::shared_ptr<PackageHost> host_;
  std::shared_ptr<Discovery> discovery_;
  PackageDownload download_;
};

}  // namespace zorvex::updater
