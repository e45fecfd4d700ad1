// The updater agent: the one long-lived object of the process. It is the service's start/stop
// handler, registers the heartbeat and upgrade jobs with the job scheduler on start, and holds
// what both jobs share: configuration, OS identity, user agents, repository table, cached
// service clients, call breakers and the buffer of messages for the next heartbeat.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "agent/common/circuitbreaker/circuitbreaker.h"
#include "agent/common/logger/logger.h"
#include "agent/common/scheduler/scheduler.h"
#include "agent/kyv/instanceagent/client.h"
#include "agent/kyv/instanceagent/models.h"
#include "agent/kyv/instancemetadata/instancemetadata.h"
#include "base/clock.h"
#include "base/format.h"
#include "base/process.h"
#include "base/result.h"
#include "base/strings.h"
#include "sdk/core/context.h"
#include "sdk/objectstorage/objectstorage.h"
#include "service/service.h"
#include "updater/config.h"
#include "updater/download.h"
#include "updater/package_host.h"

namespace zorvex::sdk {
class Body;
}  // namespace zorvex::sdk

namespace zorvex::updater {

// The updater's own version: logged at start, reported by the heartbeat, put into user agents.
inline constexpr char kUpdaterVersion[] = "1.55.4-10";

// The message buffer never holds more than this many bytes: a message is stored whole while the
// buffer's length plus its own stays below this, its line end taking the last byte.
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
    return GetOrReplace(std::forward<Make>(make), [] { return false; });
  }
  // The cached client unless `expired()` says it is to be replaced; otherwise a new one from
  // `make`, which takes the old one's place when it could be made. Both run under the slot's
  // lock, so concurrent callers all get a fully built client and the slot keeps exactly one.
  template <typename Make, typename Expired>
  base::Result<std::shared_ptr<T>> GetOrReplace(Make&& make, Expired&& expired) {
    std::lock_guard lock(mu_);
    if (value_ && !expired()) return value_;
    base::Result<std::shared_ptr<T>> made = make();
    if (made.ok()) value_ = *made;
    return made;
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<T> value_;
};

// True when a call got no HTTP answer at all (name resolution, connection, TLS, time-out): only
// then does an instance-agent call try its fallback host.
bool isTransportLevelError(const base::Error& err);
// The time since `start` on `clock`'s monotonic reading, rounded to the millisecond, for the
// "took" of a call's log line.
base::Duration tookSince(const base::Clock& clock, base::MonoTime start);

// An instance-agent call with its one fallback: `attempt(hostOverride)` runs once with no
// override (the client's own host), and once more against `fallbackHost` when that got no
// answer at all and a fallback host is known; the first failure is logged before the second.
template <typename Attempt>
auto callWithFallbackHost(const std::string& fallbackHost, Attempt&& attempt)
    -> decltype(attempt(std::string())) {
  auto first = attempt(std::string());
  if (first.ok() || !isTransportLevelError(first.error()) || fallbackHost.empty()) return first;
  logger::Printf("%v\n", first.error());
  logger::Printf("Falling back to %v\n", fallbackHost);
  return attempt(fallbackHost);
}

class agent;

// How the agent makes its service clients and where the instance-agent calls fall back to: the
// operations of the client factory. Each maker gets the agent's metadata client.
struct ClientMakers {
  using Metadata = std::shared_ptr<instancemetadata::Client>;
  std::function<base::Result<std::shared_ptr<instanceagent::HeartbeatClient>>(const Metadata&)>
      heartbeat;
  std::function<base::Result<std::shared_ptr<instanceagent::UpdateClient>>(const Metadata&)> update;
  std::function<base::Result<std::shared_ptr<sdk::objectstorage::ObjectStorageClient>>(
      const Metadata&)>
      objectStorage;
  // True when the realm certificate cache is too old (or was never filled): the cached
  // instance-agent clients are then made anew at their next use.
  std::function<bool()> imdsCacheExpired;
  // Told of the metadata client once it is made (the authentication endpoint follows from it).
  std::function<void(const Metadata&)> setAuthEndpoint;
  // The host of the one retry of an instance-agent call that got no answer at all.
  std::function<std::string(const instancemetadata::InstanceMetadata&)> fallbackIasHost;
};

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

class agent final : public service::Interface, public std::enable_shared_from_this<agent> {
 public:
  explicit agent(circuitbreaker::Env breakers = {}) : circuitBreakers(std::move(breakers)) {}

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

  // Reports a message: logs it and keeps it for the next heartbeat. A message whose length
  // added to the buffer's reaches kMaxLogMessageBytes is kept as far as it fits, ending with a
  // cut mark ("...(N bytes)") and its line end, or left out when not even the mark fits; either
  // way "Log message length exceeds max limit of 1024 bytes" is logged.
  template <typename... Args>
  void logMessagesf(logger::LocText format, const Args&... args) {
    addLogMessage(format, base::Sprintf(format.text, args...));
  }
  // The buffer's whole content; the buffer is emptied.
  std::string getLogMessages();
  // The buffer's whole content, and how many bytes at its start are messages that an
  // undelivered heartbeat already put back; the buffer is emptied.
  struct TakenMessages {
    std::string text;
    size_t returned = 0;
  };
  TakenMessages takeLogMessages();
  // Puts the messages of a heartbeat that was not delivered back in front of those reported
  // since, within the same bound: the oldest are kept, and what no longer fits of the newer
  // ones is cut as above (logged). They are marked as put back: the heartbeat puts a message
  // back once at most.
  void putBackLogMessages(std::string messages);

  // Holds automatic refreshes of the agent snap.
  base::Status snapHold() { return host->snapHold(); }

  // Update discovery. The package the update info offers (its repositories are learned on the
  // way), or none.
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
  // Fetches the object `objectName` of the repository's bucket into `localPath`, after checking
  // the room for it and emptying the package's pool directory (but for the offer's partial
  // file). A partial file that an earlier run left is continued with a ranged read bound to its
  // ETag; the bytes are hashed as they are written, on a thread at the lowest priorities. The
  // file appears under its final name only when it arrived whole; on any failure nothing is
  // left at `localPath`.
  base::Result<DownloadedPackage> downloadFile(const std::optional<std::string>& repoUrl,
                                               const std::string& objectName,
                                               const std::optional<std::string>& localPath,
                                               const PackageOffer& offer = {});

  // The instance metadata client, made once on first use.
  std::shared_ptr<instancemetadata::Client> getMetadataClient();
  // The cached instance-agent clients, made on first use and anew once the realm certificate
  // cache has expired. Concurrent callers all get a fully built client.
  base::Result<std::shared_ptr<instanceagent::HeartbeatClient>> getHeartbeatClient();
  base::Result<std::shared_ptr<instanceagent::UpdateClient>> getUpdateClient();

  // The update info of this instance, through the breaker "updateInfo".
  base::Result<instanceagent::UpdateInfo> GetUpdateInfo();
  // One attempt, and a second against `fallbackHost` when the first got no answer at all.
  base::Result<instanceagent::GetUpdateInfoResponse> getUpdateInfoHelper(
      const instanceagent::GetUpdateInfoRequest& request, const std::string& fallbackHost);
  // One heartbeat through the breaker "heartbeat"; failures are logged.
  void postHeartbeat();
  base::Result<instanceagent::HeartbeatResponse> postHeartbeatHelper(
      const instanceagent::HeartbeatRequest& request, const std::string& fallbackHost);

  std::mutex lock;  // guards updaterMessage
  std::shared_ptr<base::StopSignal> stopping;
  // Cancelled by Stop: ends a package download at once, even while it waits for the next byte.
  std::shared_ptr<sdk::Context> stopContext = sdk::Context::WithCancel(sdk::Context::Background());
  std::shared_ptr<const UpdateConfig> config;
  std::shared_ptr<scheduler::Scheduler> cronScheduler;
  circuitbreaker::CircuitBreakers circuitBreakers;
  // Filled lazily by the client getters. The object storage and instance-agent slots hold no
  // client type (void): nothing makes or reads them.
  CachedClient<instancemetadata::Client> metadataClient;
  CachedClient<sdk::objectstorage::ObjectStorageClient> objectstorageClient;
  CachedClient<instanceagent::HeartbeatClient> heartbeatClient;
  CachedClient<instanceagent::UpdateClient> updateClient;
  std::string updaterMessage;
  // Written by newAgent only, read-only afterwards.
  std::string heartbeatUserAgent;
  std::string updateUserAgent;
  std::string osName;
  std::string osVersion;  // with "-aarch64" appended
  bool skipPkgSignatureCheck = false;
  // Region -> repository URLs: filled by newAgent, extended by each upgrade run's update info and
  // read by getRepo, both under reposMu (runs of the upgrade job never overlap, but nothing
  // else keeps a caller from the table).
  std::mutex reposMu;
  std::map<std::string, std::set<std::string>> repos;
  // The steps run on this machine: verification, installation, snap.
  std::shared_ptr<PackageHost> host;
  // The wall clock of the times the download stores (a partial file's age, the last digest
  // mismatch), and the free space of the cache's file system.
  std::shared_ptr<base::Clock> wallClock = base::RealClock();
  FreeSpaceFn freeSpace = statvfsFreeSpace;

 private:
  friend std::shared_ptr<agent> newAgent(std::shared_ptr<const UpdateConfig> config,
                                         AgentOptions options);
  void addLogMessage(const logger::LocText& where, const std::string& message);
  // The length of the start of updaterMessage that an undelivered heartbeat put back (guarded by
  // `lock`).
  size_t returnedBytes_ = 0;
  // After a heartbeat that failed once it had taken `taken`: the messages go back for the next
  // heartbeat when the service cannot have judged this one, except those put back once already;
  // otherwise they are dropped. A drop is logged with its size and its reason.
  void settleUndeliveredMessages(const TakenMessages& taken, const base::Error& err);
  // The body of a fetched index document, or the error (logged when there was no answer).
  base::Result<std::string> fetchIndexDocument(const std::string& name, const std::string& repoUrl);

  base::Result<instanceagent::GetUpdateInfoResponse> updateInfoAttempt(
      const instanceagent::GetUpdateInfoRequest& request, const std::string& hostOverride);
  base::Result<instanceagent::HeartbeatResponse> heartbeatAttempt(
      const instanceagent::HeartbeatRequest& request, const std::string& hostOverride);

  // The log texts of one instance-agent operation's attempts: the client's name (in "could not
  // initialize <client>, <error>"), and the formats of the failure (took, error) and of the
  // success (request id, HTTP status, took).
  struct AttemptTexts {
    const char* client;
    const char* failed;
    const char* succeeded;
  };

  // One attempt of an instance-agent call: the client from `slot` (made by `get` when needed),
  // and with a host override a copy of it bound to that host, which takes the cached one's place
  // so later calls keep it until the client is made anew (a call still running on the old one is
  // not disturbed). `call(client)` is timed on the agent's clock and its outcome logged.
  template <typename Client, typename Get, typename Call>
  auto attemptOn(CachedClient<Client>& slot, Get&& get, const AttemptTexts& texts,
                 const std::string& hostOverride, Call&& call)
      -> decltype(call(std::declval<Client&>())) {
    base::Result<std::shared_ptr<Client>> client = get();
    if (!client.ok()) {
      logger::Print("could not initialize " + std::string(texts.client) + ", " +
                    client.error().message());
      return client.error();
    }
    std::shared_ptr<Client> c = *client;
    if (!hostOverride.empty()) {
      auto moved = std::make_shared<Client>(*c);
      moved->Host = hostOverride;
      slot.Set(moved);
      c = moved;
    }
    const base::MonoTime start = clock_->Monotonic();
    auto result = call(*c);
    const base::Duration took = tookSince(*clock_, start);
    if (!result.ok()) {
      logger::Printf(texts.failed, took, result.error());
      return result;
    }
    logger::Printf(texts.succeeded, base::CutText(result->WmkRequestId.value_or("")),
                   result->RawResponse ? result->RawResponse->status_code : 0, took);
    return result;
  }

  instancemetadata::ClientOptions metadataOptions_;
  ClientMakers makers_;
  std::shared_ptr<instancemetadata::HttpGetter> indexHttp_;
  std::function<int64_t(int64_t n)> intn_;
  std::shared_ptr<base::Clock> clock_;  // times the service calls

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

// The heartbeat body: the instance's identity from the metadata, the system and agent version,
// and the whole message buffer, which is emptied. When `returned` is given it is set to how
// many bytes at the start of the message an undelivered heartbeat already put back.
instanceagent::HeartbeatInfo getHeartBeat(const instancemetadata::InstanceMetadata& md, agent& a,
                                          size_t* returned = nullptr);

// True when a heartbeat that failed with `err` cannot have been judged by the service for its
// content: no answer came (a transport error, no client, a refused call), or the answer was a
// 5xx, 429, 408 or 401. The answer judged is the final one, after the fallback host's attempt.
bool heartbeatUnjudged(const base::Error& err);

// The upgrade run after the service was asked: choose the next package (from the update info,
// else from a repository index), compare versions, then the snap route on Ubuntu or the package
// route (download when missing, file, digest and signature checks, installation).
void upgradeFrom(agent& a, const instanceagent::UpdateInfo* info);

struct upgrade final : public scheduler::Job {
  explicit upgrade(std::weak_ptr<updater::agent> a) : agent(std::move(a)) {}
  void Run() override;
  std::weak_ptr<updater::agent> agent;
};

}  // namespace zorvex::updater
