#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

#include "agent/common/logger/logger.h"
#include "base/file.h"
#include "base/strings.h"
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
using ::testing::Not;

// symlink_status does not follow links, so a dangling or looping link still counts as existing;
// only a not_found result means absent.
bool exists(const std::string& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found;
}

// Waits (bounded) for a file that a background process writes last, and returns its content.
std::string waitForFile(const std::string& path) {
  // The tool scripts create their record files by rename, so once the path exists its content is
  // complete; the 20 second bound keeps a stuck background process from hanging the test.
  if (testing::WaitUntil([&] { return exists(path); }, std::chrono::seconds(20))) {
    return testing::ReadFile(path);
  }
  // The failure is non-fatal, and the empty result then also fails whatever comparison the caller
  // makes.
  ADD_FAILURE() << "timed out waiting for " << path;
  return "";
}

// Splits on each NUL and drops any text after the last one, which fits printf '%s\0' output where
// every argument ends in NUL: "a\0\0b\0" gives {"a", "", "b"}, and an empty string gives an empty
// vector.
std::vector<std::string> splitNul(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\0') {
      out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

// Each test gets its own TempDir, and paths points only into it (apart from the real bash), so
// host lock files and tools are never touched.
class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    paths.bash = "/bin/bash";
    // Stand-in sudo: drops its -n and runs the rest, as the real one does for root.
    paths.sudo =
        dir.WriteFile("bin/sudo", "#!/bin/bash\n[ \"$1\" = -n ] && shift\nexec \"$@\"\n", 0755);
    paths.dnf = tool("dnf");
    paths.yum = tool("yum");
    paths.dpkg = tool("dpkg");
    // The lock paths sit under the temp dir, and their parent directories are created below so
    // tests can create the lock files with WriteFile.
    paths.yumLock = dir.Join("run/yum.pid");
    paths.dnfLock = dir.Join("lib/dnf/rpmdb_lock.pid");
    fs::create_directories(dir.Join("run"));
    fs::create_directories(dir.Join("lib/dnf"));
    // cache/pool is where the packages under test live; install.log is expected in the same
    // directory as the package.
    fs::create_directories(dir.Join("cache/pool"));
  }

  // A package tool that records its arguments (NUL-separated), its process group and its file
  // size limit, each file written whole by a rename, the arguments last. `prelude` runs first.
  std::string tool(const std::string& name, const std::string& prelude = "") {
    // Each tool records into its own rec/<name> directory, so two tools never overwrite each
    // other's records.
    std::string r = dir.Join("rec/" + name);
    fs::create_directories(r);
    // The script's stdout lands in install.log through the spec's output_path, which is why tests
    // read "<name> started" and "<name> finished" there; argv is moved into place last, so waiting
    // for it means pgid and ulimit are already complete.
    return dir.WriteFile("bin/" + name,
                         "#!/bin/bash\n"
                         "echo \"" +
                             name + " started\"\n" + prelude +
                             "ps -o pgid= -p $$ | tr -d ' \\n' > " + r +
                             "/pgid.tmp\n"
                             "ulimit -f > " +
                             r +
                             "/ulimit.tmp\n"
                             "printf '%s\\0' \"$@\" > " +
                             r +
                             "/argv.tmp\n"
                             "echo \"" +
                             name +
                             " finished\"\n"
                             "mv " +
                             r + "/pgid.tmp " + r +
                             "/pgid\n"
                             "mv " +
                             r + "/ulimit.tmp " + r +
                             "/ulimit\n"
                             "mv " +
                             r + "/argv.tmp " + r + "/argv\n",
                         0755);
  }
  // Path of one record file written by the tool script of that name.
  std::string rec(const std::string& name, const std::string& file) {
    return dir.Join("rec/" + name + "/" + file);
  }

  // Uses the fixture's paths as they stand at the call, so a test that edits paths first gets a
  // host that sees the change.
  PackageHost host(const std::string& os, const std::string& version,
                   std::shared_ptr<base::CommandRunner> runner) {
    return PackageHost(
        HostIdentity{.osName = os, .osVersion = version, .cacheDir = dir.Join("cache")},
        std::move(runner), paths);
  }

  testing::TempDir dir;
  HostPaths paths;
};

// Each case fixes which tool one OS name and version pair gets and the words placed before the
// package path.
TEST_F(InstallTest, CommandTextByFamilyAndVersion) {
  std::string pkg = dir.Join("cache/pool/agent.rpm");
  struct Case {
    std::string os;
    std::string version;
    std::string tool;
    std::string words;
  };
  for (const Case& c : std::vector<Case>{
           {"Zorvex Linux Server", "8.10-aarch64", paths.dnf, "--disablerepo=* install -y"},
           {"Zorvex Linux Server", "9.3-aarch64", paths.yum, "--disablerepo=* install -y"},
           {"CentOS Linux", "7.9-aarch64", paths.yum, "--disablerepo=* install -y"},
           {"Red Hat Enterprise Linux Server", "8-aarch64", paths.yum,
            "--disablerepo=* install -y"},
           {"Red Hat Enterprise Linux Server", "18.04-aarch64", paths.yum,
            "--disablerepo=* install -y"},
           {"Debian GNU/Linux", "8.1-aarch64", paths.dpkg, "--force-confold -i"},
           {"veLinux GNU/Linux", "2.0-aarch64", paths.dpkg, "--force-confold -i"},
       }) {
    SCOPED_TRACE(c.os + " " + c.version);
    auto runner = std::make_shared<testing::RecordingRunner>();
    // RecordingRunner only records the spec, so success here means install built and handed over
    // exactly one command.
    ASSERT_TRUE(host(c.os, c.version, runner).install(pkg).ok());
    ASSERT_EQ(runner->specs().size(), 1u);
    const base::CommandSpec spec = runner->specs()[0];
    // One bash -c string: a subshell sets the file size limit, sudo -n runs the tool with the
    // package path in single quotes, and the trailing & lets bash return without waiting for the
    // tool.
    EXPECT_EQ(spec.argv,
              (std::vector<std::string>{"/bin/bash", "-c",
                                        "(ulimit -f 524288 && " + paths.sudo + " -n " + c.tool +
                                            " " + c.words + " '" + pkg + "') &"}));
    // The spec asks for a new process group, so the tool is not in the agent's own group.
    EXPECT_TRUE(spec.new_process_group);
    // install.log is placed in the package's directory (cache/pool here), not in cacheDir itself.
    EXPECT_EQ(spec.output_path, dir.Join("cache/pool/install.log"));
  }
}

TEST_F(InstallTest, RefusalsAndLookupFailures) {
  std::string pkg = dir.Join("cache/pool/agent.rpm");
  // A link to itself cannot be resolved, so anything below it cannot be examined; the third case
  // uses this as the dnf lock path.
  std::string loop = dir.Join("run/loop");
  fs::create_symlink(loop, loop);
  struct Case {
    std::string name;
    std::string os;
    std::string version;
    std::function<void(HostPaths&)> setup;
    std::string want;  // exact error, or a part of it when it starts with '~'
  };
  // WriteFile takes a path relative to dir, so the dir prefix and its following slash are cut from
  // the absolute lock path.
  auto touch = [&](const std::string& p) {
    dir.WriteFile(p.substr(dir.path().size() + 1), "123\n");
  };
  const std::vector<Case> cases = {
      {"yum lock with dnf chosen", "Zorvex Linux Server", "8.10-aarch64",
       [&](HostPaths& p) { touch(p.yumLock); }, "yum lock file exists. Try next time"},
      {"dnf lock with yum chosen", "Zorvex Linux Server", "7.9-aarch64",
       [&](HostPaths& p) { touch(p.dnfLock); }, "dnf lock file exists. Try next time"},
      {"unexaminable lock counts as present", "Zorvex Linux Server", "7.9-aarch64",
       [&](HostPaths& p) { p.dnfLock = loop + "/rpmdb_lock.pid"; },
       "dnf lock file exists. Try next time"},
      {"neither family", "Red Hat Enterprise Linux", "8.10-aarch64", nullptr,
       "unsupported package " + pkg},
      {"bash missing", "Zorvex Linux Server", "8.10-aarch64",
       [&](HostPaths& p) { p.bash = dir.Join("bin/no-bash"); }, "~no-bash"},
      {"sudo missing", "Zorvex Linux Server", "8.10-aarch64",
       [&](HostPaths& p) { p.sudo = dir.Join("bin/no-sudo"); }, "~no-sudo"},
      {"chosen tool missing", "Zorvex Linux Server", "8.10-aarch64",
       [&](HostPaths& p) { p.dnf = dir.Join("bin/no-dnf"); }, "~no-dnf"},
      {"dpkg missing", "Debian GNU/Linux", "12-aarch64",
       [&](HostPaths& p) { p.dpkg = dir.Join("bin/no-dpkg"); }, "~no-dpkg"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // setup edits the fixture's paths, so they are saved here and put back after the case to keep
    // the cases independent.
    HostPaths saved = paths;
    if (c.setup) c.setup(paths);
    testing::LogCapture log;
    auto runner = std::make_shared<testing::RecordingRunner>();
    auto s = host(c.os, c.version, runner).install(pkg);
    ASSERT_FALSE(s.ok());
    // want is never empty in this table, so reading its first character is in range.
    if (c.want[0] == '~') {
      EXPECT_THAT(s.error().message(), HasSubstr(c.want.substr(1)));
    } else {
      EXPECT_EQ(s.error().message(), c.want);
    }
    // For every refusal nothing was started, nothing was logged and install.log was not created,
    // so these checks come before the log file is opened.
    EXPECT_TRUE(runner->specs().empty());
    EXPECT_TRUE(log.Lines().empty());
    EXPECT_FALSE(exists(dir.Join("cache/pool/install.log")));
    paths = saved;
    // Lock files from this case are removed so the next case sees only what its own setup creates.
    fs::remove(paths.yumLock);
    fs::remove(paths.dnfLock);
  }
}

// Both rpm lock files exist, yet a Debian host still starts dpkg, so the lock check applies only
// to the rpm tools.
TEST_F(InstallTest, DebianIgnoresRpmLockFiles) {
  dir.WriteFile("run/yum.pid", "1");
  dir.WriteFile("lib/dnf/rpmdb_lock.pid", "1");
  auto runner = std::make_shared<testing::RecordingRunner>();
  EXPECT_TRUE(
      host("Debian GNU/Linux", "12-aarch64", runner).install(dir.Join("cache/pool/a.deb")).ok());
  EXPECT_EQ(runner->specs().size(), 1u);
}

TEST_F(InstallTest, LogFileIsTruncatedAndFailuresAreReported) {
  std::string pkg = dir.Join("cache/pool/agent.rpm");
  std::string logFile =
      dir.WriteFile("cache/pool/install.log", "output of an earlier install\n", 0600);
  // With umask 022, a file created with mode 0666 ends up 0644; the old mask is put back after the
  // check.
  mode_t mask = ::umask(022);
  auto runner = std::make_shared<testing::RecordingRunner>();
  // RecordingRunner writes nothing, so an empty file afterwards shows that install truncated the
  // earlier content rather than appending.
  ASSERT_TRUE(host("Zorvex Linux Server", "7.9-aarch64", runner).install(pkg).ok());
  EXPECT_EQ(testing::ReadFile(logFile), "");
  fs::remove(logFile);
  // Run again after removing the log, so this time install must create it and its mode can be
  // checked.
  ASSERT_TRUE(host("Zorvex Linux Server", "7.9-aarch64", runner).install(pkg).ok());
  struct stat st {};
  ASSERT_EQ(::stat(logFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u) << "0666 before the umask";
  ::umask(mask);

  // The log file's directory is missing.
  {
    testing::LogCapture log;
    std::string missingDir = dir.Join("cache/gone");
    // The package's directory does not exist, so opening install.log next to it fails, and the
    // error is both returned and logged.
    auto s = host("Zorvex Linux Server", "7.9-aarch64", runner).install(missingDir + "/agent.rpm");
    ASSERT_FALSE(s.ok());
    std::string openErr = "open " + missingDir + "/install.log: no such file or directory";
    EXPECT_EQ(s.error().message(), openErr);
    EXPECT_THAT(log.Messages(),
                Contains("Failed to create " + missingDir + "/install.log. Error " + openErr));
  }
  // The shell cannot be started, or ends badly.
  struct Case {
    base::Result<base::CommandResult> run;
    std::string want;
  };
  base::CommandResult exit2;
  exit2.exit_code = 2;
  // A runner error is returned unchanged, while a run that ends with exit code 2 becomes "exit
  // status 2"; both are logged after the command line.
  for (const Case& c : {Case{base::Error("fork/exec /bin/bash: resource temporarily unavailable"),
                             "fork/exec /bin/bash: resource temporarily unavailable"},
                        Case{exit2, "exit status 2"}}) {
    testing::LogCapture log;
    // The callback replaces the run result, but the spec is still recorded, which is why
    // specs()[0] exists below.
    auto failing =
        std::make_shared<testing::RecordingRunner>([&](const base::CommandSpec&) { return c.run; });
    auto s = host("Zorvex Linux Server", "7.9-aarch64", failing).install(pkg);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), c.want);
    std::string commandLine = base::JoinStrings(failing->specs()[0].argv, " ");
    EXPECT_THAT(log.Messages(), Contains(commandLine + " failed with error: " + c.want));
  }
}

// The file handed to the package tool is checked again just before the tool starts: with the
// identity of the file that was verified, a link at the path, another file put in its place or
// a file gone refuses the start. install.log is never written through a link.
TEST_F(InstallTest, TheVerifiedFileIsCheckedAgainAndTheLogIsNotWrittenThroughALink) {
  const std::string pkg = dir.WriteFile("cache/pool/agent.rpm", "verified");
  const std::string outside = dir.WriteFile("outside.txt", "keep");
  struct stat st {};
  ASSERT_EQ(::stat(pkg.c_str(), &st), 0);
  // FileId taken from stat identifies the file that was checked; install compares the file at pkg
  // against it just before the start.
  const base::FileId verified = base::FileIdOf(st);
  auto runner = std::make_shared<testing::RecordingRunner>();
  PackageHost h = host("Zorvex Linux Server", "7.9-aarch64", runner);

  // install.log starts as a link to a file outside the pool; install must replace the link, not
  // truncate its target.
  fs::create_symlink(outside, dir.Join("cache/pool/install.log"));
  ASSERT_TRUE(h.install(pkg, verified).ok());
  EXPECT_EQ(runner->specs().size(), 1u);
  EXPECT_FALSE(fs::is_symlink(dir.Join("cache/pool/install.log")));
  EXPECT_EQ(testing::ReadFile(outside), "keep") << "not truncated through the link";

  struct Case {
    std::string what;
    std::function<void()> make;
    std::string refusal;
  };
  // The cases run in order on one shared state: the second removes the link made by the first, and
  // the third removes the file written by the second.
  const std::vector<Case> cases = {
      {"link to the verified file",
       [&] {
         fs::rename(pkg, dir.Join("cache/pool/kept.rpm"));
         fs::create_symlink(dir.Join("cache/pool/kept.rpm"), pkg);
       },
       "is a symbolic link"},
      {"another file in its place",
       [&] {
         fs::remove(pkg);
         dir.WriteFile("cache/pool/agent.rpm", "other");
       },
       "is not the file that was checked"},
      {"gone", [&] { fs::remove(pkg); }, "no such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.make();
    auto s = h.install(pkg, verified);
    ASSERT_FALSE(s.ok());
    EXPECT_THAT(s.error().message(), HasSubstr(c.refusal));
    // The count stays at the one spec from the first install, so each refusal happened before any
    // command was handed to the runner.
    EXPECT_EQ(runner->specs().size(), 1u) << "nothing more was started";
  }
}

// One run with real processes: the shell returns while the package tool still runs in its own
// process group, writing to install.log.
TEST_F(InstallTest, StartsInBackgroundInItsOwnProcessGroup) {
  std::string go = dir.Join("go");
  // The prelude polls for the go file up to 2000 times at 0.01 s, about 20 seconds, which keeps
  // the tool running while install returns.
  paths.yum =
      tool("yum", "for i in $(seq 1 2000); do [ -e " + go + " ] && break; sleep 0.01; done\n");
  std::string pkg = dir.Join("cache/pool/agent.rpm");
  testing::LogCapture log;
  // Debug logging is on only around the install; the "executed with PID" line checked at the end
  // is expected from this run.
  logger::SetDebug(true);
  auto s = host("Zorvex Linux Server", "7.9-aarch64", base::DefaultCommandRunner()).install(pkg);
  logger::SetDebug(false);
  ASSERT_TRUE(s.ok()) << s.error().message();
  // The tool waits for `go`, so it cannot have finished when install returned.
  EXPECT_THAT(testing::ReadFile(dir.Join("cache/pool/install.log")),
              Not(HasSubstr("yum finished")));

  // Creating go releases the tool, which then writes its records and the "finished" line.
  dir.WriteFile("go", "");
  EXPECT_EQ(splitNul(waitForFile(rec("yum", "argv"))),
            (std::vector<std::string>{"--disablerepo=*", "install", "-y", pkg}));
  EXPECT_EQ(testing::ReadFile(dir.Join("cache/pool/install.log")), "yum started\nyum finished\n");
  // The limit set in the command string still holds in the tool after going through sudo.
  EXPECT_EQ(testing::ReadFile(rec("yum", "ulimit")), "524288\n");

  // The shell led a new process group, which the tool still belongs to.
  std::string pgid = testing::ReadFile(rec("yum", "pgid"));
  // A process group different from the test's own shows the spec's new process group took effect.
  EXPECT_NE(pgid, std::to_string(::getpgrp()));
  // The logged PID equals the tool's group ID, so the started shell led the new group and the tool
  // stayed in it.
  std::string started = "/bin/bash -c (ulimit -f 524288 && " + paths.sudo + " -n " + paths.yum +
                        " --disablerepo=* install -y '" + pkg + "') & executed with PID " + pgid;
  EXPECT_THAT(log.Messages(), Contains(started));
}

// Whatever the package path holds, it reaches the tool as one unchanged argument.
TEST_F(InstallTest, PackagePathIsNeverShellSyntax) {
  // Working in the temp dir means any injected "touch PWNED" would create dir/PWNED, which is
  // checked after the loop.
  std::string cwd = fs::current_path();
  fs::current_path(dir.path());
  // The names hold quotes, escaped quotes, command substitution, variables, newlines, tabs and
  // shell operators, plus a leading dash.
  const std::vector<std::string> names = {"a b.rpm",
                                          "it's.rpm",
                                          "$(touch PWNED).rpm",
                                          "`touch PWNED`.rpm",
                                          "${HOME}$PATH.rpm",
                                          "line\nbreak.rpm",
                                          "q\"uote\\d.rpm",
                                          "x';touch PWNED;'.rpm",
                                          "x'\\''y.rpm",
                                          "semi; & | < > * ?.rpm",
                                          "-dash.rpm",
                                          "tab\tand ~.rpm"};
  for (size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    // Each name gets its own pool directory, so each run has its own install.log to check.
    std::string pool = "cache/p" + std::to_string(i);
    fs::create_directories(dir.Join(pool));
    std::string pkg = dir.Join(pool + "/" + names[i]);
    auto s = host("Debian GNU/Linux", "12-aarch64", base::DefaultCommandRunner()).install(pkg);
    ASSERT_TRUE(s.ok()) << s.error().message();
    EXPECT_EQ(splitNul(waitForFile(rec("dpkg", "argv"))),
              (std::vector<std::string>{"--force-confold", "-i", pkg}));
    // Removing the argv record makes the next waitForFile wait for the next run instead of seeing
    // this one.
    fs::remove(rec("dpkg", "argv"));
    EXPECT_EQ(testing::ReadFile(dir.Join(pool + "/install.log")), "dpkg started\ndpkg finished\n");
  }
  EXPECT_FALSE(exists(dir.Join("PWNED")));
  fs::current_path(cwd);
}

// Only a missing path and a dangling link count as absent; a file, a directory, a looping link, a
// path below a file and a 5000-character name all count as present.
TEST(IsLockFilePresentTest, OnlyNothingThereIsAbsent) {
  testing::TempDir dir;
  std::string file = dir.WriteFile("yum.pid", "1");
  fs::create_symlink(dir.Join("nowhere"), dir.Join("dangling"));
  fs::create_symlink(dir.Join("loop"), dir.Join("loop"));
  struct Case {
    std::string path;
    bool present;
  };
  for (const Case& c : std::vector<Case>{{dir.Join("missing.pid"), false},
                                         {dir.Join("dangling"), false},
                                         {file, true},
                                         {dir.path(), true},
                                         {dir.Join("loop"), true},
                                         {file + "/below-a-file", true},
                                         {dir.Join(std::string(5000, 'x')), true}}) {
    // The trace is cut to 200 characters so the long-name case stays readable.
    SCOPED_TRACE(c.path.substr(0, 200));
    EXPECT_EQ(isLockFilePresent(c.path), c.present);
  }
}

class DebugPkgTest : public InstallTest {};

TEST_F(DebugPkgTest, InstallsTheConfiguredFileWhileItExists) {
  // cacheDir is given as "$ZX_TEST_CACHE"; the logged path below shows it is expanded to
  // dir/cache.
  setenv("ZX_TEST_CACHE", dir.Join("cache").c_str(), 1);
  auto runner = std::make_shared<testing::RecordingRunner>();
  // Every call builds a fresh host with the same runner, so specs() counts installs across all of
  // them.
  auto make = [&](std::string os, std::optional<LocalNextPkgCfg> pkg) {
    return PackageHost(HostIdentity{.osName = std::move(os),
                                    .osVersion = "7.9-aarch64",
                                    .cacheDir = "$ZX_TEST_CACHE",
                                    .debugPkg = std::move(pkg)},
                       runner, paths);
  };
  // The ".." in the file name is resolved, so the package sought is cache/pool/dbg.rpm, the path
  // shown in the log line.
  LocalNextPkgCfg cfg{.FileName = "debug/../pool/dbg.rpm", .Version = "9.9.9"};
  std::string path = dir.Join("cache/pool/dbg.rpm");

  // Without a debug package configured the call returns false and starts nothing.
  EXPECT_FALSE(make("Zorvex Linux Server", std::nullopt).installedDebugPkg());
  {
    testing::LogCapture log;
    // Configured but not on disk: one log line names the path and version, and false is returned
    // without a start.
    EXPECT_FALSE(make("Zorvex Linux Server", cfg).installedDebugPkg()) << "no file yet";
    EXPECT_EQ(log.Messages(), std::vector<std::string>{"Debug package to attempt to install is " +
                                                       path + "\nVersion is 9.9.9"});
  }
  EXPECT_TRUE(runner->specs().empty());

  dir.WriteFile("cache/pool/dbg.rpm", "rpm");
  EXPECT_TRUE(make("Zorvex Linux Server", cfg).installedDebugPkg());
  // A second host with the same config installs again; nothing records that the package was
  // already installed.
  EXPECT_TRUE(make("Zorvex Linux Server", cfg).installedDebugPkg()) << "again on every run";
  ASSERT_EQ(runner->specs().size(), 2u);
  EXPECT_THAT(runner->specs()[0].argv[2], HasSubstr("'" + path + "'"));

  testing::LogCapture log;
  // An OS that is in neither family turns the install error into a logged failure and a false
  // result.
  EXPECT_FALSE(make("Red Hat Enterprise Linux", cfg).installedDebugPkg());
  EXPECT_THAT(log.Messages(),
              Contains("Failed to install debug package: unsupported package " + path));

  // The debug file lies in the cache too: a link there, even to a package, is not handed over.
  fs::rename(path, dir.Join("cache/pool/real.rpm"));
  fs::create_symlink(dir.Join("cache/pool/real.rpm"), path);
  EXPECT_FALSE(make("Zorvex Linux Server", cfg).installedDebugPkg());
  EXPECT_THAT(log.Messages(),
              Contains("Failed to install debug package: " + path + " is a symbolic link"));
  EXPECT_EQ(runner->specs().size(), 2u);
  unsetenv("ZX_TEST_CACHE");
}

// Puts files outside the pool, including one in a sibling cache directory, so tests can confirm
// cleanup never reaches them.
class CleanupPoolDirTest : public InstallTest {
 protected:
  void SetUp() override {
    InstallTest::SetUp();
    outsideFile = dir.WriteFile("outside/keep.txt", "keep");
    dir.WriteFile("outside/sub/keep2.txt", "keep");
    dir.WriteFile("cache/other/keep3.txt", "keep");
  }
  void expectOutsideIntact() {
    EXPECT_EQ(testing::ReadFile(outsideFile), "keep");
    EXPECT_TRUE(exists(dir.Join("outside/sub/keep2.txt")));
    EXPECT_TRUE(exists(dir.Join("cache/other/keep3.txt")));
  }
  std::string outsideFile;
};

TEST_F(CleanupPoolDirTest, EmptiesThePoolWithoutFollowingLinks) {
  dir.WriteFile("cache/pool/agent-1.rpm", "old");
  dir.WriteFile("cache/pool/install.log", "log");
  dir.WriteFile("cache/pool/nested/deeper/file", "x");
  fs::create_symlink(dir.Join("outside"), dir.Join("cache/pool/nested/link-to-dir"));
  fs::create_symlink(dir.Join("outside"), dir.Join("cache/pool/b-link-to-dir"));
  fs::create_symlink(outsideFile, dir.Join("cache/pool/c-link-to-file"));

  testing::LogCapture log;
  logger::SetDebug(true);
  // No runner is needed because cleanup starts no command.
  PackageHost(HostIdentity{.cacheDir = dir.Join("cache")}, nullptr, paths).cleanupPoolDir("pool");
  logger::SetDebug(false);

  // The pool directory itself stays and is left empty.
  EXPECT_TRUE(fs::is_directory(dir.Join("cache/pool")));
  EXPECT_TRUE(fs::is_empty(dir.Join("cache/pool")));
  expectOutsideIntact();
  std::string pool = dir.Join("cache/pool/");
  // One "deleting" line per top-level entry, in name order: the nested directory is one entry, and
  // links are removed as links without following them.
  EXPECT_EQ(log.Messages(),
            (std::vector<std::string>{
                "deleting " + pool + "agent-1.rpm", "deleting " + pool + "b-link-to-dir",
                "deleting " + pool + "c-link-to-file", "deleting " + pool + "install.log",
                "deleting " + pool + "nested"}));
}

// Partial downloads of pools that are never downloaded into again go after seven days, with
// their ETag side files; fresh ones and every other entry stay. Temporaries of atomic writes go
// only at start-up. A pool that is a link is not followed.
TEST_F(CleanupPoolDirTest, TheCacheSweepRemovesOldPartialFilesAndTemporaries) {
  const auto now = base::SystemTime(std::chrono::system_clock::now());
  // Moves a file's modification time back by the given number of hours.
  auto age = [](const std::string& path, std::chrono::hours old) {
    fs::last_write_time(path, fs::file_time_type::clock::now() - old);
  };
  const std::string oldPartial = dir.WriteFile("cache/old/.download-aa.partial", "abc");
  const std::string oldEtag = dir.WriteFile("cache/old/.download-aa.etag", "\"e1\"");
  age(oldPartial, std::chrono::hours(24 * 8));
  // An ETag file without its partial file, older than seven days, is removed too.
  const std::string lonelyEtag = dir.WriteFile("cache/old/.download-bb.etag", "\"e2\"");
  age(lonelyEtag, std::chrono::hours(24 * 8));
  const std::string freshPartial = dir.WriteFile("cache/new/.download-cc.partial", "abc");
  const std::string freshEtag = dir.WriteFile("cache/new/.download-cc.etag", "\"e3\"");
  age(freshEtag, std::chrono::hours(24 * 8));  // the partial file's age counts
  const std::string package = dir.WriteFile("cache/old/agent.rpm", "keep");
  age(package, std::chrono::hours(24 * 30));
  // Temporaries are expected at the top of the cache and inside a pool; both outlive the first
  // sweep.
  const std::string tmp = dir.WriteFile("cache/.download-mismatch.tmp-Ab12Cd", "t");
  const std::string poolTmp = dir.WriteFile("cache/new/.download-cc.etag.tmp-Zz9xYw", "t");
  const std::string outsidePartial = dir.WriteFile("outside/.download-dd.partial", "abc");
  age(outsidePartial, std::chrono::hours(24 * 8));
  // A pool name that is a link to outside holds an old partial file that must survive both sweeps.
  fs::create_symlink(dir.Join("outside"), dir.Join("cache/linked-pool"));

  PackageHost h(HostIdentity{.cacheDir = dir.Join("cache")}, nullptr, paths);
  // temporaries=false runs only the age sweep, so both .tmp- files stay.
  h.cleanupCache(now, /*temporaries=*/false);
  EXPECT_FALSE(exists(oldPartial));
  EXPECT_FALSE(exists(oldEtag));
  EXPECT_FALSE(exists(lonelyEtag));
  EXPECT_TRUE(exists(freshPartial));
  EXPECT_TRUE(exists(freshEtag));
  EXPECT_TRUE(exists(package));
  EXPECT_TRUE(exists(tmp));
  EXPECT_TRUE(exists(poolTmp));
  EXPECT_TRUE(exists(outsidePartial));
  // temporaries=true also removes the .tmp- files, while the fresh partial file and the file
  // behind the link remain.
  h.cleanupCache(now, /*temporaries=*/true);
  EXPECT_FALSE(exists(tmp));
  EXPECT_FALSE(exists(poolTmp));
  EXPECT_TRUE(exists(freshPartial));
  EXPECT_TRUE(exists(outsidePartial));
  expectOutsideIntact();
}

// Each name either resolves outside the cache or cannot be opened as a directory, and each must
// produce exactly one error line and delete nothing.
TEST_F(CleanupPoolDirTest, NamesOutsideTheCacheDeleteNothing) {
  fs::create_symlink(dir.Join("outside"), dir.Join("cache/linked-pool"));
  struct Case {
    std::string name;
    std::string logLine;
  };
  for (const Case& c : std::vector<Case>{
           {"", "error while reading cache directory: invalid pool directory name \"\""},
           {".", "error while reading cache directory: invalid pool directory name \".\""},
           {"..", "error while reading cache directory: invalid pool directory name \"..\""},
           {dir.Join("outside"), "~invalid pool directory name"},
           {"../outside", "~invalid pool directory name"},
           {"other/..", "~invalid pool directory name"},
           {"agent.rpm", "error while reading cache directory: open " +
                             dir.Join("cache/agent.rpm") + ": no such file or directory"},
           {"linked-pool", "error while reading cache directory: open " +
                               dir.Join("cache/linked-pool") + ": not a directory"},
       }) {
    SCOPED_TRACE(c.name);
    testing::LogCapture log;
    PackageHost(HostIdentity{.cacheDir = dir.Join("cache")}, nullptr, paths).cleanupPoolDir(c.name);
    auto messages = log.Messages();
    // Exactly one message, so no "deleting" line was logged before the error.
    ASSERT_EQ(messages.size(), 1u);
    if (c.logLine[0] == '~') {
      EXPECT_THAT(messages[0], HasSubstr(c.logLine.substr(1)));
    } else {
      EXPECT_EQ(messages[0], c.logLine);
    }
    expectOutsideIntact();
  }
}

}  // namespace
}  // namespace zorvex::updater
