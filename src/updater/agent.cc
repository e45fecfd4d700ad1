#include "updater/agent.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "agent/common/clients/factory.h"
#include "agent/common/osinfo/osinfo.h"
#include "base/memory.h"
#include "base/random.h"
#include "base/stacktrace.h"
#include "base/strings.h"
#include "sdk/transport/curl_dispatcher.h"

namespace zorvex::updater {
namespace {

// Creates the cache directory (not its parents) when it does not exist; the steps that use it
// report their own errors when this fails.
void ensureCacheDir(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0 || errno != ENOENT) return;
  logger::Printf("The updater cache directory %v does not exist. Creating directory...", dir);
  ::mkdir(dir.c_str(), 0770);
}

// A job whose every run ends by closing the idle pooled connections and handing the allocator's
// free pages back to the system: the next run is an hour or more away, a connection held that
// long has nobody on the other end (a load balancer drops it much sooner) and costs the service
// a socket per waiting instance, and the run's peak (TLS handshakes, session keys, a download's
// buffers) would otherwise stay resident all that time. Only idle connections close: the other
// job's exchange in flight keeps its own; the TLS sessions stay cached, so the next run resumes
// them.
class releasingMemoryAfterRun final : public scheduler::Job {
 public:
  explicit releasingMemoryAfterRun(std::shared_ptr<scheduler::Job> job) : job_(std::move(job)) {}
  void Run() override {
    struct afterRun {
      afterRun() = default;
      afterRun(const afterRun&) = delete;
      afterRun& operator=(const afterRun&) = delete;
      ~afterRun() {
        sdk::CloseIdleConnections();
        base::ReleaseFreeMemory();
      }
    } after;
    job_->Run();
  }

 private:
  std::shared_ptr<scheduler::Job> job_;
};

// The plain GET of the index documents: the options' own, else libcurl with a 15-second limit
// and the index documents' size bound.
std::shared_ptr<instancemetadata::HttpGetter> indexGetter(
    std::shared_ptr<instancemetadata::HttpGetter> given) {
  if (given) return given;
  instancemetadata::CurlGetterOptions o;
  o.timeout = std::chrono::seconds(15);
  o.httpsAndProxies = true;
  o.maxBodyBytes = kMaxIndexDocumentBytes;
  return std::make_shared<instancemetadata::CurlHttpGetter>(o);
}

}  // namespace

agent::agent(std::shared_ptr<const UpdateConfig> config, AgentOptions options)
    : config_(config ? std::move(config) : std::make_shared<const UpdateConfig>()) {
  cronScheduler_ = scheduler::NewScheduler(options.scheduler);
  auto [name, version] =
      options.osNameVersion ? options.osNameVersion() : osinfo::GetOsNameVersion();
  identity_ = newIdentity(name, version);
  ensureCacheDir(config_->getCacheDir());

  HostIdentity hostIdentity{identity_.osName, identity_.osVersion, identity_.skipPkgSignatureCheck,
                            config_->getCacheDir(), std::nullopt};
  if (config_->Agent.Debug) hostIdentity.debugPkg = config_->Agent.Debug->LocalNextPkg;
  host_ = std::make_shared<PackageHost>(std::move(hostIdentity), std::move(options.runner),
                                        std::move(options.hostPaths));

  // Shared by both jobs: the service clients and the call breakers.
  auto clients = std::make_shared<ServiceClients>(
      std::move(options.clients), std::move(options.metadata), identity_.heartbeatUserAgent,
      identity_.updateUserAgent, options.scheduler.clock);
  auto breakers = std::make_shared<circuitbreaker::CircuitBreakers>(options.breakers);

  auto repositories = std::make_shared<Repositories>(
      clients, options.intn ? std::move(options.intn) : base::RandomIntn, config_->Agent.Repos);
  auto discovery =
      std::make_shared<Discovery>(identity_, clients, breakers, messages_, repositories,
                                  indexGetter(std::move(options.indexHttp)));
  DownloadContext download;
  download.objectStorage = [clients] { return clients->getObjectStorageClient(); };
  download.stopContext = stopContext_;
  download.stopped = [stopping = stopping_] { return stopping->IsRaised(); };
  download.host = host_;
  if (options.wallClock) download.wallClock = std::move(options.wallClock);
  if (options.freeSpace) download.freeSpace = std::move(options.freeSpace);
  download.repositories = std::move(repositories);
  download.messages = messages_;

  heartbeat_ = std::make_shared<heartbeat>(identity_, messages_, clients, breakers);
  upgrade_ = std::make_shared<upgrade>(identity_, messages_, host_, std::move(discovery),
                                       std::move(download));
  heartbeatJob_ = options.heartbeatJob ? std::move(options.heartbeatJob) : heartbeat_;
  upgradeJob_ = options.upgradeJob ? std::move(options.upgradeJob) : upgrade_;
}

std::shared_ptr<agent> newAgent(std::shared_ptr<const UpdateConfig> config, AgentOptions options) {
  return std::make_shared<agent>(std::move(config), std::move(options));
}

base::Status agent::Start(service::Service& s) {
  if (s.Interactive()) {
    logger::Printf("running on platform:[%v] in interactive mode", s.Platform());
  } else {
    logger::Printf("running on platform:[%v] in service mode", s.Platform());
  }
  std::thread([self = shared_from_this()] { self->start(); }).detach();
  return base::OkStatus();
}

void agent::start() {
  guardStart([this] {
    if (base::EqualFold(identity_.osName, "Ubuntu")) {
      messages_->logMessagesf(
          "Running on ubuntu OS. trying to run command to hold snap auto refreshes");
      base::Status held = host_->snapHold();
      if (!held.ok()) {
        messages_->logMessagesf("Snap Hold failed: %v. Cant put a hold on Snap Refresh...\n",
                                held.error());
      }
    }
    // No job runs yet: what a process ended inside an atomic write left in the cache is
    // removed now, with partial downloads nothing will continue.
    upgrade_->download().cleanCache(/*atStart=*/true);
    logger::Print("starting updater");
    scheduleCronJobs(*config_);
    std::lock_guard guard(lifecycleMu_);
    if (!stopping_->IsRaised()) cronScheduler_->Start();
  });
}

void guardStart(const std::function<void()>& sequence) {
  try {
    sequence();
  } catch (...) {
    logger::Print("fatal error in start will panic" + scheduler::CurrentFaultText());
    std::string stack = base::StackTrace();
    std::fwrite(stack.data(), 1, stack.size(), stderr);
    std::fflush(nullptr);
    std::_Exit(2);
  }
}

base::Status agent::Stop(service::Service&) {
  logger::Print("stopping updater");
  stopping_->Raise();
  stopContext_->Cancel();
  clients::StopInstancePrincipals();
  logger::Print("stopping cron jobs");
  {
    std::lock_guard guard(lifecycleMu_);
    cronScheduler_->Stop();
  }
  // No heartbeat runs after this one: what the buffer still holds will not reach the service,
  // and the log says so rather than losing it without a word.
  if (const size_t left = messages_->pendingBytes(); left > 0) {
    logger::Printf(
        "Dropped %d bytes of reported messages: the updater stopped before a heartbeat delivered "
        "them",
        left);
  }
  logger::CloseLogger();
  return base::OkStatus();
}

void agent::scheduleCronJobs(const UpdateConfig& cfg) {
  const UpdaterAgentCfg& c = cfg.Agent;
  scheduleCronJob(scheduler::TimingParams{c.HeartbeatInterval, c.HeartbeatInitDelay,
                                          c.HeartbeatInitJitter, "heartbeater"},
                  10, 10800, 0, 120, heartbeatJob_, false);
  scheduleCronJob(scheduler::TimingParams{c.UpgradeInterval, c.UpgradeInitDelay,
                                          c.UpgradeInitJitter, "upgrader"},
                  10, 3600, 3600, 120,
                  // Two upgrade runs at once would share the offer's partial file and one's pool
                  // clean-up would remove what the other is writing: one run at a time, the
                  // immediate first run included. The heartbeat keeps the scheduler's own guard,
                  // under which the first scheduled run goes out while the immediate one hangs.
                  scheduler::OneRunAtATime(upgradeJob_, "upgrader"), true);
}

void agent::scheduleCronJob(scheduler::TimingParams params, int64_t minPeriod,
                            int64_t defaultPeriod, int64_t defaultInitDelay,
                            int64_t defaultInitJitter, std::shared_ptr<scheduler::Job> job,
                            bool skipIfNegative) {
  if (skipIfNegative && params.Period < 0) return;
  if (params.Period < minPeriod) params.Period = defaultPeriod;
  if (params.InitDelay <= 0) params.InitDelay = defaultInitDelay;
  if (params.InitJitter <= 0) params.InitJitter = defaultInitJitter;
  scheduler::ScheduleCronJob(stopping_, cronScheduler_, std::move(params),
                             std::make_shared<releasingMemoryAfterRun>(std::move(job)));
}

}  // namespace zorvex::updater
