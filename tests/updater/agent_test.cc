#include "updater/agent.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <stdexcept>
#include <thread>

#include "base/strings.h"
#include "testing/counter.h"
#include "testing/fake_clock.h"
#include "testing/log_capture.h"
#include "testing/recording_runner.h"
#include "testing/temp_dir.h"
#include "updater/fake_service.h"

namespace zorvex::updater {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;
using ::testing::AllOf;
using ::testing::Contains;
using testing::Counter;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

const base::SystemTime kStart =
    base::SystemTime(seconds(1714571110)) + std::chrono::milliseconds(250);
const base::SystemTime kStartWhole = base::SystemTime(seconds(1714571110));

std::vector<std::string> Matching(const std::vector<std::string>& lines, const std::string& part) {
  std::vector<std::string> out;
  for (const auto& l : lines) {
    if (l.find(part) != std::string::npos) out.push_back(l);
  }
  return out;
}

class AgentTest : public ::testing::Test {
 protected:
  AgentTest() {
    config->Agent.CacheDir.Linux = dir.Join("cache");
    paths.bash = "/bin/bash";
    paths.sudo = dir.WriteFile("bin/sudo", "#!/bin/sh\n", 0755);
    paths.snap = dir.Join("bin/missing-snap");
    paths.snapHoldLog = dir.Join("log/snap-hold.log");
    fs::create_directories(dir.Join("log"));
  }

  // An agent on the fake clock whose jitter source always draws the largest value, so that the
  // log lines show the bound in use; its jobs only count their runs.
  std::shared_ptr<agent> Make(std::string osName = "Zorvex Linux Server",
                              std::string osVersion = "8.9") {
    AgentOptions o;
    o.osNameVersion = [=] { return std::make_pair(osName, osVersion); };
    o.scheduler.clock = clock;
    o.scheduler.jitter = [](int64_t n) { return n - 1; };
    o.runner = runner;
    o.hostPaths = paths;
    o.heartbeatJob = heartbeatJob
                         ? heartbeatJob
                         : std::make_shared<scheduler::FuncJob>([c = heartbeats] { c->Add(); });
    o.upgradeJob = upgradeJob ? upgradeJob
                              : std::make_shared<scheduler::FuncJob>([c = upgrades] { c->Add(); });
    return newAgent(config, o);
  }

  testing::TempDir dir;
  std::shared_ptr<UpdateConfig> config = std::make_shared<UpdateConfig>();
  HostPaths paths;
  std::shared_ptr<testing::FakeClock> clock = std::make_shared<testing::FakeClock>(kStart);
  std::shared_ptr<testing::RecordingRunner> runner = std::make_shared<testing::RecordingRunner>();
  std::shared_ptr<Counter> heartbeats = std::make_shared<Counter>();
  std::shared_ptr<Counter> upgrades = std::make_shared<Counter>();
  // The jobs of the agents made from here on; null: the counters above.
  std::shared_ptr<scheduler::Job> heartbeatJob;
  std::shared_ptr<scheduler::Job> upgradeJob;
  testing::FakeService service;
};

TEST_F(AgentTest, IdentityUserAgentsAndSignaturePolicyComeFromTheOs) {
  struct Case {
    std::string name, version;
    bool skipSignature;
    std::string userAgentBase;
  };
  const Case cases[] = {
      {"Zorvex Linux Server", "8.9", false,
       "os/Zorvex-Linux-Server os-version/8.9-aarch64 tzp/1.55.4-10"},
      {"CentOS Linux", "7", true, "os/CentOS-Linux os-version/7-aarch64 tzp/1.55.4-10"},
      {"CentOS", "6.10", true, "os/CentOS os-version/6.10-aarch64 tzp/1.55.4-10"},
      {"Debian GNU/Linux", "12", true, "os/Debian-GNU/Linux os-version/12-aarch64 tzp/1.55.4-10"},
      {"veLinux GNU/Linux", "2", true, "os/veLinux-GNU/Linux os-version/2-aarch64 tzp/1.55.4-10"},
      {"centos linux", "7", false, "os/centos-linux os-version/7-aarch64 tzp/1.55.4-10"},
      {"debian", "12", false, "os/debian os-version/12-aarch64 tzp/1.55.4-10"},
      {"Ubuntu", "22.04", false, "os/Ubuntu os-version/22.04-aarch64 tzp/1.55.4-10"},
      {"linux", "Unknown", false, "os/linux os-version/Unknown-aarch64 tzp/1.55.4-10"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = Make(c.name, c.version);
    EXPECT_EQ(a->identity().osName, c.name);
    EXPECT_EQ(a->identity().osVersion, c.version + "-aarch64");
    EXPECT_EQ(a->identity().skipPkgSignatureCheck, c.skipSignature);
    EXPECT_EQ(a->host().identity().skipPkgSignatureCheck, c.skipSignature);
    EXPECT_EQ(a->identity().heartbeatUserAgent, c.userAgentBase + " api/heartbeat");
    EXPECT_EQ(a->identity().updateUserAgent, c.userAgentBase + " api/update-info");
  }
}

TEST_F(AgentTest, CreatesAMissingCacheDirectoryButNotItsParents) {
  struct Case {
    std::string dir;
    bool exists_before;
    bool logged;
    bool exists_after;
  };
  fs::create_directories(dir.Join("present"));
  const Case cases[] = {
      {dir.Join("cache"), false, true, true},
      {dir.Join("present"), true, false, true},
      {dir.Join("no/parent"), false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    testing::LogCapture log;
    config->Agent.CacheDir.Linux = c.dir;
    Make();
    std::string line =
        "The updater cache directory " + c.dir + " does not exist. Creating directory...";
    EXPECT_EQ(log.Contains(line), c.logged);
    EXPECT_EQ(fs::is_directory(c.dir), c.exists_after);
  }
  struct stat st {};
  ASSERT_EQ(::stat(dir.Join("cache").c_str(), &st), 0);
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0770 & ~mask);
}

TEST_F(AgentTest, RepositoryTableHoldsEachUrlOncePerRegion) {
  auto repo = [](std::optional<std::string> url, std::optional<std::string> region) {
    instanceagent::Repo r;
    r.Url = std::move(url);
    r.Region = std::move(region);
    return r;
  };
  config->Agent.Repos = {repo("https://a", "xyz"),  repo("https://b", "xyz"),
                         repo("https://a", "xyz"),  repo("https://c", "abc"),
                         repo(std::nullopt, "abc"), repo("https://d", std::nullopt)};
  auto a = Make();
  std::map<std::string, std::set<std::string>> want = {{"abc", {"https://c"}},
                                                       {"xyz", {"https://a", "https://b"}}};
  EXPECT_EQ(a->upgradeJob().discovery().repositories().repos(), want);
}

// The buffer holds at most 1024 bytes: a message is stored whole while the buffer's length plus
// its own stays below 1024 (its newline takes the last byte). One that does not fit is kept as
// far as it fits, with a visible cut mark, so the most useful report (a failed download with
// the service's error, often 900 bytes and more) reaches the service at least in part; the
// refusal line is logged whether it was cut or left out.
TEST_F(AgentTest, MessageBufferHoldsAtMost1024BytesAndCutsWhatDoesNotFit) {
  struct Case {
    size_t first;        // a first message of this many bytes (none when 0)
    size_t second;       // then a second one
    std::string stored;  // what of the second is in the buffer, after the first and its newline
    bool refused;        // "Log message length exceeds max limit of 1024 bytes" was logged
  };
  const Case cases[] = {
      // 999 bytes plus their newline fill 1000.
      {999, 22, std::string(22, 'y') + "\n", false},
      // 1000 + 23 = 1023: whole, and the buffer holds 1000 + 23 + 1 = 1024 bytes.
      {999, 23, std::string(23, 'y') + "\n", false},
      // 1000 + 24 = 1024: the first message to be cut, to the same 1024 bytes.
      {999, 24, std::string(10, 'y') + "...(24 bytes)\n", true},
      {100, 5000, std::string(907, 'y') + "...(5000 bytes)\n", true},
      // No room left for even the mark: left out.
      {1010, 100, "", true},
      {1022, 1, "", true},
      // A single message larger than the whole buffer.
      {0, 3993752, std::string(1005, 'y') + "...(3993752 bytes)\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.first << " + " << c.second);
    testing::LogCapture log;
    auto a = Make();
    std::string expected;
    if (c.first > 0) {
      a->messages().logMessagesf("%s", std::string(c.first, 'x'));
      expected = std::string(c.first, 'x') + "\n";
    }
    a->messages().logMessagesf("%s", std::string(c.second, 'y'));
    std::string all = a->messages().getLogMessages();
    EXPECT_EQ(all, expected + c.stored);
    EXPECT_LE(all.size(), 1024u);
    EXPECT_EQ(Matching(log.Messages(), "max limit").size(), c.refused ? 1u : 0u);
    if (c.refused) {
      EXPECT_TRUE(log.Contains("Log message length exceeds max limit of 1024 bytes"));
    }
    EXPECT_EQ(a->messages().getLogMessages(), "");
  }
}

// A heartbeat that was not delivered gives its messages back: they come first, newer reports
// follow within the bound, the oldest kept when it is reached.
TEST_F(AgentTest, PutBackMessagesGoInFrontOfNewerOnesWithinTheBound) {
  testing::LogCapture log;
  auto a = Make();
  a->messages().logMessagesf("newer report");
  a->messages().putBackLogMessages("old report\n");
  EXPECT_EQ(a->messages().getLogMessages(), "old report\nnewer report\n");

  a->messages().logMessagesf("%s", std::string(500, 'n'));
  a->messages().putBackLogMessages(std::string(599, 'o') + "\n");
  std::string all = a->messages().getLogMessages();
  EXPECT_EQ(all, std::string(599, 'o') + "\n" + std::string(409, 'n') + "...(500 bytes)\n");
  EXPECT_EQ(all.size(), 1024u);
  EXPECT_TRUE(log.Contains(
      "Messages of an undelivered heartbeat put back; newer messages cut to fit the max limit of "
      "1024 bytes"));

  a->messages().logMessagesf("%s", std::string(50, 'n'));
  a->messages().putBackLogMessages(std::string(1015, 'o') + "\n");
  EXPECT_EQ(a->messages().getLogMessages(), std::string(1015, 'o') + "\n");
  EXPECT_TRUE(log.Contains(
      "Messages of an undelivered heartbeat put back; 51 bytes of newer messages dropped to fit "
      "the max limit of 1024 bytes"));
  a->messages().putBackLogMessages("");
  EXPECT_EQ(a->messages().getLogMessages(), "");

  // What was put back is marked as such for the heartbeat, at the start of the buffer; two
  // heartbeat runs that put back one after the other leave one marked start.
  a->messages().putBackLogMessages("first run\n");
  a->messages().logMessagesf("newer");
  a->messages().putBackLogMessages("second run\n");
  a->messages().logMessagesf("newest");
  MessageBuffer::TakenMessages taken = a->messages().takeLogMessages();
  EXPECT_EQ(taken.text, "second run\nfirst run\nnewer\nnewest\n");
  EXPECT_EQ(taken.returned, std::string("second run\nfirst run\n").size());
  EXPECT_EQ(a->messages().takeLogMessages().returned, 0u);
}

TEST_F(AgentTest, MessageBufferHoldsItsBoundUnderConcurrentReportsAndReads) {
  testing::LogCapture log;
  auto a = Make();
  std::atomic<bool> done{false};
  std::string drained;
  std::thread reader([&] {
    while (!done.load()) {
      std::string chunk = a->messages().getLogMessages();
      EXPECT_LT(chunk.size(), 1025u);
      drained += chunk;
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) a->messages().logMessagesf("writer %d message %03d", t, i);
    });
  }
  for (auto& w : writers) w.join();
  done = true;
  reader.join();
  drained += a->messages().getLogMessages();
  // Every stored message is whole, or its start with the cut mark, and ends with its newline.
  for (const auto& line : base::Split(drained, "\n")) {
    if (!line.empty()) {
      EXPECT_THAT(line, ::testing::AnyOf(StartsWith("writer "), EndsWith("...(20 bytes)")));
    }
  }
}

TEST_F(AgentTest, StartRegistersBothJobsWithTheDefaultTimings) {
  testing::LogCapture log;
  auto a = Make();
  ASSERT_TRUE(a->Start(service).ok());

  // Heartbeat: no delay, jitter below 120 s; upgrade: 3600 s plus jitter; and the loop.
  ASSERT_TRUE(clock->BlockUntilDeadline(kStart + seconds(119)));
  ASSERT_TRUE(clock->BlockUntilDeadline(kStart + seconds(3719)));
  ASSERT_TRUE(clock->BlockUntilDeadline(base::SystemTime::max()));

  clock->Advance(seconds(119));
  ASSERT_TRUE(heartbeats->WaitFor(1));  // at once on registration
  ASSERT_TRUE(clock->BlockUntilDeadline(kStartWhole + seconds(119 + 10800)));
  clock->Advance(seconds(3600));
  ASSERT_TRUE(upgrades->WaitFor(1));
  ASSERT_TRUE(clock->BlockUntilDeadline(kStartWhole + seconds(3719 + 3600)));

  ASSERT_TRUE(a->Stop(service).ok());
  EXPECT_TRUE(clock->Deadlines().empty());
  EXPECT_EQ(heartbeats->value(), 1);
  EXPECT_EQ(upgrades->value(), 1);

  auto lines = log.Messages();
  EXPECT_THAT(lines, Contains("running on platform:[linux-systemd] in service mode"));
  EXPECT_THAT(Matching(lines, "heartbeater"),
              ElementsAre("Waiting 1m59s before scheduling heartbeater",
                          "Scheduling heartbeater to run every 3h0m0s"));
  EXPECT_THAT(Matching(lines, "upgrader"), ElementsAre("Waiting 1h1m59s before scheduling upgrader",
                                                       "Scheduling upgrader to run every 1h0m0s"));
  auto tail = std::vector<std::string>(lines.end() - 2, lines.end());
  EXPECT_THAT(tail, ElementsAre("stopping updater", "stopping cron jobs"));
  // The mode line comes first, then the start sequence.
  auto starting = std::find(lines.begin(), lines.end(), "starting updater");
  ASSERT_NE(starting, lines.end());
  EXPECT_LT(
      std::find(lines.begin(), lines.end(), "running on platform:[linux-systemd] in service mode"),
      starting);
}

TEST_F(AgentTest, ConfiguredTimingsAreAdjustedBeforeScheduling) {
  struct Case {
    const char* name;
    int64_t hbInterval, hbDelay, hbJitter, upInterval, upDelay, upJitter;
    std::vector<std::string> heartbeater, upgrader;
  };
  const Case cases[] = {
      {"negative upgrade period switches the upgrade job off",
       0,
       0,
       0,
       -1,
       0,
       0,
       {"Waiting 1m59s before scheduling heartbeater",
        "Scheduling heartbeater to run every 3h0m0s"},
       {}},
      {"periods below ten seconds take the defaults",
       -3,
       0,
       0,
       5,
       0,
       0,
       {"Waiting 1m59s before scheduling heartbeater",
        "Scheduling heartbeater to run every 3h0m0s"},
       {"Waiting 1h1m59s before scheduling upgrader", "Scheduling upgrader to run every 1h0m0s"}},
      {"configured values are kept",
       600,
       5,
       1,
       7200,
       60,
       10,
       {"Waiting 5s before scheduling heartbeater", "Scheduling heartbeater to run every 10m0s"},
       {"Waiting 1m9s before scheduling upgrader", "Scheduling upgrader to run every 2h0m0s"}},
      {"ten seconds is allowed, negative delays and jitters take the defaults",
       10,
       -5,
       -1,
       10,
       -7,
       0,
       {"Waiting 1m59s before scheduling heartbeater", "Scheduling heartbeater to run every 10s"},
       {"Waiting 1h1m59s before scheduling upgrader", "Scheduling upgrader to run every 10s"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture log;
    config->Agent.HeartbeatInterval = c.hbInterval;
    config->Agent.HeartbeatInitDelay = c.hbDelay;
    config->Agent.HeartbeatInitJitter = c.hbJitter;
    config->Agent.UpgradeInterval = c.upInterval;
    config->Agent.UpgradeInitDelay = c.upDelay;
    config->Agent.UpgradeInitJitter = c.upJitter;
    clock->Set(kStart);
    heartbeats = std::make_shared<Counter>();
    upgrades = std::make_shared<Counter>();
    auto a = Make();
    a->start();
    size_t jobs = c.upgrader.empty() ? 1 : 2;
    ASSERT_TRUE(clock->BlockUntilWaiters(jobs + 1));
    clock->Advance(seconds(2 * 3600));
    ASSERT_TRUE(heartbeats->WaitFor(1));
    if (!c.upgrader.empty()) {
      ASSERT_TRUE(upgrades->WaitFor(1));
    }
    ASSERT_TRUE(a->Stop(service).ok());
    auto lines = log.Messages();
    EXPECT_EQ(Matching(lines, "heartbeater"), c.heartbeater);
    EXPECT_EQ(Matching(lines, "upgrader"), c.upgrader);
    EXPECT_EQ(a->cronScheduler().Entries().size(), jobs);
  }
}

// A job whose first run hangs until `release` is counted; every run counts in `runs`.
std::shared_ptr<scheduler::Job> FirstRunHangs(std::shared_ptr<Counter> runs,
                                              std::shared_ptr<Counter> release) {
  auto n = std::make_shared<std::atomic<int>>(0);
  return std::make_shared<scheduler::FuncJob>([runs, release, n] {
    const bool first = ++*n == 1;
    runs->Add();
    if (first) release->WaitFor(1);
  });
}

// The heartbeat's immediate first run may hang (a service that never answers): the first
// scheduled heartbeat still goes out, as only scheduled runs keep each other apart. The upgrade
// job has one run at a time, its immediate run included: its first scheduled run is skipped.
TEST_F(AgentTest, AHangingFirstHeartbeatDoesNotHoldTheScheduledOneButAHangingUpgradeDoes) {
  testing::LogCapture log;
  logger::SetDebug(true);
  config->Agent.HeartbeatInterval = 10;
  config->Agent.HeartbeatInitDelay = 5;
  config->Agent.HeartbeatInitJitter = 1;
  config->Agent.UpgradeInterval = 10;
  config->Agent.UpgradeInitDelay = 5;
  config->Agent.UpgradeInitJitter = 1;
  auto release = std::make_shared<Counter>();
  heartbeatJob = FirstRunHangs(heartbeats, release);
  upgradeJob = FirstRunHangs(upgrades, release);
  auto a = Make();
  a->start();
  ASSERT_TRUE(clock->BlockUntilWaiters(3));  // two initial waits and the scheduler's loop
  clock->Advance(seconds(5));
  ASSERT_TRUE(heartbeats->WaitFor(1));  // both immediate runs, now hanging
  ASSERT_TRUE(upgrades->WaitFor(1));

  ASSERT_TRUE(clock->BlockUntilDeadline(kStartWhole + seconds(15)));
  clock->Advance(seconds(10));
  EXPECT_TRUE(heartbeats->WaitFor(2));
  EXPECT_TRUE(log.WaitFor("Skipping a run of upgrader: the previous run has not ended"));
  EXPECT_EQ(upgrades->value(), 1);
  EXPECT_TRUE(Matching(log.Messages(), "Skipping a run of heartbeater").empty());

  release->Add();
  ASSERT_TRUE(a->Stop(service).ok());
  logger::SetDebug(false);
}

TEST_F(AgentTest, StopDuringTheInitialWaitsAbandonsBothJobs) {
  testing::LogCapture log;
  auto a = Make();
  ASSERT_TRUE(a->Start(service).ok());
  ASSERT_TRUE(clock->BlockUntilWaiters(3));
  clock->Advance(seconds(30));
  ASSERT_TRUE(a->Stop(service).ok());
  ASSERT_TRUE(log.WaitFor("Stopping before scheduling heartbeater after 30s"));
  ASSERT_TRUE(log.WaitFor("Stopping before scheduling upgrader after 30s"));
  EXPECT_TRUE(a->cronScheduler().Entries().empty());
  EXPECT_EQ(heartbeats->value() + upgrades->value(), 0);
}

// Messages reported since the last heartbeat cannot reach the service once the updater stops:
// their drop is logged with its size, and a stop with nothing reported logs no drop.
TEST_F(AgentTest, AStopLogsTheDropOfMessagesNoHeartbeatDelivered) {
  for (bool reported : {true, false}) {
    SCOPED_TRACE(reported);
    testing::LogCapture log;
    auto a = Make();
    if (reported) a->messages().logMessagesf("Failed to install %s", "pkg");
    ASSERT_TRUE(a->Stop(service).ok());
    const std::string dropped =
        "Dropped 22 bytes of reported messages: the updater stopped before a heartbeat "
        "delivered them";
    EXPECT_EQ(log.Contains(dropped), reported) << log.All();
  }
}

TEST_F(AgentTest, AStopThatOvertakesTheStartSequenceLeavesTheSchedulerStopped) {
  testing::LogCapture log;
  auto a = Make();
  ASSERT_TRUE(a->Stop(service).ok());
  a->start();
  ASSERT_TRUE(log.WaitFor("Stopping before scheduling heartbeater after 0s"));
  ASSERT_TRUE(log.WaitFor("Stopping before scheduling upgrader after 0s"));
  // No loop thread waits on the clock: the scheduler was never started.
  EXPECT_THAT(clock->Deadlines(), Not(Contains(base::SystemTime::max())));
}

TEST_F(AgentTest, UbuntuHoldsSnapRefreshesFirstAndReportsAFailure) {
  struct Case {
    std::string osName;
    bool snapPresent;
    bool held;
    std::string messages;  // prefix / suffix of the buffer, empty for none
  };
  const std::string running =
      "Running on ubuntu OS. trying to run command to hold snap auto refreshes\n";
  const Case cases[] = {
      {"Ubuntu", true, true, running},
      {"UBUNTU", true, true, running},
      {"ubuntu", false, false, running + "Snap Hold failed: "},
      {"Ubuntu Core", true, false, ""},
      {"Debian GNU/Linux", true, false, ""},
  };
  const std::string snap = dir.WriteFile("bin/snap", "#!/bin/sh\n", 0755);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.osName);
    testing::LogCapture log;
    paths.snap = c.snapPresent ? snap : dir.Join("bin/missing-snap");
    runner = std::make_shared<testing::RecordingRunner>();
    auto a = Make(c.osName, "22.04");
    a->start();
    ASSERT_TRUE(log.WaitFor("starting updater"));
    ASSERT_TRUE(a->Stop(service).ok());
    ASSERT_TRUE(log.WaitFor("Stopping before scheduling heartbeater"));
    ASSERT_TRUE(log.WaitFor("Stopping before scheduling upgrader"));
    std::string buffer = a->messages().getLogMessages();
    EXPECT_EQ(runner->specs().size(), c.held ? 1u : 0u);
    if (c.messages.empty()) {
      EXPECT_EQ(buffer, "");
    } else if (c.held) {
      EXPECT_EQ(buffer, c.messages);
    } else {
      // The failure keeps its own newline, so the buffer ends with two.
      EXPECT_THAT(buffer, AllOf(StartsWith(c.messages),
                                EndsWith(". Cant put a hold on Snap Refresh...\n\n")));
    }
    // The hold comes before the jobs are registered.
    auto lines = log.Messages();
    auto starting = std::find(lines.begin(), lines.end(), "starting updater");
    if (!c.messages.empty()) {
      auto ubuntu = std::find(lines.begin(), lines.end(), running.substr(0, running.size() - 1));
      EXPECT_LT(ubuntu, starting);
    }
  }
}

TEST(GuardStartDeathTest, AFaultInTheStartSequenceIsLoggedAndEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(guardStart([] { throw std::runtime_error("nil pointer dereference"); }),
              ::testing::ExitedWithCode(2),
              "fatal error in start will panicnil pointer dereference");
  bool ran = false;
  guardStart([&] { ran = true; });
  EXPECT_TRUE(ran);
}

TEST_F(AgentTest, CachedClientIsMadeOnceForConcurrentCallers) {
  CachedClient<int> slot;
  std::atomic<int> made{0};
  std::vector<std::thread> callers;
  std::vector<std::shared_ptr<int>> got(8);
  for (int i = 0; i < 8; ++i) {
    callers.emplace_back([&, i] {
      auto r = slot.GetOrCreate([&]() -> base::Result<std::shared_ptr<int>> {
        ++made;
        return std::make_shared<int>(7);
      });
      ASSERT_TRUE(r.ok());
      got[i] = *r;
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(made.load(), 1);
  for (const auto& p : got) EXPECT_EQ(p, got[0]);

  // A failed making keeps nothing; the next caller tries again.
  CachedClient<int> failing;
  auto r = failing.GetOrCreate(
      []() -> base::Result<std::shared_ptr<int>> { return base::Error("no region"); });
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(failing.Get(), nullptr);
}

}  // namespace
}  // namespace zorvex::updater
