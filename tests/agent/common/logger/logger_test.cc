#include "agent/common/logger/logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <regex>
#include <thread>

#include "base/strings.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace zorvex::logger {
namespace {

using ::testing::ElementsAre;

MATCHER_P(MatchesRegex, pattern, "") {
  return std::regex_match(std::string(arg), std::regex(pattern));
}

TEST(LoggerTest, ShortLinesUntilSetUp) {
  testing::LogCapture log;
  Printf("hello %v", 3);
  Print("two\nlines\n");
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], MatchesRegex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d hello 3\n)"));
  EXPECT_THAT(lines[1], MatchesRegex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d two\nlines\n)"));
}

TEST(LoggerTest, DebugLinesOnlyWithTheSwitch) {
  testing::LogCapture log;
  Debugf("quiet %v", 1);
  SetDebug(true);
  Debugf("loud %v", 2);
  SetDebug(false);
  EXPECT_THAT(log.Messages(), ElementsAre("loud 2"));
}

// Whatever a message quotes, its line stays within 64 KiB: a 3.9 MB index entry once made a
// line of that size on every run and rotated the log away in two runs.
TEST(LoggerTest, LinesStayWithin64KiB) {
  testing::LogCapture log;
  const std::string huge(3993752, '[');
  Printf("index entry %q: %s is not an object", "id", huge);
  Print(std::string(kMaxLineBytes, 'x'));
  Print(std::string(1000, 'y') + "\n");
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_LE(lines[0].size(), kMaxLineBytes);
  EXPECT_NE(lines[0].find("index entry \"id\": [[["), std::string::npos);
  EXPECT_TRUE(base::HasSuffix(lines[0], "...(" + std::to_string(huge.size() + 35) + " bytes)\n"));
  EXPECT_LE(lines[1].size(), kMaxLineBytes);
  EXPECT_TRUE(base::HasSuffix(lines[1], "...(65536 bytes)\n"));
  // A short line is untouched, and a message's own line end is not doubled.
  EXPECT_TRUE(base::HasSuffix(lines[2], std::string(1000, 'y') + "\n"));
  EXPECT_EQ(lines[2].find("..."), std::string::npos);
}

// Points the process log at a file for the rest of this binary.
TEST(LoggerTest, SetupLoggerWritesToTheExpandedPathAndReopensAfterClose) {
  testing::TempDir dir;
  ::setenv("LOGBASE", dir.path().c_str(), 1);
  std::vector<std::string> before;
  {
    testing::LogCapture log;
    SetupLogger("$LOGBASE/updater/updater.log");
    // The first line goes to the output of the time; SetupLogger then replaced it.
    before = log.Messages();
  }
  std::string expected =
      "logFilepath: $LOGBASE/updater/updater.log, expanded: " + dir.path() + "/updater/updater.log";
  EXPECT_THAT(before, ElementsAre(expected));
  ASSERT_NE(RotatingWriterInstance(), nullptr);
  SetOutput(RotatingWriterInstance());  // the capture put back the output it replaced

  Printf("from the test");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 50; ++i) Printf("thread %d line %d", t, i);
    });
  }
  for (auto& th : threads) th.join();
  CloseLogger();
  Printf("after close");

  std::string content = testing::ReadFile(dir.Join("updater/updater.log"));
  auto lines = base::Split(content, "\n");
  ASSERT_EQ(lines.size(), 2u + 200u + 1u + 1u);  // the last piece is empty
  EXPECT_THAT(lines[0], MatchesRegex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{6} logger\.cc:\d+: )" +
                                     std::string("logFilepath: .*")));
  EXPECT_THAT(
      lines[1],
      MatchesRegex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{6} logger_test\.cc:\d+: from the test)"));
  for (size_t i = 2; i < 202; ++i) {
    EXPECT_THAT(lines[i], MatchesRegex(R"(.* logger_test\.cc:\d+: thread \d line \d+)"));
  }
  EXPECT_THAT(lines[202], MatchesRegex(R"(.* logger_test\.cc:\d+: after close)"));
  EXPECT_EQ(lines[203], "");

  SetOutput(nullptr);
  SetLongFlags(false);
}

}  // namespace
}  // namespace zorvex::logger
