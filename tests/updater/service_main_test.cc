/*
 * Tests the updater entry point in three layers. parseCommandLine turns arguments into a
 * CommandLine plus an exit status and help output. applyFlags installs those flags as process-wide
 * state that clients constructed later read. runUpdater drives start-up, service control and the
 * run loop. RunUpdaterTest replaces each outside dependency through MainDeps (config, clock and
 * jitter, runner, a FakeService that records control actions and can be made to fail, and a stderr
 * sink), then checks exit codes, stderr text and the ordered log.
 */
#include "updater/service_main.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/kyv/instancemetadata/instancemetadata.h"
#include "testing/fake_clock.h"
#include "testing/fake_metadata_server.h"
#include "testing/log_capture.h"
#include "testing/recording_runner.h"
#include "testing/temp_dir.h"
#include "updater/fake_service.h"

namespace zorvex::updater {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Flags take one or two dashes. A value comes after "=" or as the next argument, even one that
// starts with a dash, and only the first "=" splits. "-service=" leaves the value empty. Booleans
// accept forms such as 1 and F, and the last occurrence wins. An exitStatus of -1 means parsing
// succeeded and the program goes on.
TEST(ParseCommandLineTest, OptionsAndWhereParsingStops) {
  struct Case {
    std::vector<std::string> args;
    CommandLine want;
  };
  // Builds an expected CommandLine by applying a setter to a default one.
  auto with = [](auto set) {
    CommandLine c;
    set(c);
    return c;
  };
  const Case cases[] = {
      {{}, {}},
      {{"-service=install"}, with([](CommandLine& c) { c.service = "install"; })},
      {{"--service", "stop"}, with([](CommandLine& c) { c.service = "stop"; })},
      {{"-service="}, {}},
      {{"-service", "-debug"}, with([](CommandLine& c) { c.service = "-debug"; })},
      {{"-debug", "--dev=true"}, with([](CommandLine& c) { c.debug = c.dev = true; })},
      {{"-debug", "-debug=false"}, {}},
      {{"-debug=1", "-dev=F"}, with([](CommandLine& c) { c.debug = true; })},
      {{"-agent-config", "/a.yml", "-metadata-config=/m.json", "--kyv-config=/k=v"},
       with([](CommandLine& c) {
         c.agentConfig = "/a.yml";
         c.metadataConfig = "/m.json";
         c.kyvConfig = "/k=v";
       })},
      // The first argument that is not an option ends parsing.
      {{"word", "-debug"}, {}},
      {{"-dev", "word", "-debug"}, with([](CommandLine& c) { c.dev = true; })},
      {{"-", "-debug"}, {}},
      {{"--", "-debug"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto parsed = parseCommandLine("updater", c.args);
    ASSERT_EQ(parsed.exitStatus, -1) << parsed.output;
    EXPECT_EQ(parsed.flags.service, c.want.service);
    EXPECT_EQ(parsed.flags.debug, c.want.debug);
    EXPECT_EQ(parsed.flags.dev, c.want.dev);
    EXPECT_EQ(parsed.flags.agentConfig, c.want.agentConfig);
    EXPECT_EQ(parsed.flags.kyvConfig, c.want.kyvConfig);
    EXPECT_EQ(parsed.flags.metadataConfig, c.want.metadataConfig);
  }
}

// Help ends parsing at once, so a "-bogus" after "-h" is never reported and the status is 0, while
// a bad option gives status 2. In both cases the output holds the usage summary with each option's
// help text.
TEST(ParseCommandLineTest, HelpExitsZeroAndBadOptionsExitTwoWithTheSummary) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string error;
  };
  const Case cases[] = {
      {{"-h"}, 0, ""},
      {{"-help"}, 0, ""},
      {{"--help"}, 0, ""},
      {{"-dev", "-h", "-bogus"}, 0, ""},
      {{"-bogus"}, 2, "flag provided but not defined: -bogus"},
      {{"-debug=maybe"}, 2, "invalid boolean value \"maybe\" for -debug"},
      {{"-agent-config"}, 2, "flag needs an argument: -agent-config"},
      {{"---service=x"}, 2, "bad flag syntax: ---service=x"},
      {{"-=x"}, 2, "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto parsed = parseCommandLine("updater", c.args);
    EXPECT_EQ(parsed.exitStatus, c.status);
    EXPECT_THAT(parsed.output, HasSubstr(c.error));
    // Every option with its help text.
    for (const char* help :
         {"control the system service.", "enable debug logging", "enable dev runs",
          "kyv config file", "agent config yml file", "metadata config json file"}) {
      EXPECT_THAT(parsed.output, HasSubstr(help));
    }
  }
}

// runUpdater with a fake service and a captured log.
// -metadata-config reaches the metadata client: a client made after the flags were applied
// takes the instance document from the file and asks the service nothing; without the option
// the service is asked.
TEST(ApplyFlagsTest, MetadataConfigMakesTheMetadataClientReadTheFile) {
  testing::TempDir dir;
  testing::FakeMetadataServer server;
  server.SetInstance(R"({"id":"kyvid1.instance.service"})");
  const std::string file = dir.WriteFile("metadata.json", R"({"id":"kyvid1.instance.file"})");
  instancemetadata::ClientOptions options;
  options.metadata_ip = server.host();

  // The flags become visible through Flags(), and a client constructed afterwards reads the
  // instance document from the file without sending a request.
  applyFlags(parseCommandLine("updater", {"-metadata-config=" + file}).flags);
  EXPECT_EQ(Flags().metadataConfig, file);
  EXPECT_EQ(instancemetadata::Client(options).GetId(), "kyvid1.instance.file");
  EXPECT_EQ(server.RequestCount(), 0u);

  // Applying empty flags clears the file setting, so the next client asks the server. This also
  // keeps the file setting out of later tests.
  applyFlags(parseCommandLine("updater", {}).flags);
  EXPECT_EQ(instancemetadata::Client(options).GetId(), "kyvid1.instance.service");
  EXPECT_GT(server.RequestCount(), 0u);
}

// Deps() reads the fixture fields, which a test sets before calling runUpdater. configError and
// serviceError make start-up fail, and controlError and runError are handed to the FakeService.
class RunUpdaterTest : public ::testing::Test {
 protected:
  MainDeps Deps() {
    MainDeps deps;
    deps.loadConfig = [this]() -> base::Result<std::shared_ptr<const UpdateConfig>> {
      if (configError) return *configError;
      return std::shared_ptr<const UpdateConfig>(config);
    };
    deps.setupLogging = [](const UpdateConfig*) {};
    deps.agent.osNameVersion = [] {
      return std::make_pair(std::string("Zorvex Linux Server"), std::string("8.9"));
    };
    deps.agent.scheduler.clock = clock;
    // Jitter is deterministic: a bound of n always yields n - 1.
    deps.agent.scheduler.jitter = [](int64_t n) { return n - 1; };
    deps.agent.runner = std::make_shared<testing::RecordingRunner>();
    deps.newService =
        [this](service::Interface* handler,
               const service::Config& c) -> base::Result<std::unique_ptr<service::Service>> {
      if (serviceError) return *serviceError;
      // Keeps the service config that runUpdater built and shares the fake's action list, so both
      // can be inspected after runUpdater returns. actions stays null if no service was created.
      passed = c;
      auto s = std::make_unique<testing::FakeService>(handler);
      s->controlError = controlError;
      s->runError = runError;
      s->logger = serviceLogger;
      s->whileRunning = whileRunning;
      actions = s->actions;
      return std::unique_ptr<service::Service>(std::move(s));
    };
    deps.initServiceLogger = control::InitServiceLogger;
    deps.writeStderr = [this](const std::string& text) { stderrText += text; };
    return deps;
  }

  // Clears the global service logger so one test's RecordingServiceLogger does not receive
  // messages from the next test.
  void TearDown() override { control::SetServiceLogger(nullptr); }

  testing::TempDir dir;
  // Config whose Linux cache directory is the temp dir; loadConfig returns it unless configError
  // is set.
  std::shared_ptr<UpdateConfig> config = [this] {
    auto c = std::make_shared<UpdateConfig>();
    c->Agent.CacheDir.Linux = dir.path();
    return c;
  }();
  std::shared_ptr<testing::FakeClock> clock = std::make_shared<testing::FakeClock>();
  std::optional<base::Error> configError, serviceError, controlError, runError;
  std::shared_ptr<control::Logger> serviceLogger;
  service::Config passed;
  std::function<void()> whileRunning;
  std::shared_ptr<std::vector<std::string>> actions;
  std::string stderrText;
  testing::LogCapture log;
};

// Records each message with a one-letter level prefix and reports success for every message.
class RecordingServiceLogger final : public control::Logger {
 public:
  base::Status Error(const std::string& m) override { return Add("E " + m); }
  base::Status Warning(const std::string& m) override { return Add("W " + m); }
  base::Status Info(const std::string& m) override { return Add("I " + m); }
  std::vector<std::string> lines;

 private:
  base::Status Add(std::string line) {
    lines.push_back(std::move(line));
    return base::OkStatus();
  }
};

TEST_F(RunUpdaterTest, RunPathLogsInOrderAndExitsZero) {
  // The termination signal comes once both jobs wait for their first run.
  whileRunning = [this] {
    ASSERT_TRUE(log.WaitFor("before scheduling heartbeater"));
    ASSERT_TRUE(log.WaitFor("before scheduling upgrader"));
  };
  EXPECT_EQ(runUpdater(CommandLine{}, Deps()), 0);
  ASSERT_TRUE(log.WaitFor("Stopping before scheduling heartbeater"));
  ASSERT_TRUE(log.WaitFor("Stopping before scheduling upgrader"));
  EXPECT_EQ(stderrText, "");
  auto lines = log.Messages();
  // Keeps only the known milestone lines, in log order, so other messages in between do not
  // disturb the order check.
  std::vector<std::string> milestones;
  for (const auto& l : lines) {
    for (const char* m : {"updateInfo agent main starting", "current updater version 1.55.4-10",
                          "updateInfo service started running, blocking wait..",
                          "running on platform:[linux-systemd] in service mode", "starting updater",
                          "stopping updater", "stopping cron jobs", "Exiting."}) {
      if (l == m) milestones.push_back(l);
    }
  }
  EXPECT_THAT(milestones,
              ElementsAre("updateInfo agent main starting", "current updater version 1.55.4-10",
                          "updateInfo service started running, blocking wait..",
                          "running on platform:[linux-systemd] in service mode", "starting updater",
                          "stopping updater", "stopping cron jobs", "Exiting."));
  EXPECT_EQ(passed.Name, "ZorvexCloudAgentUpdater");
  EXPECT_EQ(passed.DisplayName, "Zorvex Cloud agent Updater");
  EXPECT_EQ(passed.Description, "Zorvex Cloud Infrastructure agent for management and monitoring.");
  EXPECT_THAT(passed.Dependencies,
              ElementsAre("Required=network.target", "After=network.online.target syslog.target"));
  EXPECT_EQ(passed.Executable, "");
  EXPECT_THAT(passed.Arguments, IsEmpty());
  // No system log here: the service logger could not be opened.
  EXPECT_TRUE(log.Contains("failed to initialize service logger"));
}

// A failing service run still exits with 0. The error is logged as the last line after "Exiting."
// and sent once to the service logger as an error entry with the "service exiting with err: "
// prefix.
TEST_F(RunUpdaterTest, ARunErrorIsLoggedAndSentToTheServiceLoggerButExitsZero) {
  auto recording = std::make_shared<RecordingServiceLogger>();
  serviceLogger = recording;
  runError = base::Error("Start: no handler");
  EXPECT_EQ(runUpdater(CommandLine{}, Deps()), 0);
  auto lines = log.Messages();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_THAT(std::vector<std::string>(lines.end() - 2, lines.end()),
              ElementsAre("Exiting.", "Start: no handler"));
  EXPECT_THAT(recording->lines, ElementsAre("E service exiting with err: Start: no handler"));
}

// A -service value reaches the service unchanged as a control action, unknown values included. On
// success nothing more is logged after the version line and stderr stays empty. On failure the
// usage line is logged, the error goes to stderr followed by a newline, and the status is 2.
TEST_F(RunUpdaterTest, ControlActions) {
  struct Case {
    std::string action;
    std::optional<base::Error> error;
    int status;
  };
  const Case cases[] = {
      {"start", std::nullopt, 0},
      {"install",
       base::Error("Failed to install Zorvex Cloud agent Updater: Init already exists: "
                   "/etc/systemd/system/ZorvexCloudAgentUpdater.service"),
       2},
      {"bogus", base::Error("Failed to bogus Zorvex Cloud agent Updater: Unknown action bogus"), 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    // A capture per case, so lines from earlier cases do not land in after.
    testing::LogCapture caseLog;
    stderrText.clear();
    controlError = c.error;
    CommandLine flags;
    flags.service = c.action;
    EXPECT_EQ(runUpdater(flags, Deps()), c.status);
    EXPECT_THAT(*actions, ElementsAre(c.action));
    auto lines = caseLog.Messages();
    auto version = std::find(lines.begin(), lines.end(), "current updater version 1.55.4-10");
    ASSERT_NE(version, lines.end());
    std::vector<std::string> after;
    for (auto it = version + 1; it != lines.end(); ++it) {
      // The logger-initialisation line is dropped, since only lines caused by the action are of
      // interest.
      if (*it != "failed to initialize service logger") after.push_back(*it);
    }
    if (c.status == 0) {
      EXPECT_THAT(after, IsEmpty());
      EXPECT_EQ(stderrText, "");
    } else {
      EXPECT_THAT(after, ElementsAre(R"(Usage: ["start" "stop" "restart" "install" "uninstall"])"));
      EXPECT_EQ(stderrText, c.error->message() + "\n");
    }
  }
}

// A config load failure stops start-up before anything is logged, and a service creation failure
// stops it before the blocking wait. Both write the error and a newline to stderr and return 2.
TEST_F(RunUpdaterTest, StartUpFailuresGoToStandardErrorWithStatusTwo) {
  configError = base::Error("open /work/updater.yml: no such file or directory");
  EXPECT_EQ(runUpdater(CommandLine{}, Deps()), 2);
  EXPECT_EQ(stderrText, "open /work/updater.yml: no such file or directory\n");
  EXPECT_THAT(log.Messages(), IsEmpty());

  configError.reset();
  stderrText.clear();
  serviceError = base::Error("no service system found");
  EXPECT_EQ(runUpdater(CommandLine{}, Deps()), 2);
  EXPECT_EQ(stderrText, "no service system found\n");
  EXPECT_FALSE(log.Contains("blocking wait"));
}

}  // namespace
}  // namespace zorvex::updater
