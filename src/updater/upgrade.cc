/*
 * Runs one pass of the upgrade job. If the debug package is installed, the pass does nothing;
 * otherwise it fetches update info, chooses the next package from that info or else from the
 * repository, and goes on only when that version is above kUpdaterVersion. When the OS name
 * matches Ubuntu, it asks PackageHost for a snap refresh and then a hold. Otherwise the download
 * yields a package file, its signature is checked, and the host installs it. Failures are reported
 * into the shared MessageBuffer or end the pass quietly.
 */
#include "updater/upgrade.h"

#include <utility>

#include "agent/common/logger/logger.h"
#include "base/strings.h"
#include "updater/semver.h"

namespace zorvex::updater {

// download_ is a PackageDownload built from the moved DownloadContext; the other pieces are shared
// with whoever built the job.
upgrade::upgrade(AgentIdentity identity, std::shared_ptr<MessageBuffer> messages,
                 std::shared_ptr<PackageHost> host, std::shared_ptr<Discovery> discovery,
                 DownloadContext download)
    : identity_(std::move(identity)),
      messages_(std::move(messages)),
      host_(std::move(host)),
      discovery_(std::move(discovery)),
      download_(std::move(download)) {}

void upgrade::Run() {
  if (host_->installedDebugPkg()) return;
  base::Result<instanceagent::UpdateInfo> info = discovery_->GetUpdateInfo();
  // A failed update-info request ends the run without a message.
  if (!info.ok()) return;
  logger::Debugf("Update Info: %v\n", base::CutText(info->String(), 4096));
  // The pointer refers into info, so it is valid only for the length of this call.
  upgradeFrom(&*info);
}

void upgrade::upgradeFrom(const instanceagent::UpdateInfo* info) {
  std::optional<instanceagent::PackageSummary> next = chooseNextPackage(info);
  if (!next || !isNewer(*next)) return;
  // This check comes before any download, so on the snap route no package file is fetched and only
  // the version string is used.
  if (base::EqualFold(identity_.osName, "Ubuntu")) {
    // An absent version becomes "", which snapChannel refuses, so the refresh fails and is
    // reported, and the hold is still attempted.
    upgradeWithSnap(next->Version.value_or(""));
    return;
  }
  // The version, package id and name come from the service or the index: quoted cut.
  messages_->logMessagesf("Try to upgrade the agent from %s to %s using package id %s",
                          std::string(kUpdaterVersion), base::CutText(next->Version.value_or("")),
                          base::CutText(next->Id.value_or("")));
  // Either an empty result from the download or a failed signature ends the pass before anything
  // is installed.
  std::optional<VerifiedPackage> pkg = download_.obtainVerifiedPackage(*next);
  if (!pkg || !signatureVerified(*pkg)) return;
  installPackage(*pkg);
}

std::optional<instanceagent::PackageSummary> upgrade::chooseNextPackage(
    const instanceagent::UpdateInfo* info) {
  // The repository is asked only when the update info names no next package.
  std::optional<instanceagent::PackageSummary> next = discovery_->getNextPkgFromUpdateInfo(info);
  if (!next) next = discovery_->getNextPkgFromRepo();
  if (!next) logger::Debugf("No new package. Skip upgrade...\n");
  return next;
}

bool upgrade::isNewer(const instanceagent::PackageSummary& next) const {
  const std::string current = kUpdaterVersion;
  const std::string version = next.Version.value_or("");
  // Both sides get a "v" prefix for semverCompare; next "1.4.0" against current "1.3.9" compares
  // "v1.4.0" with "v1.3.9", and only a positive result goes on, so an equal version stops here.
  if (semverCompare("v" + version, "v" + current) > 0) return true;
  logger::Debugf("Current agent version %s is >= nextPackage version %s.\n", current,
                 base::CutText(version));
  return false;
}

void upgrade::upgradeWithSnap(const std::string& version) {
  messages_->logMessagesf("Ubuntu OS Try to upgrade the agent from %s to %s using snap",
                          std::string(kUpdaterVersion), base::CutText(version));
  if (base::Status st = host_->snapRefresh(version); !st.ok()) {
    messages_->logMessagesf("Snap Refresh Failed: %v. Cant upgrade...\n", st.error());
  }
  // The hold is requested even after a failed refresh, and each failure is reported on its own.
  if (base::Status st = host_->snapHold(); !st.ok()) {
    messages_->logMessagesf("Snap Hold failed: %v. Cant put a hold on Snap Refresh...\n",
                            st.error());
  }
}

bool upgrade::signatureVerified(const VerifiedPackage& pkg) {
  // checkSignature is passed as the verifier; the same status is both reported on failure and
  // returned as the answer.
  base::Status ok = host_->verifyPkgSignature(checkSignature, pkg.path);
  if (!ok.ok()) messages_->logMessagesf("%v", ok.error());
  return ok.ok();
}

void upgrade::installPackage(const VerifiedPackage& pkg) {
  // The host is given both the file path and the id of the downloaded file; an install error is
  // only reported.
  if (base::Status ok = host_->install(pkg.path, pkg.file.id()); !ok.ok()) {
    messages_->logMessagesf("%v\n", ok.error());
  }
}

}  // namespace zorvex::updater
