// The whole binary once, in real time: start on a temporary configuration, a termination
// signal, the exit status and the log. It runs in private mount and network namespaces, with
// the fixed configuration directory (when the machine has one) hidden under an empty tmpfs, so
// that nothing outside the temporary directory is read or written and no call leaves the host.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "testing/temp_dir.h"
#include "testing/wait_until.h"

namespace zorvex::updater {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kIsolate[] =
    "if [ -d /etc/zorvex-cloud-agent ]; then mount -t tmpfs tmpfs /etc/zorvex-cloud-agent; fi; "
    "exec \"$@\"";

pid_t startUpdater(const std::string& config, const std::string& metadata,
                   const std::string& output) {
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  FILE* out = std::freopen(output.c_str(), "w", stdout);
  if (out == nullptr || ::dup2(STDOUT_FILENO, STDERR_FILENO) < 0) ::_exit(126);
  std::string agentConfig = "-agent-config=" + config;
  std::string metadataConfig = "-metadata-config=" + metadata;
  std::vector<const char*> argv = {"unshare",
                                   "-m",
                                   "-n",
                                   "sh",
                                   "-c",
                                   kIsolate,
                                   "sh",
                                   ZORVEX_UPDATER_BINARY,
                                   "-debug",
                                   agentConfig.c_str(),
                                   metadataConfig.c_str(),
                                   nullptr};
  ::execvp("unshare", const_cast<char* const*>(argv.data()));
  ::_exit(127);
}

// Polls the log file until it holds every text; this test alone runs in real time.
bool waitForLog(const std::string& path, const std::vector<std::string>& texts) {
  return testing::WaitUntil(
      [&] {
        std::string log = testing::ReadFile(path);
        bool all = true;
        for (const auto& t : texts) all = all && log.find(t) != std::string::npos;
        return all;
      },
      std::chrono::seconds(30));
}

TEST(UpdaterSmokeTest, RunsUntilATerminationSignalAndExitsZero) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(sig));
    testing::TempDir dir;
    std::string config = dir.WriteFile("updater.yml",
                                       "agent:\n"
                                       "  log_dir:\n"
                                       "    linux: " +
                                           dir.Join("log") +
                                           "\n"
                                           "  heartbeat_init_delay: 0\n"
                                           "  heartbeat_init_jitter: 1\n"
                                           "  upgrade_interval: 3600\n"
                                           "  upgrade_init_delay: 3600\n"
                                           "  cache_dir:\n"
                                           "    linux: " +
                                           dir.Join("cache") + "\n");
    // The instance document comes from this file: the metadata service (unreachable in the
    // private network namespace) is never asked.
    std::string metadata =
        dir.WriteFile("metadata.json", R"({"id":"kyvid1.instance.smoke","region":"xyz"})");
    std::string log = dir.Join("log/updater.log");
    pid_t pid = startUpdater(config, metadata, dir.Join("output"));
    ASSERT_GT(pid, 0);
    bool started = waitForLog(
        log, {"Scheduling heartbeater to run every 3h0m0s", "before scheduling upgrader"});
    ::kill(pid, sig);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(started) << testing::ReadFile(log) << testing::ReadFile(dir.Join("output"));
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << testing::ReadFile(dir.Join("output"));

    std::string text = testing::ReadFile(log);
    size_t stopping = text.find("stopping updater");
    size_t cron = text.find("stopping cron jobs");
    size_t exiting = text.find("Exiting.");
    ASSERT_NE(stopping, std::string::npos) << text;
    ASSERT_NE(cron, std::string::npos) << text;
    ASSERT_NE(exiting, std::string::npos) << text;
    EXPECT_LT(stopping, cron);
    EXPECT_LT(cron, exiting);
    EXPECT_THAT(text, HasSubstr("updateInfo agent main starting"));
    EXPECT_THAT(text, HasSubstr("current updater version 1.55.4-10"));
    EXPECT_THAT(text, HasSubstr("updateInfo service started running, blocking wait.."));
    for (const char* request : {"fetched metadata from", "failed to get response from",
                                "failed to get metadata from", "metadata file doesn't exist"}) {
      EXPECT_THAT(text, Not(HasSubstr(request)));
    }
  }
}

}  // namespace
}  // namespace zorvex::updater
