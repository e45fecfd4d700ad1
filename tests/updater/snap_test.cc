/*
 * Tests how PackageHost runs the snap refresh and hold commands: each is one bash -c line that
 * starts sudo and snap in a background subshell. The runner gets it in a new process group, with
 * output sent to a log file that is emptied first. The fixture points sudo and snap at stub
 * scripts in a temporary directory, and a RecordingRunner keeps every command spec. host() builds
 * a new PackageHost from the current paths and runner on each call, so a test that changes either
 * one must do so before calling it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "testing/log_capture.h"
#include "testing/recording_runner.h"
#include "testing/temp_dir.h"
#include "testing/wait_until.h"
#include "updater/package_host.h"

namespace zorvex::updater {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::HasSubstr;

class SnapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    paths.bash = "/bin/bash";
    paths.sudo = dir.WriteFile("bin/sudo", "#!/bin/sh\n", 0755);
    paths.snap = dir.WriteFile("bin/snap", "#!/bin/sh\n", 0755);
    paths.snapRefreshLog = dir.Join("log/snap-refresh.log");
    paths.snapHoldLog = dir.Join("log/snap-hold.log");
    fs::create_directories(dir.Join("log"));
  }
  PackageHost host() { return PackageHost(HostIdentity{.osName = "Ubuntu"}, runner, paths); }

  testing::TempDir dir;
  HostPaths paths;
  std::shared_ptr<testing::RecordingRunner> runner = std::make_shared<testing::RecordingRunner>();
};

TEST_F(SnapTest, RefreshMovesToTheChannelOfMajorAndMinor) {
  for (const std::string version : {"1.56.0-1", "1.56", "10.0.3+build.7"}) {
    SCOPED_TRACE(version);
    testing::LogCapture log;
    ASSERT_TRUE(host().snapRefresh(version).ok());
    // Keeps the text up to the second dot and adds ".x". For "10.0.3+build.7", the first dot is at
    // 2 and the next dot at 4, which gives "10.0.x". For "1.56" there is no second dot, so find
    // returns npos and substr keeps the whole string, which gives "1.56.x".
    std::string channel = version.substr(0, version.find('.', version.find('.') + 1)) + ".x";
    std::string text = "(" + paths.sudo + " " + paths.snap +
                       " refresh zorvex-cloud-agent --channel=" + channel +
                       "/stable --classic --amend) &";
    // The runner is shared by all loop iterations and its specs pile up, so back() is this
    // version's command and specs()[0] below is the first version's.
    const base::CommandSpec spec = runner->specs().back();
    EXPECT_EQ(spec.argv, (std::vector<std::string>{"/bin/bash", "-c", text}));
    EXPECT_TRUE(spec.new_process_group);
    EXPECT_EQ(spec.output_path, paths.snapRefreshLog);
    // A plain log line, written without the debug switch.
    EXPECT_THAT(log.Messages(), Contains("/bin/bash -c " + text + " executed with PID 4242"));
  }
  EXPECT_THAT(runner->specs()[0].argv[2], HasSubstr("--channel=1.56.x/stable"));
}

TEST_F(SnapTest, VersionWithoutAChannelStartsNothing) {
  // The list holds too few parts, empty parts, non-digit parts and shell metacharacters; none of
  // them may reach the shell.
  for (const std::string version :
       {"1", "", "1.", ".5", "1.x.0", "1.$(reboot).0", "1;2.3", "v1.56.0"}) {
    SCOPED_TRACE(version);
    auto s = host().snapRefresh(version);
    ASSERT_FALSE(s.ok());
    EXPECT_THAT(s.error().message(), HasSubstr("snap channel"));
  }
  EXPECT_TRUE(runner->specs().empty());
  // Refusal comes before the log file is opened, so it is never created.
  EXPECT_FALSE(fs::exists(paths.snapRefreshLog));
}

TEST_F(SnapTest, HoldCommandAndLogTruncation) {
  // Both logs hold old text, so the test can show that each command empties only its own log.
  dir.WriteFile("log/snap-hold.log", "earlier hold output\n");
  dir.WriteFile("log/snap-refresh.log", "earlier refresh output\n");
  ASSERT_TRUE(host().snapHold().ok());
  EXPECT_EQ(runner->specs().back().argv,
            (std::vector<std::string>{
                "/bin/bash", "-c",
                "(" + paths.sudo + " " + paths.snap + " refresh --hold zorvex-cloud-agent) &"}));
  EXPECT_EQ(runner->specs().back().output_path, paths.snapHoldLog);
  EXPECT_EQ(testing::ReadFile(paths.snapHoldLog), "");
  EXPECT_EQ(testing::ReadFile(paths.snapRefreshLog), "earlier refresh output\n");

  ASSERT_TRUE(host().snapRefresh("1.56.0-1").ok());
  EXPECT_EQ(testing::ReadFile(paths.snapRefreshLog), "");
}

TEST_F(SnapTest, FailuresBeforeAndAfterTheShell) {
  using Op = std::function<base::Status(const PackageHost&)>;
  const std::vector<std::pair<std::string, Op>> ops = {
      {"refresh", [](const PackageHost& h) { return h.snapRefresh("1.56.0-1"); }},
      {"hold", [](const PackageHost& h) { return h.snapHold(); }},
  };
  for (const auto& [name, op] : ops) {
    SCOPED_TRACE(name);
    struct Case {
      std::string what;
      std::function<void(HostPaths&)> setup;
      bool logged;
    };
    // A missing snap or sudo fails with an error that is also logged. A missing bash fails without
    // a log line. In every case the failure comes before any log file is opened.
    for (const Case& c : std::vector<Case>{
             {"snap", [&](HostPaths& p) { p.snap = dir.Join("bin/no-snap"); }, true},
             {"sudo", [&](HostPaths& p) { p.sudo = dir.Join("bin/no-sudo"); }, true},
             {"bash", [&](HostPaths& p) { p.bash = dir.Join("bin/no-bash"); }, false},
         }) {
      SCOPED_TRACE(c.what);
      HostPaths saved = paths;
      c.setup(paths);
      testing::LogCapture log;
      auto s = op(host());
      // Restored before the assertions so that a failing case cannot leave the next case, or the
      // existence check below, with broken paths.
      paths = saved;
      ASSERT_FALSE(s.ok());
      EXPECT_THAT(s.error().message(), HasSubstr("no-" + c.what));
      EXPECT_EQ(log.Messages(), c.logged ? std::vector<std::string>{s.error().message()}
                                         : std::vector<std::string>{});
      EXPECT_FALSE(fs::exists(paths.snapRefreshLog) || fs::exists(paths.snapHoldLog))
          << "fails before any file is opened";
    }
  }

  // The log directory is missing.
  paths.snapHoldLog = dir.Join("no-dir/snap-hold.log");
  testing::LogCapture log;
  auto s = host().snapHold();
  ASSERT_FALSE(s.ok());
  // The expected text for a log file whose directory does not exist.
  std::string openErr = "open " + paths.snapHoldLog + ": no such file or directory";
  EXPECT_EQ(s.error().message(), openErr);
  EXPECT_THAT(log.Messages(),
              Contains("Failed to create " + paths.snapHoldLog + ". Error " + openErr));

  // The shell cannot be started.
  runner = std::make_shared<testing::RecordingRunner>(
      [](const base::CommandSpec&) -> base::Result<base::CommandResult> {
        return base::Error("fork/exec /bin/bash: out of memory");
      });
  // Takes the failing runner because host() reads runner on each call; the capture from above
  // still records the failure line.
  auto started = host().snapRefresh("1.56.0-1");
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().message(), "fork/exec /bin/bash: out of memory");
  EXPECT_THAT(
      log.Messages(),
      Contains(HasSubstr("--amend) & failed with error: fork/exec /bin/bash: out of memory")));
}

// The command text, run by the real shell, gives the snap tool the intended words.
TEST_F(SnapTest, RealShellPassesTheWords) {
  std::string argvFile = dir.Join("snap.argv");
  // The stub sudo execs its arguments unchanged, so snap sees the exact words the shell split.
  paths.sudo = dir.WriteFile("bin/sudo", "#!/bin/bash\nexec \"$@\"\n", 0755);
  // Writes the arguments to a temporary file and then moves it, so the waiting loop never reads a
  // half-written file.
  paths.snap = dir.WriteFile("bin/snap",
                             "#!/bin/bash\necho snap output\nprintf '%s|' \"$@\" > " + argvFile +
                                 ".tmp\nmv " + argvFile + ".tmp " + argvFile + "\n",
                             0755);
  PackageHost real(HostIdentity{.osName = "Ubuntu"}, base::DefaultCommandRunner(), paths);
  ASSERT_TRUE(real.snapRefresh("1.56.0-1").ok());
  // The command runs in the background, so snapRefresh returns before snap has run.
  testing::WaitUntil([&] { return fs::exists(argvFile); }, std::chrono::seconds(20));
  EXPECT_EQ(testing::ReadFile(argvFile),
            "refresh|zorvex-cloud-agent|--channel=1.56.x/stable|--classic|--amend|");
  EXPECT_EQ(testing::ReadFile(paths.snapRefreshLog), "snap output\n");
}

}  // namespace
}  // namespace zorvex::updater
