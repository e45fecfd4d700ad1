// The control path on the real program, inside a private mount namespace: the service
// directories and /run are the test's own directories bound over the real ones, the detection
// markers are laid out per case, and stand-in systemctl, initctl and service programs earlier
// on PATH record their arguments.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/format.h"
#include "base/process.h"
#include "base/strings.h"
#include "service/expected_files.h"
#include "service/service.h"
#include "testing/temp_dir.h"

namespace zorvex::service {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using zorvex::testing::ReadFile;
using zorvex::testing::TempDir;

const std::string kBinary = ZORVEX_UPDATER_BINARY;
// The program prints this usage line after a failed or unknown action; tests cut the start-up log
// at it and expect error output to contain it.
const std::string kUsage = R"(Usage: ["start" "stop" "restart" "install" "uninstall"])";
// Each path, relative to /etc, gets its own empty directory under root/etc and is bind-mounted
// over the real one in every Shell call, so installs land in the temp tree.
const char* const kServiceDirs[] = {"systemd/system", "init",  "init.d", "rc0.d", "rc1.d",
                                    "rc2.d",          "rc3.d", "rc4.d",  "rc5.d", "rc6.d"};

// Single-quotes s for /bin/sh, turning each embedded quote into close, escaped quote, reopen; a'b
// becomes 'a'\''b'.
std::string ShQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Drops the one empty piece a trailing newline leaves, so "a\nb\n" gives {"a", "b"}.
std::vector<std::string> Lines(const std::string& text) {
  auto lines = base::Split(text, "\n");
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

// Log lines without their date and time ("2024/05/01 13:45:10 "); other lines as they are.
std::vector<std::string> Messages(const std::string& text) {
  std::vector<std::string> out;
  for (auto& line : Lines(text)) {
    // Only the six separator positions are checked, not the digits, so any line with '/' at 4 and
    // 7, ' ' at 10, ':' at 13 and 16 and ' ' at 19 loses its first 20 characters.
    const bool stamped = line.size() >= 20 && line[4] == '/' && line[7] == '/' && line[10] == ' ' &&
                         line[13] == ':' && line[16] == ':' && line[19] == ' ';
    out.push_back(stamped ? line.substr(20) : line);
  }
  return out;
}

// The five detection set-ups: two markers for systemd, two for upstart, and System V, which gets
// none of them.
enum class Kind { kSystemd, kSystemdByComm, kUpstart, kUpstartByInitctl, kSysv };

// Label for SCOPED_TRACE; kSysv breaks out of the switch to the final return, so every enumerator
// yields a string.
std::string KindName(Kind k) {
  switch (k) {
    case Kind::kSystemd:
      return "systemd (/run/systemd/system)";
    case Kind::kSystemdByComm:
      return "systemd (/proc/1/comm)";
    case Kind::kUpstart:
      return "upstart (udev bridge)";
    case Kind::kUpstartByInitctl:
      return "upstart (initctl --version)";
    case Kind::kSysv:
      break;
  }
  return "System V";
}

// One program run: the exit status read back from the status file, plus the captured stdout and
// stderr; -1 is only the default before a run fills it.
struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// A simulated host in a TempDir: root/ mirrors the paths mounted over the real ones, bin/ holds
// the recording tools, commands collects their calls and updater.yml points the program's cache
// into cache/.
class Machine {
 public:
  explicit Machine(Kind kind, const std::string& exe = kBinary) : exe_(exe) {
    // Mkdir writes a .keep file and so creates the directory on the way; every bind target must
    // exist before Shell mounts over it.
    for (const char* d : kServiceDirs) Mkdir("root/etc/" + std::string(d));
    Mkdir("root/run");
    Mkdir("root/var/log");
    Mkdir("root/sbin");
    Mkdir("etc-upper");
    Mkdir("etc-work");
    Mkdir("sbin-work");
    Mkdir("cache");
    // Shell binds these two files over /proc/1/cgroup and /proc/1/comm; only kSystemdByComm names
    // PID 1 systemd.
    dir_.WriteFile("proc1-cgroup", "0::/\n");
    dir_.WriteFile("proc1-comm", kind == Kind::kSystemdByComm ? "systemd\n" : "init\n");
    // Only one detection marker is laid out per kind.
    if (kind == Kind::kSystemd) Mkdir("root/run/systemd/system");
    if (kind == Kind::kUpstart) dir_.WriteFile("root/sbin/upstart-udev-bridge", "");
    if (kind == Kind::kUpstartByInitctl) {
      dir_.WriteFile("root/sbin/initctl",
                     "#!/bin/sh\necho \"/sbin/initctl $*\" >> " + ShQuote(dir_.Join("commands")) +
                         "\nif [ \"$1\" = --version ]; then echo 'initctl (upstart 1.12.1)'; fi\n",
                     0755);
    }
    for (const char* tool : {"systemctl", "initctl", "service"}) {
      dir_.WriteFile(std::string("bin/") + tool,
                     "#!/bin/sh\necho \"$(basename \"$0\") $*\" >> " +
                         ShQuote(dir_.Join("commands")) + "\nexit \"$(cat " +
                         ShQuote(dir_.Join("exit-status")) + " 2>/dev/null || echo 0)\"\n",
                     0755);
    }
    // The configuration given with -agent-config; it only moves the Linux cache directory into the
    // temp tree.
    dir_.WriteFile("updater.yml", "agent:\n  cache_dir:\n    linux: " + dir_.Join("cache") + "\n");
  }

  // Runs `script` with /bin/sh inside the machine. With `own_pids` the shell is also the
  // first process of a PID namespace, so daemons it orphans are reaped.
  base::CommandResult Shell(const std::string& script, bool own_pids = false) {
    // T holds the quoted temp path so every setup line can refer to $T.
    const std::string t = ShQuote(dir_.path());
    // set -e stops the setup at the first failed mount; the set +e before the script lets the
    // script's own failures reach its exit status.
    std::string setup = "set -e\nT=" + t + "\n";
    // Making every mount private keeps the binds and overlays below from propagating back to the
    // host.
    setup += "mount --make-rprivate /\n";
    // /etc is overlaid, not bound, so the host's files stay visible while writes go to etc-upper.
    setup +=
        "mount -t overlay overlay -o lowerdir=/etc,upperdir=$T/etc-upper,workdir=$T/etc-work "
        "/etc\n";
    // The init and systemd directories must exist in the overlay before their binds below.
    setup += "mkdir -p /etc/init /etc/systemd/system\n";
    for (const char* d : kServiceDirs) {
      setup += base::Sprintf("mount --bind \"$T/root/etc/%s\" /etc/%s\n", d, d);
    }
    setup += "mount --bind \"$T/root/run\" /run\n";
    setup += "mount --bind \"$T/root/var/log\" /var/log\n";
    // root/sbin is the upper layer here, so the bridge or initctl written there shows up in
    // /usr/sbin.
    setup +=
        "mount -t overlay overlay -o lowerdir=/usr/sbin,upperdir=$T/root/sbin,"
        "workdir=$T/sbin-work /usr/sbin\n";
    setup += "mount --bind \"$T/proc1-comm\" /proc/1/comm\n";
    setup += "mount --bind \"$T/proc1-cgroup\" /proc/1/cgroup\n";
    // bin/ comes first on PATH, so systemctl, initctl and service resolve to the recorders.
    setup += "export PATH=\"$T/bin:$PATH\"\n";
    setup += "set +e\n";
    // unshare -m gives the private mount namespace; -p -f adds a PID namespace with the shell
    // forked as its first process.
    std::vector<std::string> argv = {"unshare", "-m"};
    if (own_pids) argv.insert(argv.end(), {"-p", "-f"});
    argv.insert(argv.end(), {"/bin/sh", "-c", setup + script});
    auto r = base::SystemCommandRunner().Run(base::CommandSpec{argv});
    EXPECT_TRUE(r.ok()) << r.error().message();
    // A runner error has already failed the test; a placeholder result is returned so that callers
    // can go on.
    return r.ok() ? *r : base::CommandResult{-1, 0, ""};
  }

  // Runs the program with `args` (shell words) and the test's configuration file.
  Outcome Updater(const std::string& args) {
    // Output goes to files and the exit status is echoed into status, because Shell's own status
    // is that of the final echo.
    auto r = Shell(ShQuote(exe_) + " -agent-config=" + ShQuote(dir_.Join("updater.yml")) + " " +
                   args + " >\"$T/stdout\" 2>\"$T/stderr\"; echo $? >\"$T/status\"");
    EXPECT_TRUE(r.Success()) << r.output;
    Outcome o;
    // The "0" prefix makes an empty status file parse as 0 instead of throwing; "2\n" trims to
    // "2", becomes "02" and yields 2.
    o.status = std::stoi("0" + std::string(base::TrimSpace(ReadFile(dir_.Join("status")))));
    o.out = ReadFile(dir_.Join("stdout"));
    o.err = ReadFile(dir_.Join("stderr"));
    return o;
  }

  // The commands recorded since the last call.
  std::vector<std::string> TakeCommands() {
    auto lines = Lines(ReadFile(dir_.Join("commands")));
    ::unlink(dir_.Join("commands").c_str());
    return lines;
  }
  void FailCommands(int status) { dir_.WriteFile("exit-status", std::to_string(status) + "\n"); }

  // Where a path of the machine lies on the host.
  std::string Host(const std::string& path) const { return dir_.Join("root" + path); }
  const TempDir& dir() const { return dir_; }
  const std::string& exe() const { return exe_; }

 private:
  void Mkdir(const std::string& rel) { dir_.WriteFile(rel + "/.keep", ""); }
  TempDir dir_;
  std::string exe_;
};

// lstat does not follow links, so a dangling symlink still counts; the uninstall checks of the rc
// links depend on this.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// stat follows links; the mask keeps the permission bits plus setuid, setgid and sticky, and a
// missing path fails the test.
mode_t Mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

class SystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for mount namespaces";
    if (!base::LookPath("unshare").ok()) GTEST_SKIP() << "needs unshare";
  }
};

const std::string kUnit = "/etc/systemd/system/ZorvexCloudAgentUpdater.service";
const std::string kJob = "/etc/init/ZorvexCloudAgentUpdater.conf";
const std::string kScript = "/etc/init.d/ZorvexCloudAgentUpdater";

// The file install writes for each kind, as seen inside the machine; both detection routes of one
// system share a file.
std::string InstalledFile(Kind k) {
  switch (k) {
    case Kind::kSystemd:
    case Kind::kSystemdByComm:
      return kUnit;
    case Kind::kUpstart:
    case Kind::kUpstartByInitctl:
      return kJob;
    case Kind::kSysv:
      break;
  }
  return kScript;
}

TEST_F(SystemTest, EachActionOfEachSystem) {
  struct Case {
    Kind kind;
    std::vector<std::string> install, start, stop, restart, uninstall;
  };
  const std::string unit = "ZorvexCloudAgentUpdater.service";
  const std::string name = "ZorvexCloudAgentUpdater";
  const std::vector<Case> cases = {
      {Kind::kSystemd,
       {"systemctl enable " + unit, "systemctl daemon-reload"},
       {"systemctl start " + unit},
       {"systemctl stop " + unit},
       {"systemctl restart " + unit},
       {"systemctl disable " + unit}},
      {Kind::kSystemdByComm,
       {"systemctl enable " + unit, "systemctl daemon-reload"},
       {"systemctl start " + unit},
       {"systemctl stop " + unit},
       {"systemctl restart " + unit},
       {"systemctl disable " + unit}},
      {Kind::kUpstart,
       {},
       {"initctl start " + name},
       {"initctl stop " + name},
       {"initctl restart " + name},
       {}},
      // Each run asks /sbin/initctl for its version to choose the system; install asks again
      // for the job's kill signal.
      {Kind::kUpstartByInitctl,
       {"/sbin/initctl --version", "/sbin/initctl --version"},
       {"/sbin/initctl --version", "initctl start " + name},
       {"/sbin/initctl --version", "initctl stop " + name},
       {"/sbin/initctl --version", "initctl restart " + name},
       {"/sbin/initctl --version"}},
      {Kind::kSysv,
       {},
       {"service " + name + " start"},
       {"service " + name + " stop"},
       {"service " + name + " stop", "service " + name + " start"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(KindName(c.kind));
    // A fresh Machine per case, so no file or recorded command carries over to the next system.
    Machine m(c.kind);
    const std::string file = m.Host(InstalledFile(c.kind));
    // What start-up logs before the control path: all that a successful action may show.
    std::vector<std::string> startup = Messages(m.Updater("-service=bogus").err);
    // Keeps the lines before the usage line; if it is absent, find returns end and nothing is cut.
    startup.resize(std::find(startup.begin(), startup.end(), kUsage) - startup.begin());
    // Guards against an empty baseline, which would let any success with no output pass.
    ASSERT_THAT(startup, ::testing::Contains("updateInfo agent main starting"));
    // Drops whatever the bogus run recorded, such as kUpstartByInitctl's version probe.
    m.TakeCommands();

    auto o = m.Updater("-service=install");
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(Messages(o.err), startup);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(m.TakeCommands(), c.install);
    const auto lines = Lines(ReadFile(file));
    switch (c.kind) {
      case Kind::kSystemd:
      case Kind::kSystemdByComm:
        EXPECT_EQ(lines, testing::ExpectedUnit(m.exe()));
        EXPECT_EQ(Mode(file), 0644u);
        break;
      case Kind::kUpstart:
      case Kind::kUpstartByInitctl:
        EXPECT_EQ(lines, testing::ExpectedJob(m.exe(), true));
        // Upstart jobs only need read access for owner, group and others; extra bits are allowed.
        EXPECT_EQ(Mode(file) & 0644, 0644u);
        break;
      case Kind::kSysv: {
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines[0], "#!/bin/sh");
        EXPECT_THAT(lines, ::testing::Contains("cmd=" + ShQuote(m.exe())));
        EXPECT_EQ(Mode(file), 0755u);
        // Start links at 50 for levels 2 to 5 and kill links at 02 for levels 0, 1 and 6, each
        // pointing at the script's path inside the machine.
        for (const char* link :
             {"/etc/rc2.d/S50", "/etc/rc3.d/S50", "/etc/rc4.d/S50", "/etc/rc5.d/S50",
              "/etc/rc0.d/K02", "/etc/rc1.d/K02", "/etc/rc6.d/K02"}) {
          // readlink does not terminate the buffer, so the string is built from the length n; one
          // byte stays spare.
          char target[4096] = {};
          const std::string at = m.Host(std::string(link) + name);
          ssize_t n = ::readlink(at.c_str(), target, sizeof target - 1);
          ASSERT_GT(n, 0) << at;
          EXPECT_EQ(std::string(target, static_cast<size_t>(n)), kScript);
        }
        break;
      }
    }

    // start, stop and restart run in this order on the installed service, each checked against the
    // case's commands and the start-up-only log.
    for (const auto& [action, expected] :
         std::vector<std::pair<std::string, std::vector<std::string>>>{
             {"start", c.start}, {"stop", c.stop}, {"restart", c.restart}}) {
      SCOPED_TRACE(action);
      auto r = m.Updater("-service=" + action);
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(Messages(r.err), startup);
      EXPECT_EQ(m.TakeCommands(), expected);
    }

    o = m.Updater("-service=uninstall");
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(Messages(o.err), startup);
    EXPECT_EQ(m.TakeCommands(), c.uninstall);
    EXPECT_FALSE(Exists(file));
    if (c.kind == Kind::kSysv) {
      // The level links stay behind, dangling.
      EXPECT_TRUE(Exists(m.Host("/etc/rc2.d/S50" + name)));
      EXPECT_TRUE(Exists(m.Host("/etc/rc0.d/K02" + name)));
    }
  }
}

TEST_F(SystemTest, SecondInstallFailsAndChangesNothing) {
  // A repeat install exits 2 with the usage line and an exists error, leaves the file's bytes and
  // mode as they were and calls no tool.
  for (Kind kind : {Kind::kSystemd, Kind::kUpstart, Kind::kSysv}) {
    SCOPED_TRACE(KindName(kind));
    Machine m(kind);
    ASSERT_EQ(m.Updater("-service=install").status, 0);
    m.TakeCommands();
    const std::string file = m.Host(InstalledFile(kind));
    const std::string before = ReadFile(file);
    const mode_t mode = Mode(file);

    auto o = m.Updater("-service=install");
    EXPECT_EQ(o.status, 2);
    EXPECT_THAT(o.err, HasSubstr(kUsage + "\n"));
    EXPECT_THAT(o.err, HasSubstr("Failed to install Zorvex Cloud agent Updater: Init already "
                                 "exists: " +
                                 InstalledFile(kind)));
    EXPECT_EQ(ReadFile(file), before);
    EXPECT_EQ(Mode(file), mode);
    EXPECT_THAT(m.TakeCommands(), IsEmpty());
  }
}

TEST_F(SystemTest, FailingAndUnknownActions) {
  Machine m(Kind::kSystemd);

  auto bogus = m.Updater("-service=bogus");
  EXPECT_EQ(bogus.status, 2);
  EXPECT_THAT(bogus.err, HasSubstr(kUsage + "\n"));
  EXPECT_THAT(bogus.err,
              HasSubstr("Failed to bogus Zorvex Cloud agent Updater: Unknown action bogus\n"));
  EXPECT_THAT(m.TakeCommands(), IsEmpty());

  m.FailCommands(1);
  auto failed = m.Updater("-service=stop");
  EXPECT_EQ(failed.status, 2);
  EXPECT_THAT(failed.err, HasSubstr(kUsage + "\n"));
  EXPECT_THAT(failed.err, HasSubstr("Failed to stop Zorvex Cloud agent Updater: \"systemctl\" "
                                    "failed: exit status 1\n"));
  EXPECT_THAT(m.TakeCommands(), ElementsAre("systemctl stop ZorvexCloudAgentUpdater.service"));

  // A failed enable leaves the unit written; the usage line follows the error.
  auto install = m.Updater("-service=install");
  EXPECT_EQ(install.status, 2);
  EXPECT_THAT(install.err, HasSubstr("Failed to install Zorvex Cloud agent Updater: "
                                     "\"systemctl\" failed: exit status 1\n"));
  EXPECT_THAT(m.TakeCommands(), ElementsAre("systemctl enable ZorvexCloudAgentUpdater.service"));
}

// The one real-time test of this program: the run path until SIGTERM.
TEST_F(SystemTest, EmptyServiceOptionRunsUntilSigterm) {
  Machine m(Kind::kSystemd);
  // The program runs in the background with an empty service option; its stderr is polled every
  // 0.1 s up to 600 times, about a minute, for the blocking-wait line before SIGTERM is sent and
  // wait's status echoed.
  auto r = m.Shell(ShQuote(m.exe()) + " -agent-config=" + ShQuote(m.dir().Join("updater.yml")) +
                   " -service= >\"$T/stdout\" 2>\"$T/stderr\" &\n"
                   "pid=$!\n"
                   "i=0\n"
                   // -s: the background shell may not have opened its stderr file yet.
                   "until grep -qs 'blocking wait' \"$T/stderr\"; do\n"
                   "  i=$((i+1)); [ $i -lt 600 ] || { echo 'never started'; kill -9 $pid; "
                   "exit 1; }\n"
                   "  sleep 0.1\n"
                   "done\n"
                   "kill -TERM $pid\n"
                   "wait $pid\n"
                   "echo \"status $?\"\n");
  // A timeout prints "never started" instead, so only a clean exit after SIGTERM yields this
  // single line.
  EXPECT_EQ(Lines(r.output), std::vector<std::string>{"status 0"})
      << ReadFile(m.dir().Join("stderr"));
  const std::string err = ReadFile(m.dir().Join("stderr"));
  EXPECT_THAT(err, HasSubstr("updateInfo service started running, blocking wait..\n"));
  EXPECT_THAT(err, HasSubstr("Exiting.\n"));
  EXPECT_THAT(err, Not(HasSubstr("Usage:")));
  EXPECT_THAT(m.TakeCommands(), IsEmpty());
}

TEST_F(SystemTest, UnitFilePassesSystemdAnalyze) {
  if (!base::LookPath("systemd-analyze").ok()) GTEST_SKIP() << "needs systemd-analyze";
  // A copy of the program under a path with blanks: the unit must escape them and still name
  // an executable that exists.
  TempDir place;
  const std::string exe = place.Join("my dir/zorvex updater");
  place.WriteFile("my dir/.keep", "");
  ASSERT_TRUE(base::SystemCommandRunner().Run(base::CommandSpec{{"cp", kBinary, exe}})->Success());
  Machine m(Kind::kSystemd, exe);
  auto o = m.Updater("-service=install");
  ASSERT_EQ(o.status, 0) << o.err;
  // The expected unit names the path with each space written as \x20.
  const std::string escaped = base::JoinStrings(base::Split(exe, " "), "\\x20");
  EXPECT_EQ(Lines(ReadFile(m.Host(kUnit))), testing::ExpectedUnit(escaped));

  // 2>&1 >/dev/null keeps only the verifier's stderr as output and drops its stdout.
  auto r = m.Shell("systemd-analyze verify " + kUnit + " 2>&1 >/dev/null");
  // The dependency lines are kept as they stand; systemd reports the one it does not know.
  for (const auto& line : Lines(r.output)) {
    EXPECT_TRUE(line.find("Required") != std::string::npos ||
                line.find("network.online.target") != std::string::npos)
        << line;
  }
}

// Installs a System V script through the library itself for a daemon that logs one line to each
// stream and sleeps, then drives the script under sh.
TEST_F(SystemTest, SystemVScriptUnderSh) {
  TempDir place;
  const std::string daemon = place.WriteFile(
      "daemon", "#!/bin/sh\necho \"daemon up\"\necho \"daemon complains\" >&2\nexec sleep 1000\n",
      0755);
  Machine m(Kind::kSysv, daemon);
  // The script as install writes it for this daemon, into the machine's /etc/init.d.
  Config config;
  config.Name = "ZorvexCloudAgentUpdater";
  config.DisplayName = "Zorvex Cloud agent Updater";
  config.Description = "Zorvex Cloud Infrastructure agent for management and monitoring.";
  config.Executable = daemon;
  // Its Start and Stop do nothing and succeed; only Control("install") is called here.
  class NoHandler final : public Interface {
    base::Status Start(Service&) override { return base::OkStatus(); }
    base::Status Stop(Service&) override { return base::OkStatus(); }
  } handler;
  Environment env;
  // Every probe points at a path that is never created, so System V is chosen, as the Platform
  // check confirms.
  env.systemd_run_dir = m.dir().Join("nowhere");
  env.proc_1_comm = m.dir().Join("nowhere");
  env.upstart_udev_bridge = m.dir().Join("nowhere");
  env.initctl = m.dir().Join("nowhere");
  // The script and its rc links go to the host side of the machine's tree, %d taking each run
  // level.
  env.init_script_dir = m.Host("/etc/init.d");
  env.rc_dir_format = m.Host("/etc/rc%d.d");
  auto svc = New(&handler, config, env);
  ASSERT_TRUE(svc.ok());
  ASSERT_EQ((*svc)->Platform(), "unix-systemv");
  auto st = (*svc)->Control("install");
  ASSERT_TRUE(st.ok()) << st.error().message();

  // own_pids makes the shell PID 1 of a new namespace, so daemons the script leaves behind are
  // reaped; step prints each action, its output and its exit status.
  auto r = m.Shell("step() { echo \"> $*\"; /bin/sh " + kScript +
                       " \"$@\"; echo \"< $?\"; }\n"
                       "step start; step status; step start; step stop; step status; step stop\n"
                       "step restart; step status; step restart; step stop; step bogus\n",
                   /*own_pids=*/true);
  const std::string name = "ZorvexCloudAgentUpdater";
  const std::string stopping = "Stopping " + name + "..";
  auto lines = Lines(r.output);
  // The points printed while waiting depend on how fast the daemon ends.
  for (auto& line : lines) {
    if (base::HasPrefix(line, stopping)) {
      // Any number of trailing dots, including none, is accepted before the line is normalised.
      EXPECT_EQ(line.find_first_not_of('.', stopping.size()), std::string::npos) << line;
      line = stopping;
    }
  }
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "> start",
                       "Starting " + name,
                       "< 0",
                       "> status",
                       "Running",
                       "< 0",
                       "> start",
                       "Already started",
                       "< 0",
                       "> stop",
                       stopping,
                       "Stopped",
                       "< 0",
                       "> status",
                       "Stopped",
                       "< 1",
                       "> stop",
                       "Not running",
                       "< 0",
                       "> restart",
                       "Not running",
                       "Starting " + name,
                       "< 0",
                       "> status",
                       "Running",
                       "< 0",
                       "> restart",
                       stopping,
                       "Stopped",
                       "Starting " + name,
                       "< 0",
                       "> stop",
                       stopping,
                       "Stopped",
                       "< 0",
                       "> bogus",
                       "Usage: " + kScript + " {start|stop|restart|status}",
                       "< 1",
                   }));
  // The daemon started three times, at the first start and at both restarts, each start adding one
  // line to the log and one to the error file.
  EXPECT_EQ(ReadFile(m.Host("/var/log/" + name + ".log")), "daemon up\ndaemon up\ndaemon up\n");
  EXPECT_EQ(ReadFile(m.Host("/var/log/" + name + ".err")),
            "daemon complains\ndaemon complains\ndaemon complains\n");
  // The pid file is removed by the final stop.
  EXPECT_FALSE(Exists(m.Host("/run/" + name + ".pid")));
}

}  // namespace
}  // namespace zorvex::service
