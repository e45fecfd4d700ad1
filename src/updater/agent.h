// The updater agent: the one long-lived object of the process. It is the service's start/stop
// handler, registers the heartbeat and upgrade jobs with the job scheduler on start, and holds
// what both jobs share: configuration, OS identity, user agents, repository table, cached
// service clients, call breakers and the buffer of messages for the next heartbeat.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "agent/common/circuitbreaker/circuitbreaker.h"
#include "agent/common/logger/logger.h"
#include "agent/common/scheduler/scheduler.h"
#include "base/clock.h"
#include "base/format.h"
#include "base/process.h"
#include "base/result.h"
#include "service/service.h"
#include "updater/config.h"
#include "updater/package_host.h"

namespace zorvex::instancemetadata {
class Client;
}  // namespace zorvex::instancemetadata

namespace zorvex::updater {

// The updater's own version: logged at start, reported by the heartbeat, put into user agents.
inline constexpr char kUpdaterVersion[] = "1.55.4-10";

// The message buffer never holds this many bytes or more.
inline constexpr size_t kMaxLogMessageBytes = 1024;

// A service client made on first use and then shared. The heartbeat and upgrade jobs can ask at
// the same moment: the first makes it under the slot's lock, the other waits and gets the same.
template <typename T>
class CachedClient {
 public:
  std::shared_ptr<T> Get() const {
    std::lock_guard lock(mu_);
    return value_;
  }
  void Set(std::shared_ptr<T> value) {
    std::lock_guard lock(mu_);
    value_ = std::move(value);
  }
  // The cached client, or a new one from `make` (returning Result<std::shared_ptr<T>>), kept
  // when it could be made.
  template <typename Make>
  base::Result<std::shared_ptr<T>> GetOrCreate(Make&& make) {
    std::lock_guard lock(mu_);
    if (value_) return value_;
    base::Result<std::shared_ptr<T>> made = make();
    if (made.ok()) value_ = *made;
    return made;
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<T> value_;
};

class agent;

// Seams of the agent. The defaults are the system's own.
struct AgentOptions {
  // The OS name and version; empty: the process-wide answer of the release files.
  std::function<std::pair<std::string, std::string>()> osNameVersion;
  // Clock, jitter source and logger of the job scheduler.
  scheduler::Options scheduler;
  // Commands and system paths of the steps run on this machine (snap hold, installers).
  std::shared_ptr<base::CommandRunner> runner = base::DefaultCommandRunner();
  HostPaths hostPaths;
  // The jobs registered on start; empty: the heartbeat and upgrade jobs.
  std::shared_ptr<scheduler::Job> heartbeatJob;
  std::shared_ptr<scheduler::Job> upgradeJob;
};

class agent final : public service::Interface, public std::enable_shared_from_this<agent> {
 public:
  // Logs the platform and the mode, then runs the start sequence on a thread of its own.
  base::Status Start(service::Service& s) override;
  // Raises the stopping signal, stops the scheduler (runs in progress go on) and closes the log
  // file. Never fails.
  base::Status Stop(service::Service& s) override;

  // The start sequence: snap hold on Ubuntu, job registration, scheduler start. A fault in it is
  // logged and ends the process.
  void start();

  void setUserAgent();
  void scheduleCronJobs(const UpdateConfig& config);
  void scheduleCronJob(scheduler::TimingParams params, int64_t minPeriod, int64_t defaultPeriod,
                       int64_t defaultInitDelay, int64_t defaultInitJitter,
                       std::shared_ptr<scheduler::Job> job, bool skipIfNegative);

  // Reports a message: logs it and keeps it for the next heartbeat, unless the buffer would
  // reach kMaxLogMessageBytes; then only the refusal is logged beside it.
  template <typename... Args>
  void logMessagesf(logger::LocText format, const Args&... args) {
    addLogMessage(format, base::Sprintf(format.text, args...));
  }
  // The buffer's whole content; the buffer is emptied.
  std::string getLogMessages();

  // Holds automatic refreshes of the agent snap.
  base::Status snapHold() { return host->snapHold(); }

  std::mutex lock;  // guards updaterMessage
  std::shared_ptr<base::StopSignal> stopping;
  std::shared_ptr<const UpdateConfig> config;
  std::shared_ptr<scheduler::Scheduler> cronScheduler;
  circuitbreaker::CircuitBreakers circuitBreakers;
  // Filled lazily by the client getters. The object storage and instance-agent slots hold no
  // client type (void): nothing makes or reads them.
  CachedClient<instancemetadata::Client> metadataClient;
  CachedClient<void> objectstorageClient;
  CachedClient<void> heartbeatClient;
  CachedClient<void> updateClient;
  std::string updaterMessage;
  // Written by newAgent only, read-only afterwards.
  std::string heartbeatUserAgent;
  std::string updateUserAgent;
  std::string osName;
  std::string osVersion;                               // with "-aarch64" appended
  std::map<std::string, std::set<std::string>> repos;  // region -> repository URLs
  bool skipPkgSignatureCheck = false;
  // The steps run on this machine: verification, installation, snap.
  std::shared_ptr<PackageHost> host;

 private:
  friend std::shared_ptr<agent> newAgent(std::shared_ptr<const UpdateConfig> config,
                                         AgentOptions options);
  void addLogMessage(const logger::LocText& where, const std::string& message);

  // Keeps the scheduler's start in `start` and its stop in Stop apart, so that a stop that
  // overtakes the start sequence leaves the scheduler stopped.
  std::mutex lifecycleMu_;
  std::shared_ptr<scheduler::Job> heartbeatJob_;
  std::shared_ptr<scheduler::Job> upgradeJob_;
};

// Builds the agent: OS identity, user agents, signature policy, cache directory, repository
// table. Never fails.
std::shared_ptr<agent> newAgent(std::shared_ptr<const UpdateConfig> config,
                                AgentOptions options = {});

// Runs the start sequence; a fault escaping it is logged as "fatal error in start will panic"
// with the fault, its stack goes to standard error, and the process ends with status 2.
void guardStart(const std::function<void()>& sequence);

// The periodic jobs. Each holds only a reference to the agent: a run that finds the agent gone
// does nothing.
struct heartbeat final : public scheduler::Job {
  explicit heartbeat(std::weak_ptr<updater::agent> a) : agent(std::move(a)) {}
  void Run() override;
  std::weak_ptr<updater::agent> agent;
};

struct upgrade final : public scheduler::Job {
  explicit upgrade(std::weak_ptr<updater::agent> a) : agent(std::move(a)) {}
  void Run() override;
  std::weak_ptr<updater::agent> agent;
};

}  // namespace zorvex::updater
