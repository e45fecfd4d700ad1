#include "updater/agent.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <thread>

#include "agent/common/clients/factory.h"
#include "agent/common/clients/realm_certs.h"
#include "agent/common/osinfo/osinfo.h"
#include "base/memory.h"
#include "base/random.h"
#include "base/stacktrace.h"
#include "base/strings.h"
#include "sdk/transport/curl_dispatcher.h"

namespace zorvex::updater {
namespace {

void replaceAll(std::string& s, char from, char to) {
  for (char& c : s) {
    if (c == from) c = to;
  }
}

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

// The process-wide client factory fills what the caller left empty.
ClientMakers withFactoryDefaults(ClientMakers m) {
  if (!m.fallbackIasHost) {
    m.fallbackIasHost = [](const instancemetadata::InstanceMetadata& md) {
      return clients::GetFallbackIasHost(md);
    };
  }
  if (!m.heartbeat) {
    m.heartbeat = [](const ClientMakers::Metadata& md)
        -> base::Result<std::shared_ptr<instanceagent::HeartbeatClient>> {
      auto made = clients::NewHeartbeatClient(md.get());
      if (!made.ok()) return made.error();
      return std::make_shared<instanceagent::HeartbeatClient>(std::move(*made));
    };
  }
  if (!m.update) {
    m.update = [](const ClientMakers::Metadata& md)
        -> base::Result<std::shared_ptr<instanceagent::UpdateClient>> {
      auto made = clients::NewUpdateClient(md.get());
      if (!made.ok()) return made.error();
      return std::make_shared<instanceagent::UpdateClient>(std::move(*made));
    };
  }
  if (!m.objectStorage) {
    m.objectStorage = [](const ClientMakers::Metadata& md)
        -> base::Result<std::shared_ptr<sdk::objectstorage::ObjectStorageClient>> {
      auto made = clients::NewObjectStorageClient(md.get());
      if (!made.ok()) return made.error();
      return std::make_shared<sdk::objectstorage::ObjectStorageClient>(std::move(*made));
    };
  }
  if (!m.setAuthEndpoint) {
    m.setAuthEndpoint = [](const ClientMakers::Metadata& md) {
      clients::SetAuthEndpoint(md.get());
    };
  }
  if (!m.imdsCacheExpired) m.imdsCacheExpired = [] { return clients::IMDSCacheExpired(); };
  return m;
}

}  // namespace

std::shared_ptr<agent> newAgent(std::shared_ptr<const UpdateConfig> config, AgentOptions options) {
  if (!config) config = std::make_shared<const UpdateConfig>();
  auto a = std::make_shared<agent>(options.breakers);
  a->stopping = std::make_shared<base::StopSignal>();
  a->cronScheduler = scheduler::NewScheduler(options.scheduler);
  a->config = config;

  auto [name, version] =
      options.osNameVersion ? options.osNameVersion() : osinfo::GetOsNameVersion();
  a->osName = name;
  a->osVersion = version + "-aarch64";
  a->setUserAgent();
  a->skipPkgSignatureCheck = base::HasPrefix(a->osName, "CentOS") ||
                             base::HasPrefix(a->osName, "Debian") ||
                             base::HasPrefix(a->osName, "veLinux");
  a->updaterMessage.reserve(kMaxLogMessageBytes);

  ensureCacheDir(config->getCacheDir());

  // An entry without a region or a URL cannot be looked up or used: it is left out.
  for (const auto& repo : config->Agent.Repos) {
    if (!repo.Region || !repo.Url) continue;
    a->repos[*repo.Region].insert(*repo.Url);
  }

  HostIdentity identity{a->osName, a->osVersion, a->skipPkgSignatureCheck, config->getCacheDir(),
                        std::nullopt};
  if (config->Agent.Debug) identity.debugPkg = config->Agent.Debug->LocalNextPkg;
  if (options.wallClock) a->wallClock = std::move(options.wallClock);
  if (options.freeSpace) a->freeSpace = std::move(options.freeSpace);
  a->host = std::make_shared<PackageHost>(std::move(identity), std::move(options.runner),
                                          std::move(options.hostPaths));

  a->metadataOptions_ = std::move(options.metadata);
  a->indexHttp_ = options.indexHttp;
  if (!a->indexHttp_) {
    instancemetadata::CurlGetterOptions o;
    o.timeout = std::chrono::seconds(15);
    o.httpsAndProxies = true;
    o.maxBodyBytes = kMaxIndexDocumentBytes;
    a->indexHttp_ = std::make_shared<instancemetadata::CurlHttpGetter>(o);
  }
  a->intn_ = options.intn ? std::move(options.intn) : base::RandomIntn;
  a->clock_ = options.scheduler.clock;
  if (!a->clock_) a->clock_ = base::RealClock();
  a->makers_ = withFactoryDefaults(std::move(options.clients));
  a->heartbeatJob_ =
      options.heartbeatJob ? std::move(options.heartbeatJob) : std::make_shared<heartbeat>(a);
  a->upgradeJob_ =
      options.upgradeJob ? std::move(options.upgradeJob) : std::make_shared<upgrade>(a);
  return a;
}

void agent::setUserAgent() {
  std::string text =
      base::Sprintf("os/%s&os-version/%s&tzp/%s", osName, osVersion, std::string(kUpdaterVersion));
  replaceAll(text, ' ', '-');
  replaceAll(text, '&', ' ');
  heartbeatUserAgent = text + " api/heartbeat";
  updateUserAgent = text + " api/update-info";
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
    if (base::EqualFold(osName, "Ubuntu")) {
      logMessagesf("Running on ubuntu OS. trying to run command to hold snap auto refreshes");
      base::Status held = snapHold();
      if (!held.ok()) {
        logMessagesf("Snap Hold failed: %v. Cant put a hold on Snap Refresh...\n", held.error());
      }
    }
    // No job runs yet: what a process ended inside an atomic write left in the cache is
    // removed now, with partial downloads nothing will continue.
    cleanCache(*this, /*atStart=*/true);
    logger::Print("starting updater");
    scheduleCronJobs(*config);
    std::lock_guard guard(lifecycleMu_);
    if (!stopping->IsRaised()) cronScheduler->Start();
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
  stopping->Raise();
  stopContext->Cancel();
  clients::StopInstancePrincipals();
  logger::Print("stopping cron jobs");
  {
    std::lock_guard guard(lifecycleMu_);
    cronScheduler->Stop();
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
  scheduler::ScheduleCronJob(stopping, cronScheduler, std::move(params),
                             std::make_shared<releasingMemoryAfterRun>(std::move(job)));
}

namespace {

enum class Fit { kWhole, kCut, kDropped };

// Appends `text` (one or more messages, each ending with its line end) to the message buffer,
// which never holds more than kMaxLogMessageBytes: what does not fit is cut, keeping its start
// and ending with the cut mark of base::CutText and a line end; when not even the mark fits,
// nothing is added. For one message this is the rule "stored whole while the buffer's length
// plus the message's length stays below the bound" (1000 + 23 bytes, plus the line end, fill
// the buffer exactly).
Fit appendWithinBound(std::string& buffer, std::string_view text) {
  if (buffer.size() + text.size() <= kMaxLogMessageBytes) {
    buffer.append(text);
    return Fit::kWhole;
  }
  if (buffer.size() + 1 >= kMaxLogMessageBytes) return Fit::kDropped;
  const size_t room = kMaxLogMessageBytes - buffer.size() - 1;  // the line end after the cut
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  std::string cut = base::CutText(text, room);
  if (cut.size() > room) return Fit::kDropped;
  buffer.append(cut);
  buffer.push_back('\n');
  return Fit::kCut;
}

}  // namespace

void agent::addLogMessage(const logger::LocText& where, const std::string& message) {
  logger::Output(where.file, where.line, message);
  std::lock_guard guard(lock);
  // Cut or left out, the message did not fit whole: the same line says so.
  if (appendWithinBound(updaterMessage, message + "\n") != Fit::kWhole) {
    logger::Printf("Log message length exceeds max limit of %d bytes", kMaxLogMessageBytes);
  }
}

void agent::putBackLogMessages(std::string messages) {
  if (messages.empty()) return;
  std::lock_guard guard(lock);
  std::string newer = std::move(updaterMessage);
  const size_t newerReturned = returnedBytes_;
  updaterMessage = std::move(messages);
  updaterMessage.reserve(kMaxLogMessageBytes);
  returnedBytes_ = updaterMessage.size();
  if (newer.empty()) return;
  const size_t before = updaterMessage.size();
  const Fit fit = appendWithinBound(updaterMessage, newer);
  // Messages that another heartbeat run put back meanwhile stay marked as such, as far as they
  // were kept.
  returnedBytes_ += std::min(newerReturned, updaterMessage.size() - before);
  switch (fit) {
    case Fit::kWhole:
      break;
    case Fit::kCut:
      logger::Printf(
          "Messages of an undelivered heartbeat put back; newer messages cut to fit the max "
          "limit of %d bytes",
          kMaxLogMessageBytes);
      break;
    case Fit::kDropped:
      logger::Printf(
          "Messages of an undelivered heartbeat put back; %d bytes of newer messages dropped to "
          "fit the max limit of %d bytes",
          newer.size(), kMaxLogMessageBytes);
      break;
  }
}

agent::TakenMessages agent::takeLogMessages() {
  std::lock_guard guard(lock);
  TakenMessages out{std::move(updaterMessage), returnedBytes_};
  updaterMessage.clear();
  updaterMessage.reserve(kMaxLogMessageBytes);
  returnedBytes_ = 0;
  return out;
}

std::string agent::getLogMessages() { return takeLogMessages().text; }

}  // namespace zorvex::updater
