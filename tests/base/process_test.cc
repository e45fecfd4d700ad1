#include "base/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "testing/temp_dir.h"

namespace zorvex::base {
namespace {

// The error names the true reason a path cannot be run, read before anything else can change
// errno.
TEST(LookPathTest, GivesTheTrueReason) {
  testing::TempDir dir;
  const std::string script = dir.WriteFile("run.sh", "#!/bin/sh\n", 0755);
  const std::string plain = dir.WriteFile("plain", "text", 0644);
  const std::string sub = dir.Join("sub");
  ASSERT_EQ(::mkdir(sub.c_str(), 0755), 0);

  auto found = LookPath(script);
  ASSERT_TRUE(found.ok()) << found.error().message();
  EXPECT_EQ(*found, script);

  struct Case {
    std::string path;
    std::string reason;
    ErrorKind kind;
  };
  const Case cases[] = {
      {dir.Join("missing"), "no such file or directory", ErrorKind::kNotFound},
      {sub, "is a directory", ErrorKind::kIo},
      {plain, "permission denied", ErrorKind::kIo},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = LookPath(c.path);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "exec: \"" + c.path + "\": " + c.reason);
    EXPECT_TRUE(r.error().Is(c.kind));
  }
}

TEST(CommandRunnerTest, CapturesOutputAndStatus) {
  SystemCommandRunner runner;
  auto r = runner.Run({.argv = {"sh", "-c", "echo out; echo err >&2; exit 3"}});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_EQ(r->output, "out\nerr\n");
  EXPECT_EQ(r->StatusText(), "exit status 3");
}

// A descriptor of this process that is not close-on-exec (a pooled socket of the HTTP
// library, say) does not reach the command: it sees only its three standard ones.
TEST(CommandRunnerTest, OnlyTheStandardDescriptorsReachTheCommand) {
  int inherited = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(inherited, 3);
  SystemCommandRunner runner;
  // The shell lists its own descriptors ("; true" keeps it from replacing itself with ls).
  auto r = runner.Run({.argv = {"sh", "-c", "ls /proc/$$/fd; true"}});
  ::close(inherited);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_TRUE(r->Success());
  EXPECT_EQ(r->output, "0\n1\n2\n");
}

TEST(CommandRunnerTest, ArgumentsAreNotShellSyntax) {
  SystemCommandRunner runner;
  auto r = runner.Run({.argv = {"printf", "%s|", "a b", "$HOME", "`x`", "'q'"}});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->output, "a b|$HOME|`x`|'q'|");
}

TEST(CommandRunnerTest, MissingProgramIsAnError) {
  SystemCommandRunner runner;
  auto r = runner.Run({.argv = {"zorvex-no-such-program"}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "exec: \"zorvex-no-such-program\": executable file not found in $PATH");
}

TEST(CommandRunnerTest, OutputFileAndProcessGroup) {
  testing::TempDir dir;
  SystemCommandRunner runner;
  std::string log = dir.Join("out.log");
  auto r = runner.Run({.argv = {"sh", "-c", "echo pgid=$(ps -o pgid= $$ | tr -d ' ') pid=$$"},
                       .output_path = log,
                       .new_process_group = true});
  ASSERT_TRUE(r.ok());
  std::string text = testing::ReadFile(log);
  // The child leads its own group: its group id is its process id.
  auto pgid = text.substr(text.find("pgid=") + 5, text.find(' ') - 5);
  auto pid = text.substr(text.find("pid=", text.find(' ')) + 4);
  pid.pop_back();
  EXPECT_EQ(pgid, pid);
}

TEST(CommandRunnerTest, ExtraEnvironment) {
  SystemCommandRunner runner;
  auto r = runner.Run({.argv = {"sh", "-c", "printf %s \"$ZV_X\""}, .extra_env = {"ZV_X=1 2"}});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->output, "1 2");
}

}  // namespace
}  // namespace zorvex::base
