#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "sdk/core/context.h"
#include "sdk/core/log.h"
#include "sdk/core/redact.h"
#include "sdk/pipeline_test_util.h"
#include "testing/fake_clock.h"
#include "testing/temp_dir.h"

namespace zorvex::sdk {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(SDKLoggerTest, LevelNames) {
  struct Case {
    const char* value;
    int level;
  };
  for (const auto& c : std::vector<Case>{{"null", 0},
                                         {"NULL", 0},
                                         {"debug", 2},
                                         {"d", 2},
                                         {"verbose", 3},
                                         {"V", 3},
                                         {"1", 3},
                                         {"info", 1},
                                         {"i", 1},
                                         {"2", 1},
                                         {"", 1}}) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(ParseSDKLogLevel(c.value), c.level);
  }
}

TEST(SDKLoggerTest, LinesGoThroughTheLoggerOfTheirLevel) {
  auto sink = std::make_shared<pipetest::KeepingSink>();
  auto clock = std::make_shared<testing::FakeClock>();
  DefaultSDKLogger logger(kLogDebug, sink, clock);
  logger.Log(kLogInfo, "/src/sdk/core/x.cc", 12, "hello");
  logger.Log(kLogDebug, "y.cc", 3, "details\n");
  logger.Log(kLogVerbose, "z.cc", 4, "too chatty");
  std::string all = sink->All();
  EXPECT_THAT(all,
              ::testing::MatchesRegex("INFO 2024/05/01 [0-9:]{8}\\.000000 x\\.cc:12: hello\n"
                                      "DEBUG 2024/05/01 [0-9:]{8}\\.000000 y\\.cc:3: details\n"));
}

TEST(SDKLoggerTest, EnvironmentChoosesLevelAndOutput) {
  testing::TempDir dir;
  auto env_of = [&](std::map<std::string, std::string> vars) {
    SDKLogEnvironment env;
    env.lookup = [vars](std::string_view name) -> std::optional<std::string> {
      auto it = vars.find(std::string(name));
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
    env.clock = std::make_shared<testing::FakeClock>();
    env.working_dir = dir.path();
    return env;
  };
  {
    auto logger = NewSDKLoggerFromEnvironment(env_of({}));
    ASSERT_TRUE(logger.ok());
    EXPECT_EQ((*logger)->LogLevel(), kLogNone);
  }
  {
    std::string path = dir.Join("sdk.log");
    auto logger = NewSDKLoggerFromEnvironment(env_of({{"KYV_LUM_SDK_DEBUG", "debug"},
                                                      {"KYV_LUM_SDK_LOG_OUTPUT_MODE", "F"},
                                                      {"KYV_LUM_SDK_LOG_FILE", path}}));
    ASSERT_TRUE(logger.ok());
    EXPECT_EQ((*logger)->LogLevel(), kLogDebug);
    (*logger)->Log(kLogDebug, "f.cc", 1, "to the file");
    logger->reset();
    std::string text = testing::ReadFile(path);
    EXPECT_THAT(text, HasSubstr("logger level set to: 2\n"));
    EXPECT_THAT(text, HasSubstr("f.cc:1: to the file\n"));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
  }
  {
    // No file name: logging_<unix seconds>.log in the working directory.
    auto logger = NewSDKLoggerFromEnvironment(
        env_of({{"KYV_LUM_SDK_DEBUG", "v"}, {"KYV_LUM_SDK_LOG_OUTPUT_MODE", "combine"}}));
    ASSERT_TRUE(logger.ok());
    logger->reset();
    EXPECT_THAT(testing::ReadFile(dir.Join("logging_1714571110.log")),
                HasSubstr("logger level set to: 3"));
  }
  EXPECT_FALSE(
      NewSDKLoggerFromEnvironment(env_of({{"KYV_LUM_SDK_DEBUG", "i"},
                                          {"KYV_LUM_SDK_LOG_OUTPUT_MODE", "file"},
                                          {"KYV_LUM_SDK_LOG_FILE", dir.Join("no/such/dir/x.log")}}))
          .ok());
}

TEST(RedactionTest, SecretsNeverSurvive) {
  struct Case {
    std::string name, text, secret, kept;
  };
  const std::vector<Case> cases = {
      {"authorization header",
       "GET / HTTP/1.1\r\nAuthorization: Signature keyId=\"ZT$tok\"\r\nDate: x\r\n", "ZT$tok",
       "Date: x"},
      {"obo header any case", "wmk-obo-token: obo123\nAccept: */*\n", "obo123", "Accept: */*"},
      {"token member", R"({"token": "abc.def.ghi", "expires": 5})", "abc.def.ghi",
       "\"expires\": 5"},
      {"security token with escapes", R"({"securityToken":"a\"b\\c-tail"})", "tail",
       "securityToken"},
      {"private key member", R"({"privateKey":"PEMDATA"})", "PEMDATA", "privateKey"},
      {"pem block", "x\n-----BEGIN RSA PRIVATE KEY-----\nMIIEow\n-----END RSA PRIVATE KEY-----\ny",
       "MIIEow", "y"},
      {"truncated pem", "-----BEGIN PRIVATE KEY-----\nMIIEvQ", "MIIEvQ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = RedactSecrets(c.text);
    EXPECT_THAT(out, Not(HasSubstr(c.secret)));
    EXPECT_THAT(out, HasSubstr(std::string(kRedactionMarker)));
    EXPECT_THAT(out, HasSubstr(c.kept));
  }
  EXPECT_EQ(RedactSecrets("Content-Type: application/json\n{\"code\":\"X\"}"),
            "Content-Type: application/json\n{\"code\":\"X\"}");
}

TEST(ContextTest, CancellationFlowsDownOnly) {
  auto parent = Context::WithCancel(Context::Background());
  auto child = Context::WithCancel(parent);
  auto grandchild = Context::WithTimeout(child, std::chrono::hours(1));
  child->Cancel();
  EXPECT_TRUE(grandchild->Done());
  EXPECT_EQ(grandchild->Err().error().message(), "context canceled");
  EXPECT_TRUE(grandchild->Err().error().Is(base::ErrorKind::kCanceled));
  EXPECT_FALSE(parent->Done());
  int calls = 0;
  child->OnCancel([&] { calls++; });  // already cancelled: runs at once
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(Context::Background()->Done());
}

TEST(ContextTest, DeadlinesFollowTheClockAndTheEarlierWins) {
  auto clock = std::make_shared<testing::FakeClock>();
  auto outer = Context::WithTimeout(Context::Background(), std::chrono::seconds(10), clock);
  auto inner = Context::WithTimeout(outer, std::chrono::seconds(60), clock);
  EXPECT_EQ(inner->Deadline(), outer->Deadline());
  EXPECT_EQ(inner->Remaining(), std::chrono::seconds(10));
  clock->Advance(std::chrono::seconds(10));
  EXPECT_TRUE(inner->Done());
  EXPECT_TRUE(inner->Err().error().Is(base::ErrorKind::kTimeout));
  EXPECT_EQ(inner->Remaining(), std::chrono::nanoseconds::zero());
  EXPECT_TRUE(inner->WaitFor(std::chrono::hours(1)));  // ended: returns at once
}

TEST(ContextTest, WaitEndsOnCancel) {
  auto ctx = Context::WithCancel(Context::Background());
  std::thread t([&] { ctx->Cancel(); });
  EXPECT_TRUE(ctx->WaitFor(std::chrono::hours(1)));
  t.join();
}

}  // namespace
}  // namespace zorvex::sdk
