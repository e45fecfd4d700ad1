#include "agent/pluginrpc/client.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/process.h"
#include "base/strings.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "test_handshake.h"
#include "testing/temp_dir.h"

namespace zorvex::pluginrpc {
namespace {

using ::testing::HasSubstr;

ClientConfig Config(std::vector<std::string> cmd) {
  ClientConfig config;
  config.Handshake = TestHandshake();
  config.Cmd = std::move(cmd);
  config.StartTimeout = std::chrono::seconds(20);
  config.KillGrace = std::chrono::seconds(5);
  return config;
}

// A stand-in plugin: a shell script that then waits, output still open, for the host to close
// its standard input.
ClientConfig Script(const std::string& script) {
  return Config({"/bin/sh", "-c", script + "; exec cat"});
}

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

TEST(PluginClientTest, ConnectsToAPluginOnAPrivateSocketAndEndsIt) {
  auto client = Client::Start(Config({ZORVEX_EMPTY_PLUGIN}));
  ASSERT_TRUE(client.ok()) << client.error().message();
  const std::string socket = (*client)->handshake().Address;
  const std::string dir = base::DirName(socket);

  struct stat st;
  ASSERT_EQ(lstat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, geteuid());
  ASSERT_EQ(lstat(socket.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ((*client)->channel()->GetState(false), GRPC_CHANNEL_READY);

  (*client)->Kill();
  EXPECT_FALSE(Exists(socket));
  EXPECT_FALSE(Exists(dir));
  (*client)->Kill();  // a second time does nothing
}

TEST(PluginClientTest, PluginEndsAndCleansUpOnSigterm) {
  auto client = Client::Start(Config({ZORVEX_EMPTY_PLUGIN}));
  ASSERT_TRUE(client.ok()) << client.error().message();
  const std::string dir = base::DirName((*client)->handshake().Address);
  ASSERT_EQ(kill((*client)->pid(), SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(waitpid((*client)->pid(), &status, 0), (*client)->pid());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_FALSE(Exists(dir));
}

TEST(PluginClientTest, PluginStartedByHandRefusesToRun) {
  base::SystemCommandRunner runner;
  base::CommandSpec spec;
  spec.argv = {ZORVEX_EMPTY_PLUGIN};
  base::Result<base::CommandResult> r = runner.Run(spec);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->exit_code, 1);
  EXPECT_THAT(r->output, HasSubstr("This program is a plugin."));
  EXPECT_THAT(r->output, ::testing::Not(HasSubstr("|grpc")));
}

TEST(PluginClientTest, RefusesPluginsItCannotTrustOrUnderstand) {
  testing::TempDir open_dir;
  ASSERT_EQ(chmod(open_dir.path().c_str(), 0755), 0);
  testing::TempDir private_dir;
  ASSERT_EQ(chmod(private_dir.path().c_str(), 0700), 0);
  private_dir.WriteFile("plugin.sock", "a plain file");

  ClientConfig newer = Config({ZORVEX_EMPTY_PLUGIN});
  newer.Handshake.ProtocolVersion = 2;

  struct Case {
    const char* name;
    ClientConfig config;
    std::string error;
  };
  const Case cases[] = {
      {"no command", Config({}), "no plugin command"},
      {"missing program", Config({"/nonexistent/plugin"}), "start plugin /nonexistent/plugin"},
      {"exits early", Config({"/bin/sh", "-c", "exit 3"}),
       "plugin exited before its handshake (exit status 3)"},
      {"not a handshake", Script("echo hello"), "unrecognized plugin handshake line: \"hello\""},
      {"other contract version", newer, "incompatible plugin protocol version \"1\", want 2"},
      {"socket in an open directory",
       Script("echo '1|1|unix|" + open_dir.Join("plugin.sock") + "|grpc'"),
       "plugin socket directory " + open_dir.path() + " is not private to this user"},
      {"not a socket", Script("echo '1|1|unix|" + private_dir.Join("plugin.sock") + "|grpc'"),
       "plugin socket " + private_dir.Join("plugin.sock") + " is not a socket"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = Client::Start(c.config);
    ASSERT_FALSE(client.ok());
    EXPECT_THAT(client.error().message(), HasSubstr(c.error));
  }
}

// The one test of this binary that takes real time: the start timeout has to pass.
TEST(PluginClientTest, GivesUpOnAPluginThatNeverShakesHands) {
  ClientConfig config = Script("true");
  config.StartTimeout = std::chrono::milliseconds(200);
  auto client = Client::Start(config);
  ASSERT_FALSE(client.ok());
  EXPECT_EQ(client.error().kind(), base::ErrorKind::kTimeout);
  EXPECT_EQ(client.error().message(), "timed out waiting for the plugin's handshake");
}

}  // namespace
}  // namespace zorvex::pluginrpc
