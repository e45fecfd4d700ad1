/*
 * Tests the service layer against a fake machine laid out under a temporary directory: which
 * service system it picks, the interactive check, each control action's commands and files, the
 * rendered templates, and how Run handles signals. FakeMachine writes the proc and etc files that
 * detection reads and points an Environment at them. It also supplies a RecordingRunner and a
 * RecordingSleeper, so commands and waits are recorded rather than carried out. Each case builds a
 * fresh machine, writes one system's marker file, creates the Service through New, then compares
 * recorded commands, written files and returned messages with fixed expectations.
 */
#include "service/service.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/strings.h"
#include "service/expected_files.h"
#include "service/templates.h"
#include "testing/fake_clock.h"
#include "testing/temp_dir.h"

namespace zorvex::service {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using zorvex::testing::ReadFile;
using zorvex::testing::RecordingSleeper;
using zorvex::testing::TempDir;

// Records every command; answers from a table keyed by the command's first word.
class RecordingRunner final : public base::CommandRunner {
 public:
  // Joins argv with spaces for the log, but answers by argv[0] alone, so one Answer covers every
  // subcommand of a program. argv[0] is read unchecked, so every spec needs at least one argument.
  base::Result<base::CommandResult> Run(const base::CommandSpec& spec) override {
    commands.push_back(base::JoinStrings(spec.argv, " "));
    auto it = answers.find(spec.argv[0]);
    // An unanswered program gets a default CommandResult, and the action cases pass with no
    // answers set, so this default counts as success.
    if (it == answers.end()) return base::CommandResult{};
    return it->second;
  }
  // insert_or_assign means a later Answer for the same program replaces the earlier one instead of
  // being ignored.
  void Answer(const std::string& command, base::Result<base::CommandResult> result) {
    answers.insert_or_assign(command, std::move(result));
  }
  std::vector<std::string> commands;
  // Keys are exact argv[0] strings: the fake initctl must be registered by its full path, while
  // "service" and "systemctl" are bare names.
  std::map<std::string, base::Result<base::CommandResult>> answers;
};

// Start and Stop both succeed and do nothing, for cases that only check detection, commands, files
// or messages.
class NullHandler final : public Interface {
 public:
  base::Status Start(Service&) override { return base::OkStatus(); }
  base::Status Stop(Service&) override { return base::OkStatus(); }
};

// Its values are the ones the expected unit and job lines are written against, so templates
// rendered from it compare line for line.
Config UpdaterConfig() {
  Config c;
  c.Name = "ZorvexCloudAgentUpdater";
  c.DisplayName = "Zorvex Cloud agent Updater";
  c.Description = "Zorvex Cloud Infrastructure agent for management and monitoring.";
  c.Dependencies = {"Required=network.target", "After=network.online.target syslog.target"};
  return c;
}

// Drops the empty piece after the final newline. Example: "a\nb\n" splits to {"a","b",""} and
// returns {"a","b"}. Text without a final newline records a failure and also loses its last real
// line.
std::vector<std::string> Lines(const std::string& text) {
  auto lines = base::Split(text, "\n");
  EXPECT_EQ(lines.back(), "") << "the last line must end with a newline";
  lines.pop_back();
  return lines;
}

// A machine laid out below a temporary directory: nothing marks any service system until a
// case adds it; the parent process is an ordinary shell.
struct FakeMachine {
  TempDir root;
  // Shared because Env hands the same runner to the Service while the test keeps reading its
  // commands.
  std::shared_ptr<RecordingRunner> runner = std::make_shared<RecordingRunner>();
  std::shared_ptr<RecordingSleeper> sleeper = std::make_shared<RecordingSleeper>();

  // pid 1's cgroup and name match no container and no systemd, and the parent 4242 is bash. Every
  // unit, job, init.d and rc directory exists, each created by its .keep file, so install can
  // write into it. No systemd run directory, udev bridge or initctl exists, which leaves detection
  // at unix-systemv.
  FakeMachine() {
    root.WriteFile("proc/1/cgroup", "0::/init.scope\n");
    root.WriteFile("proc/1/comm", "init\n");
    // Stat line format: pid, name in parentheses, state, then parent pid.
    root.WriteFile("proc/4242/stat", "4242 (bash) S 1 4242\n");
    for (const char* d : {"etc/systemd/system", "etc/init", "etc/init.d", "etc/rc0.d", "etc/rc1.d",
                          "etc/rc2.d", "etc/rc3.d", "etc/rc4.d", "etc/rc5.d", "etc/rc6.d"}) {
      root.WriteFile(std::string(d) + "/.keep", "");
    }
  }

  Environment Env() const {
    Environment env;
    env.systemd_run_dir = root.Join("run/systemd/system");
    env.proc_1_comm = root.Join("proc/1/comm");
    env.upstart_udev_bridge = root.Join("sbin/upstart-udev-bridge");
    env.initctl = root.Join("sbin/initctl");
    env.proc_1_cgroup = root.Join("proc/1/cgroup");
    // Filled in with a pid or a run level; the install test finds the rc links under etc/rc2.d and
    // the other levels.
    env.proc_stat_format = root.Join("proc/%d/stat");
    // Matches the stat file written in the constructor. The Interactive cases change it to 1, or
    // to a pid that has no stat file.
    env.parent_pid = 4242;
    env.systemd_unit_dir = root.Join("etc/systemd/system");
    env.upstart_job_dir = root.Join("etc/init");
    env.init_script_dir = root.Join("etc/init.d");
    env.rc_dir_format = root.Join("etc/rc%d.d");
    env.runner = runner;
    env.sleeper = sleeper;
    return env;
  }

  // Cases that need a changed Environment call New themselves instead. New may run commands while
  // detecting, such as initctl --version, which is why the log is cleared once it returns.
  std::unique_ptr<Service> Make(Interface* handler, Config config = UpdaterConfig()) {
    if (config.Executable.empty()) config.Executable = "/opt/zorvex/bin/updater";
    auto s = New(handler, config, Env());
    EXPECT_TRUE(s.ok());
    runner->commands.clear();  // detection's own commands are not the action's
    return std::move(s).value();
  }
};

TEST(ChooseSystem, FirstMatchingTestWins) {
  struct Case {
    const char* name;
    std::function<void(FakeMachine&)> prepare;
    const char* platform;
    std::vector<std::string> detection_commands;
  };
  // Together the cases show the order: the systemd run directory or a pid 1 name that is exactly
  // systemd once blanks are trimmed; then the udev bridge; then an initctl whose --version output
  // names upstart. Anything else is unix-systemv, and systemd markers win over upstart's.
  const std::vector<Case> cases = {
      {"nothing", [](FakeMachine&) {}, "unix-systemv", {}},
      {"systemd run directory",
       [](FakeMachine& m) { m.root.WriteFile("run/systemd/system/.keep", ""); },
       "linux-systemd",
       {}},
      {"pid 1 named systemd, blanks trimmed",
       [](FakeMachine& m) { m.root.WriteFile("proc/1/comm", " systemd\r\n"); },
       "linux-systemd",
       {}},
      {"pid 1 named systemd-something",
       [](FakeMachine& m) { m.root.WriteFile("proc/1/comm", "systemd-journal\n"); },
       "unix-systemv",
       {}},
      {"systemd before upstart",
       [](FakeMachine& m) {
         m.root.WriteFile("run/systemd/system/.keep", "");
         m.root.WriteFile("sbin/upstart-udev-bridge", "");
       },
       "linux-systemd",
       {}},
      {"upstart udev bridge",
       [](FakeMachine& m) { m.root.WriteFile("sbin/upstart-udev-bridge", ""); },
       "linux-upstart",
       {}},
      {"initctl that is upstart's",
       [](FakeMachine& m) {
         // Written with mode 0755 and answered under its full path, because the runner keys its
         // answers on argv[0].
         m.root.WriteFile("sbin/initctl", "", 0755);
         m.runner->Answer(m.root.Join("sbin/initctl"),
                          base::CommandResult{0, 0, "initctl (upstart 1.12.1)\nCopyright\n"});
       },
       "linux-upstart",
       {"sbin/initctl --version"}},
      {"initctl of another init",
       [](FakeMachine& m) {
         m.root.WriteFile("sbin/initctl", "", 0755);
         m.runner->Answer(m.root.Join("sbin/initctl"),
                          base::CommandResult{0, 0, "initctl 2.0 (sysvinit)\n"});
       },
       "unix-systemv",
       {"sbin/initctl --version"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMachine m;
    c.prepare(m);
    NullHandler h;
    auto s = New(&h, UpdaterConfig(), m.Env());
    ASSERT_TRUE(s.ok());
    EXPECT_EQ((*s)->Platform(), c.platform);
    std::vector<std::string> expected;
    // Expected commands are written relative to the root and joined here, since the fake initctl
    // runs by its full path.
    for (const auto& cmd : c.detection_commands) expected.push_back(m.root.Join(cmd));
    EXPECT_EQ(m.runner->commands, expected);
  }
}

TEST(Interactive, ContainerParentAndParentName) {
  struct Case {
    const char* name;
    std::function<void(FakeMachine&, Environment&)> prepare;
    bool interactive;
  };
  // A docker or lxc entry within the first six cgroup lines of pid 1 gives true, even when the
  // parent is systemd. An unreadable cgroup file gives false. Otherwise a parent pid of 1 or a
  // parent named systemd gives false, and anything else gives true, an unknown parent name
  // included.
  const std::vector<Case> cases = {
      {"started from a shell", [](FakeMachine&, Environment&) {}, true},
      {"docker in the sixth cgroup line",
       [](FakeMachine& m, Environment& env) {
         // Six lines, with the sixth the last one searched. parent_pid 1 shows that the container
         // entry wins over a parent that would otherwise mean non-interactive.
         m.root.WriteFile("proc/1/cgroup", "1:a:/\n2:b:/\n3:c:/\n4:d:/\n5:e:/\n6:f:/docker/ab\n");
         env.parent_pid = 1;
       },
       true},
      {"lxc in the first line",
       [](FakeMachine& m, Environment& env) {
         m.root.WriteFile("proc/1/cgroup", "1:name=systemd:/lxc/c1\n");
         m.root.WriteFile("proc/4242/stat", "4242 (systemd) S 1\n");
       },
       true},
      {"docker only in the seventh line does not count",
       [](FakeMachine& m, Environment& env) {
         // The same file with a seventh line: the docker entry there is not seen, so parent_pid 1
         // decides and gives false.
         m.root.WriteFile("proc/1/cgroup",
                          "1:a:/\n2:b:/\n3:c:/\n4:d:/\n5:e:/\n6:f:/\n7:g:/docker/ab\n");
         env.parent_pid = 1;
       },
       false},
      {"unreadable cgroup file",
       [](FakeMachine&, Environment& env) { env.proc_1_cgroup = "/nonexistent/cgroup"; }, false},
      {"parent is process 1", [](FakeMachine&, Environment& env) { env.parent_pid = 1; }, false},
      {"parent is systemd",
       [](FakeMachine& m, Environment&) {
         m.root.WriteFile("proc/4242/stat", "4242 (systemd) S 1 4242\n");
       },
       false},
      {"parent name with blanks and parentheses is cut at the first ')'",
       [](FakeMachine& m, Environment&) {
         m.root.WriteFile("proc/4242/stat", "4242 (systemd) x) S 1\n");
       },
       false},
      {"parent's stat unreadable: empty name",
       [](FakeMachine&, Environment& env) { env.parent_pid = 999999; }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMachine m;
    // Copied before prepare, so a case can change paths or the parent pid of this Environment
    // alone.
    Environment env = m.Env();
    c.prepare(m, env);
    NullHandler h;
    auto s = New(&h, UpdaterConfig(), env);
    ASSERT_TRUE(s.ok());
    EXPECT_EQ((*s)->Interactive(), c.interactive);
  }
}

// Each action's commands and files, per service system.
struct ActionCase {
  // "systemd" or "upstart" writes that system's marker; "sysv" writes none and leaves the default
  // system.
  const char* system;  // marker to lay out
  const char* action;
  std::vector<std::string> commands;
};

void MarkSystem(FakeMachine& m, const std::string& system) {
  if (system == "systemd") m.root.WriteFile("run/systemd/system/.keep", "");
  if (system == "upstart") m.root.WriteFile("sbin/upstart-udev-bridge", "");
}

TEST(Control, CommandsPerSystemAndAction) {
  // Upstart install runs only initctl --version, whose answer picks the job's kill-signal line.
  // Upstart and sysv uninstall run no commands, and sysv restart is a stop followed by a start.
  const std::vector<ActionCase> cases = {
      {"systemd", "start", {"systemctl start ZorvexCloudAgentUpdater.service"}},
      {"systemd", "stop", {"systemctl stop ZorvexCloudAgentUpdater.service"}},
      {"systemd", "restart", {"systemctl restart ZorvexCloudAgentUpdater.service"}},
      {"systemd",
       "install",
       {"systemctl enable ZorvexCloudAgentUpdater.service", "systemctl daemon-reload"}},
      {"systemd", "uninstall", {"systemctl disable ZorvexCloudAgentUpdater.service"}},
      {"upstart", "start", {"initctl start ZorvexCloudAgentUpdater"}},
      {"upstart", "stop", {"initctl stop ZorvexCloudAgentUpdater"}},
      {"upstart", "restart", {"initctl restart ZorvexCloudAgentUpdater"}},
      {"upstart", "install", {"/sbin/initctl --version"}},
      {"upstart", "uninstall", {}},
      {"sysv", "start", {"service ZorvexCloudAgentUpdater start"}},
      {"sysv", "stop", {"service ZorvexCloudAgentUpdater stop"}},
      {"sysv",
       "restart",
       {"service ZorvexCloudAgentUpdater stop", "service ZorvexCloudAgentUpdater start"}},
      {"sysv", "install", {}},
      {"sysv", "uninstall", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.system) + " " + c.action);
    FakeMachine m;
    MarkSystem(m, c.system);
    NullHandler h;
    auto s = m.Make(&h);
    // All three files are written whichever system is marked, so each uninstall finds its own file
    // to remove.
    if (std::string(c.action) == "uninstall") {
      // Something to remove.
      m.root.WriteFile("etc/systemd/system/ZorvexCloudAgentUpdater.service", "x");
      m.root.WriteFile("etc/init/ZorvexCloudAgentUpdater.conf", "x");
      m.root.WriteFile("etc/init.d/ZorvexCloudAgentUpdater", "x");
    }
    auto st = s->Control(c.action);
    ASSERT_TRUE(st.ok()) << st.error().message();
    std::vector<std::string> expected = c.commands;
    for (auto& cmd : expected) {
      // 13 is the length of "/sbin/initctl", so "/sbin/initctl --version" becomes the fake root's
      // sbin/initctl followed by " --version".
      if (base::HasPrefix(cmd, "/sbin/initctl")) cmd = m.root.Join("sbin/initctl") + cmd.substr(13);
    }
    EXPECT_EQ(m.runner->commands, expected);
  }
}

// No marker, so sysv: restart asks the sleeper for one 50 ms wait between its stop and start.
// RecordingSleeper records the wait instead of sleeping.
TEST(Control, SystemVRestartWaitsBetweenStopAndStart) {
  FakeMachine m;
  NullHandler h;
  auto s = m.Make(&h);
  ASSERT_TRUE(s->Control("restart").ok());
  EXPECT_THAT(m.sleeper->waits(), ElementsAre(std::chrono::milliseconds(50)));
}

// Files run by root at boot are never writable by others, even with an empty creation mask.
TEST(Control, InstallWritesFilesWithTheirModes) {
  // With a zero mask, the modes come only from what install asks for: 0644 for the unit and the
  // job, 0755 for the init script. The old mask is put back at the end.
  const mode_t old_mask = ::umask(0);
  {
    FakeMachine m;
    MarkSystem(m, "systemd");
    NullHandler h;
    ASSERT_TRUE(m.Make(&h)->Control("install").ok());
    struct stat st {};
    ASSERT_EQ(
        ::stat(m.root.Join("etc/systemd/system/ZorvexCloudAgentUpdater.service").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
  }
  {
    FakeMachine m;
    MarkSystem(m, "upstart");
    NullHandler h;
    ASSERT_TRUE(m.Make(&h)->Control("install").ok());
    struct stat st {};
    ASSERT_EQ(::stat(m.root.Join("etc/init/ZorvexCloudAgentUpdater.conf").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
  }
  {
    FakeMachine m;
    NullHandler h;
    ASSERT_TRUE(m.Make(&h)->Control("install").ok());
    const std::string script = m.root.Join("etc/init.d/ZorvexCloudAgentUpdater");
    struct stat st {};
    ASSERT_EQ(::stat(script.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    // Run levels 2 to 5 get S50 start links and 0, 1 and 6 get K02 links; each is a symlink whose
    // target is the script's full path.
    for (const char* link : {"etc/rc2.d/S50", "etc/rc3.d/S50", "etc/rc4.d/S50", "etc/rc5.d/S50",
                             "etc/rc0.d/K02", "etc/rc1.d/K02", "etc/rc6.d/K02"}) {
      // readlink does not terminate the buffer, so the string is built from the returned length n.
      char target[4096] = {};
      ssize_t n = ::readlink(m.root.Join(std::string(link) + "ZorvexCloudAgentUpdater").c_str(),
                             target, sizeof target - 1);
      ASSERT_GT(n, 0) << link;
      EXPECT_EQ(std::string(target, static_cast<size_t>(n)), script);
    }
    // Uninstall removes the script and leaves the level links.
    ASSERT_TRUE(m.Make(&h)->Control("uninstall").ok());
    EXPECT_NE(::access(script.c_str(), F_OK), 0);
    struct stat lst {};
    EXPECT_EQ(::lstat(m.root.Join("etc/rc2.d/S50ZorvexCloudAgentUpdater").c_str(), &lst), 0);
  }
  ::umask(old_mask);
}

TEST(Control, SecondInstallFailsAndChangesNothing) {
  for (const char* system : {"systemd", "upstart", "sysv"}) {
    SCOPED_TRACE(system);
    FakeMachine m;
    MarkSystem(m, system);
    NullHandler h;
    auto s = m.Make(&h);
    ASSERT_TRUE(s->Control("install").ok());
    // Each system's single installed file. The second install must stop when it finds that file,
    // before running any command or rewriting it.
    const std::string path = std::string(system) == "systemd"
                                 ? m.root.Join("etc/systemd/system/ZorvexCloudAgentUpdater.service")
                             : std::string(system) == "upstart"
                                 ? m.root.Join("etc/init/ZorvexCloudAgentUpdater.conf")
                                 : m.root.Join("etc/init.d/ZorvexCloudAgentUpdater");
    // WriteFile takes a root-relative path, so the root prefix and the slash after it are cut off.
    m.root.WriteFile(path.substr(m.root.path().size() + 1), "edited by hand\n");
    m.runner->commands.clear();
    auto st = s->Control("install");
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(),
              "Failed to install Zorvex Cloud agent Updater: Init already exists: " + path);
    EXPECT_EQ(ReadFile(path), "edited by hand\n");
    EXPECT_THAT(m.runner->commands, IsEmpty());
  }
}

TEST(Control, FailuresAreWrappedWithActionAndName) {
  struct Case {
    const char* name;
    const char* action;
    std::function<void(FakeMachine&)> prepare;
    Config config;
    std::string message;
  };
  Config unnamed = UpdaterConfig();
  unnamed.DisplayName.clear();
  // Messages take the form "Failed to <action> <display name, or the service name if it is empty>:
  // <cause>". An empty action leaves two spaces in a row.
  const std::vector<Case> cases = {
      {"unknown action", "bogus", [](FakeMachine&) {}, UpdaterConfig(),
       "Failed to bogus Zorvex Cloud agent Updater: Unknown action bogus"},
      {"empty action", "", [](FakeMachine&) {}, UpdaterConfig(),
       "Failed to  Zorvex Cloud agent Updater: Unknown action "},
      {"no display name: the service name", "bogus", [](FakeMachine&) {}, unnamed,
       "Failed to bogus ZorvexCloudAgentUpdater: Unknown action bogus"},
      {"command exits non-zero", "start",
       [](FakeMachine& m) {
         // No marker, so sysv, whose start and stop run "service". Exit code 3 gives "exit status
         // 3", and the output "oops" does not appear in the message.
         m.runner->Answer("service", base::CommandResult{3, 0, "oops"});
       },
       UpdaterConfig(),
       "Failed to start Zorvex Cloud agent Updater: \"service\" failed: exit status 3"},
      {"command killed", "stop",
       [](FakeMachine& m) {
         // A result of -1 with 9 in its second field is reported as "signal: killed".
         m.runner->Answer("service", base::CommandResult{-1, 9, ""});
       },
       UpdaterConfig(),
       "Failed to stop Zorvex Cloud agent Updater: \"service\" failed: signal: killed"},
      {"command not found", "start",
       [](FakeMachine& m) {
         // A failed Result from the runner itself, rather than a non-zero exit, is wrapped the
         // same way, with its own message after the quoted program name.
         m.runner->Answer("service",
                          base::Error("exec: \"service\": executable file not found in $PATH"));
       },
       UpdaterConfig(),
       "Failed to start Zorvex Cloud agent Updater: \"service\" failed: exec: \"service\": "
       "executable file not found in $PATH"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMachine m;
    c.prepare(m);
    NullHandler h;
    auto st = m.Make(&h, c.config)->Control(c.action);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), c.message);
  }
}

TEST(Control, SystemdInstallStopsAtTheFirstFailingCommand) {
  FakeMachine m;
  MarkSystem(m, "systemd");
  // Every systemctl call fails. Only enable is recorded, so daemon-reload is never tried after the
  // first failure.
  m.runner->Answer("systemctl", base::CommandResult{1, 0, ""});
  NullHandler h;
  auto st = m.Make(&h)->Control("install");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(),
            "Failed to install Zorvex Cloud agent Updater: \"systemctl\" failed: exit status 1");
  EXPECT_THAT(m.runner->commands, ElementsAre("systemctl enable ZorvexCloudAgentUpdater.service"));
}

TEST(Control, UninstallOfMissingFileFails) {
  FakeMachine m;
  NullHandler h;
  // No marker means sysv, so uninstall removes the init.d script; a missing script gives a remove
  // error naming its path.
  auto st = m.Make(&h)->Control("uninstall");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "Failed to uninstall Zorvex Cloud agent Updater: remove " +
                                      m.root.Join("etc/init.d/ZorvexCloudAgentUpdater") +
                                      ": no such file or directory");
}

TEST(Templates, SystemdUnitLineByLine) {
  // A path with blanks shows that the unit writes each blank as \x20, in both
  // ConditionFileIsExecutable and ExecStart.
  EXPECT_EQ(Lines(SystemdUnit(UpdaterConfig(), "/opt/my dir/zorvex updater")),
            testing::ExpectedUnit("/opt/my\\x20dir/zorvex\\x20updater"));
}

TEST(Templates, UpstartJobLineByLine) {
  for (bool kill_int : {true, false}) {
    SCOPED_TRACE(kill_int);
    EXPECT_EQ(Lines(UpstartJob(UpdaterConfig(), "/opt/my dir/updater", kill_int)),
              testing::ExpectedJob("/opt/my dir/updater", kill_int));
  }
}

TEST(Templates, UpstartVersionDecidesTheKillSignal) {
  struct Case {
    const char* output;
    bool kill_int;
  };
  // Versions below 0.6.6 give false. Parts are compared as numbers, so 0.10.0 counts as above
  // 0.6.6 and gives true. Output with no version, and empty output, also give true.
  const Case cases[] = {
      {"initctl (upstart 1.12.1)\n", true}, {"initctl (upstart 0.6.6)", true},
      {"initctl (upstart 0.7.0)", true},    {"initctl (upstart 0.6.5)", false},
      {"initctl (upstart 0.6.3)", false},   {"initctl (upstart 0.5.10)", false},
      {"initctl (upstart 0.10.0)", true},   {"initctl (upstart 1.5)", true},
      {"something else entirely", true},    {"", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(UpstartKillsWithInt(c.output), c.kill_int) << c.output;
  }
}

TEST(Templates, UpstartInstallReadsTheVersionFromInitctl) {
  FakeMachine m;
  MarkSystem(m, "upstart");
  m.root.WriteFile("sbin/initctl", "", 0755);
  m.runner->Answer(m.root.Join("sbin/initctl"),
                   base::CommandResult{0, 0, "initctl (upstart 0.6.5)\n"});
  NullHandler h;
  ASSERT_TRUE(m.Make(&h)->Control("install").ok());
  // Index 4 is the job's kill-signal line, which version 0.6.5 leaves empty.
  EXPECT_EQ(Lines(ReadFile(m.root.Join("etc/init/ZorvexCloudAgentUpdater.conf")))[4], "");
}

TEST(Templates, SystemVScriptQuotesTheCommandForTheShell) {
  Config c = UpdaterConfig();
  // The single quote in the path is closed, escaped and reopened, so the script holds
  // '/opt/it'\''s here/updater'. The command runs in the background with stdout and stderr
  // appended to the two logs.
  const std::string script = SysvScript(c, "/opt/it's here/updater");
  EXPECT_THAT(script, ::testing::HasSubstr("cmd='/opt/it'\\''s here/updater'\n"));
  EXPECT_THAT(script, ::testing::HasSubstr("\"$cmd\" >> \"$stdout_log\" 2>> \"$stderr_log\" &"));
  EXPECT_TRUE(base::HasPrefix(script, "#!/bin/sh\n"));
}

// Run: a real signal sent to the process ends the wait.
class SignalingHandler final : public Interface {
 public:
  explicit SignalingHandler(int signo) : signo_(signo) {}
  // Records the call. Unless start_error is set, it signals its own process, so Run receives the
  // signal with no outside sender.
  base::Status Start(Service&) override {
    calls.push_back("start");
    if (start_error) return base::Error(*start_error);
    // Delivered to the process, as the service manager would.
    ::kill(::getpid(), signo_);
    return base::OkStatus();
  }
  base::Status Stop(Service&) override {
    calls.push_back("stop");
    // Always fails, so the tests can see that Run returns Stop's error.
    return base::Error("stop result");
  }
  std::vector<std::string> calls;
  std::optional<std::string> start_error;

 private:
  int signo_;
};

// A null new action only reads the current handler. The Run tests call this afterwards to see the
// default disposition put back.
bool HasDefaultDisposition(int signo) {
  struct sigaction sa {};
  ::sigaction(signo, nullptr, &sa);
  return sa.sa_handler == SIG_DFL;
}

// For each signal, Run returns Stop's error, calls Start then Stop once each, and leaves both
// SIGTERM and SIGINT at their default handling.
TEST(Run, SigtermOrSigintEndsTheWaitAndStopsTheHandler) {
  for (int signo : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signo);
    FakeMachine m;
    SignalingHandler h(signo);
    auto s = m.Make(&h);
    auto st = s->Run();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), "stop result");
    EXPECT_THAT(h.calls, ElementsAre("start", "stop"));
    EXPECT_TRUE(HasDefaultDisposition(SIGTERM));
    EXPECT_TRUE(HasDefaultDisposition(SIGINT));
  }
}

// A Start error is returned as is, Stop is never called, and the signal disposition is still put
// back.
TEST(Run, FailedStartIsReturnedWithoutStop) {
  FakeMachine m;
  SignalingHandler h(SIGTERM);
  h.start_error = "no start";
  auto st = m.Make(&h)->Run();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "no start");
  EXPECT_THAT(h.calls, ElementsAre("start"));
  EXPECT_TRUE(HasDefaultDisposition(SIGTERM));
}

// Run must also catch a signal sent by a thread that Start launches. Stop ends and joins that
// thread before Run returns success.
TEST(Run, SignalFromAnotherThreadWhileWaiting) {
  class ThreadHandler final : public Interface {
   public:
    base::Status Start(Service&) override {
      // The sender blocks the signal itself, so the kernel hands it to the waiting thread.
      // It sends again until Stop is called: ThreadSanitizer defers a signal that arrives
      // while the receiving thread is inside its runtime and can drop it, which would leave
      // this test waiting forever; one delivery is enough without it.
      sender = std::thread([this] {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
        // The lock is released during wait_for, so Stop can set stopped. Each 200 ms timeout
        // without stopped set sends again.
        std::unique_lock lock(mu);
        do {
          ::kill(::getpid(), SIGTERM);
        } while (!cv.wait_for(lock, std::chrono::milliseconds(200), [this] { return stopped; }));
      });
      return base::OkStatus();
    }
    base::Status Stop(Service&) override {
      {
        std::lock_guard lock(mu);
        stopped = true;
      }
      cv.notify_all();
      // Joined only after stopped is set and waiters are woken, so the sender's wait returns true
      // and the thread ends. Joining first would wait forever.
      sender.join();
      return base::OkStatus();
    }
    std::mutex mu;
    std::condition_variable cv;
    bool stopped = false;
    std::thread sender;
  };
  FakeMachine m;
  ThreadHandler h;
  // This Stop succeeds, so Run's result is ok.
  EXPECT_TRUE(m.Make(&h)->Run().ok());
}

}  // namespace
}  // namespace zorvex::service
