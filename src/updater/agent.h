// The updater agent: the one long-lived object of the process. It is the service's start/stop
// handler and owns what the process as a whole owns: the configuration, the message buffer and
// the two jobs it registers with the job scheduler on start. The jobs hold the pieces they work
// with (see heartbeat.h and upgrade.h); newAgent builds those pieces and hands them over.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "agent/common/circuitbreaker/circuitbreaker.h"
#include "agent/common/scheduler/scheduler.h"
#include "agent/kyv/instancemetadata/instancemetadata.h"
#include "base/clock.h"
#include "base/process.h"
#include "base/result.h"
#include "sdk/core/context.h"
#include "service/service.h"
#include "updater/config.h"
#include "updater/heartbeat.h"
#include "updater/identity.h"
#include "updater/messages.h"
#include "updater/package_cache.h"
#include "updater/package_host.h"
#include "updater/service_clients.h"
#include "updater/upgrade.h"

namespace zorvex::updater {

// Seams of the agent. The defaults are the system's own.
struct AgentOptions {
  // The OS name and version; empty: the process-wide answer of the release files.
  std::function<std::pair<std::string, std::string>()> osNameVersion;
  // Clock, jitter source and logger of the job scheduler; the clock also times the agent's
  // service calls.
  scheduler::Options scheduler;
  // Commands and system paths of the steps run on this machine (snap hold, installers).
  std::shared_ptr<base::CommandRunner> runner = base::DefaultCommandRunner();
  HostPaths hostPaths;
  // The jobs registered on start; empty: the heartbeat and upgrade jobs.
  std::shared_ptr<scheduler::Job> heartbeatJob;
  std::shared_ptr<scheduler::Job> upgradeJob;
  // Settings of the instance metadata client made on first use (its HTTP getter, clock, service
  // address); the defaults reach the platform's service.
  instancemetadata::ClientOptions metadata;
  // The plain GET of the repository index documents; empty: libcurl with a 15-second limit,
  // HTTPS against the system's roots, proxies from the environment, redirects followed, and
  // bodies bounded by kMaxIndexDocumentBytes.
  std::shared_ptr<instancemetadata::HttpGetter> indexHttp;
  // A uniform pseudo-random whole number in [0, n), for the choice of a repository; empty: the
  // process's generator.
  std::function<int64_t(int64_t n)> intn;
  // The client factory's operations; an empty member takes the process-wide factory's.
  ClientMakers clients;
  // Clock and jitter source of the call breakers; empty members take the process's own.
  circuitbreaker::Env breakers;
  // The wall clock of the download's stored times; null: the system's.
  std::shared_ptr<base::Clock> wallClock;
  // The free bytes on the cache's file system; empty: statvfs.
  FreeSpaceFn freeSpace;
};

class agent final : public service::Interface, public std::enable_shared_from_this<agent> {
 public:
  // Builds the agent and its jobs: OS identity, user agents, signature policy, cache directory,
  // repository table, the shared clients and breakers. Never fails. See newAgent.
  agent(std::shared_ptr<const UpdateConfig> config, AgentOptions options);

  // Logs the platform and the mode, then runs the start sequence on a thread of its own.
  base::Status Start(service::Service& s) override;
  // Raises the stopping signal, stops the scheduler (runs in progress go on) and closes the log
  // file. Never fails.
  base::Status Stop(service::Service& s) override;

  // The start sequence: snap hold on Ubuntu, job registration, scheduler start. A fault in it is
  // logged and ends the process.
  void start();

  void scheduleCronJobs(const UpdateConfig& config);
  void scheduleCronJob(scheduler::TimingParams params, int64_t minPeriod, int64_t defaultPeriod,
                       int64_t defaultInitDelay, int64_t defaultInitJitter,
                       std::shared_ptr<scheduler::Job> job, bool skipIfNegative);

  const UpdateConfig& config() const { return *config_; }
  const AgentIdentity& identity() const { return identity_; }
  // The messages for the next heartbeat, reported by the start sequence and the upgrade job.
  MessageBuffer& messages() { return *messages_; }
  // The steps run on this machine (snap, verification, installation, cache clean-ups).
  const PackageHost& host() const { return *host_; }
  // The two jobs (whatever the options registered in their place).
  heartbeat& heartbeatJob() { return *heartbeat_; }
  upgrade& upgradeJob() { return *upgrade_; }
  scheduler::Scheduler& cronScheduler() { return *cronScheduler_; }
  // Cancelled by Stop: ends a package download at once, even while it waits for the next byte.
  sdk::Context& stopContext() { return *stopContext_; }

 private:
  std::shared_ptr<const UpdateConfig> config_;
  AgentIdentity identity_;
  std::shared_ptr<MessageBuffer> messages_ = std::make_shared<MessageBuffer>();
  std::shared_ptr<base::StopSignal> stopping_ = std::make_shared<base::StopSignal>();
  std::shared_ptr<sdk::Context> stopContext_ = sdk::Context::WithCancel(sdk::Context::Background());
  std::shared_ptr<scheduler::Scheduler> cronScheduler_;
  std::shared_ptr<PackageHost> host_;
  std::shared_ptr<heartbeat> heartbeat_;
  std::shared_ptr<upgrade> upgrade_;
  // The jobs registered on start: the two above, or those of the options.
  std::shared_ptr<scheduler::Job> heartbeatJob_;
  std::shared_ptr<scheduler::Job> upgradeJob_;
  // Keeps the scheduler's start in `start` and its stop in Stop apart, so that a stop that
  // overtakes the start sequence leaves the scheduler stopped.
  std::mutex lifecycleMu_;
};

// Builds the agent: OS identity, user agents, signature policy, cache directory, repository
// table. Never fails.
std::shared_ptr<agent> newAgent(std::shared_ptr<const UpdateConfig> config,
                                AgentOptions options = {});

// Runs the start sequence; a fault escaping it is logged as "fatal error in start will panic"
// with the fault, its stack goes to standard error, and the process ends with status 2.
void guardStart(const std::function<void()>& sequence);

}  // namespace zorvex::updater
