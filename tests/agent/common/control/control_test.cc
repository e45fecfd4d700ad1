/*
 * Tests the service's logging paths. A console logger prefixes each line with a level letter and
 * the local time, and returns the writer's error. A syslog logger sends datagrams to the first
 * reachable socket path, reconnects when the daemon returns, and pushes failed writes onto a
 * bounded ErrorQueue. Another thread drains that queue into the process log. InitServiceLogger
 * opens the process-wide logger from a LoggerSource; FakeSyslog and AwaitedLog let the tests read
 * what was sent.
 */
#include "agent/common/control/control.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/format.h"
#include "base/timefmt.h"
#include "testing/fake_clock.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace zorvex::control {
namespace {

using ::testing::ElementsAre;
using zorvex::testing::FakeClock;
using zorvex::testing::LogCapture;
using zorvex::testing::TempDir;

// Each line gets "E: ", "W: " or "I: ", the FakeClock time as hours, minutes and seconds, and
// exactly one trailing newline, so "careful\n" is not doubled.
TEST(ConsoleLogger, LevelPrefixAndLocalTime) {
  auto clock = std::make_shared<FakeClock>();
  std::vector<std::string> lines;
  auto log = NewConsoleLogger(clock, [&](const std::string& line) {
    lines.push_back(line);
    return base::OkStatus();
  });
  ASSERT_TRUE(log->Error("boom").ok());
  ASSERT_TRUE(log->Warning("careful\n").ok());
  ASSERT_TRUE(log->Info("hello").ok());
  const std::string t = base::FormatTime(clock->Now(), "15:04:05", false);
  EXPECT_THAT(lines,
              ElementsAre("E: " + t + " boom\n", "W: " + t + " careful\n", "I: " + t + " hello\n"));
}

TEST(ConsoleLogger, WriteErrorIsReturned) {
  auto log = NewConsoleLogger(std::make_shared<FakeClock>(),
                              [](const std::string&) { return base::Error("disk full"); });
  auto st = log->Info("x");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "disk full");
}

// A datagram socket standing in for the system log daemon.
class FakeSyslog {
 public:
  // Binds a Unix datagram socket at path; Shutdown closes it and unlinks the path, so sends to
  // that path fail until another FakeSyslog binds it.
  explicit FakeSyslog(std::string path) : path_(std::move(path)) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof(addr.sun_path) - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  }
  ~FakeSyslog() { Shutdown(); }
  void Shutdown() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    ::unlink(path_.c_str());
  }
  // Blocks for one datagram of up to 2048 bytes; an error or an empty datagram yields an empty
  // string.
  std::string Receive() {
    char buf[2048];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }

 private:
  std::string path_;
  int fd_ = -1;
};

// The first path does not exist, so the logger uses the second. Each datagram carries a priority
// that differs by level, the timestamp, the tag with the process id, and the message ending in one
// newline.
TEST(SyslogLogger, WritesTaggedLinesWithSeverities) {
  TempDir dir;
  FakeSyslog daemon(dir.Join("log"));
  auto clock = std::make_shared<FakeClock>();
  SyslogOptions options;
  options.tag = "ZorvexCloudAgentUpdater";
  options.socket_paths = {dir.Join("missing"), dir.Join("log")};
  options.clock = clock;
  auto log = NewSyslogLogger(options, std::make_shared<ErrorQueue>(5));
  ASSERT_TRUE(log.ok()) << log.error().message();

  const std::string stamp = base::FormatTime(clock->Now(), "Jan _2 15:04:05", false);
  const std::string tag = base::Sprintf("ZorvexCloudAgentUpdater[%d]: ", ::getpid());
  ASSERT_TRUE((*log)->Error("service exiting with err: x").ok());
  EXPECT_EQ(daemon.Receive(), "<27>" + stamp + " " + tag + "service exiting with err: x\n");
  ASSERT_TRUE((*log)->Warning("w\n").ok());
  EXPECT_EQ(daemon.Receive(), "<28>" + stamp + " " + tag + "w\n");
  ASSERT_TRUE((*log)->Info("i").ok());
  EXPECT_EQ(daemon.Receive(), "<30>" + stamp + " " + tag + "i\n");
}

TEST(SyslogLogger, OpeningFailsWithoutADaemon) {
  TempDir dir;
  SyslogOptions options;
  options.tag = "t";
  options.socket_paths = {dir.Join("nothing-here")};
  EXPECT_FALSE(NewSyslogLogger(options, std::make_shared<ErrorQueue>(5)).ok());
}

// Once the daemon's socket is removed, the write fails, and the same error is both returned and
// queued; the queued status is still popped after Close.
TEST(SyslogLogger, FailedWriteIsReturnedAndQueued) {
  TempDir dir;
  auto daemon = std::make_unique<FakeSyslog>(dir.Join("log"));
  SyslogOptions options;
  options.tag = "t";
  options.socket_paths = {dir.Join("log")};
  auto errs = std::make_shared<ErrorQueue>(5);
  auto log = NewSyslogLogger(options, errs);
  ASSERT_TRUE(log.ok());
  daemon.reset();  // the daemon goes away; reconnecting fails too

  auto st = (*log)->Error("lost");
  ASSERT_FALSE(st.ok());
  errs->Close();
  auto queued = errs->Pop();
  ASSERT_TRUE(queued.has_value());
  ASSERT_FALSE(queued->ok());
  EXPECT_EQ(queued->error().message(), st.error().message());
}

// No new logger is opened: a send succeeds once a socket is bound again at the same path.
TEST(SyslogLogger, ReconnectsWhenTheDaemonComesBack) {
  TempDir dir;
  SyslogOptions options;
  options.tag = "t";
  options.socket_paths = {dir.Join("log")};
  auto first = std::make_unique<FakeSyslog>(dir.Join("log"));
  auto log = NewSyslogLogger(options, std::make_shared<ErrorQueue>(5));
  ASSERT_TRUE(log.ok());
  first.reset();
  FakeSyslog second(dir.Join("log"));
  ASSERT_TRUE((*log)->Info("again").ok());
  EXPECT_THAT(second.Receive(), ::testing::EndsWith(": again\n"));
}

// The logging thread logs each error status and skips OK ones; Close ends the thread so join
// returns.
TEST(ErrorLogging, LogsEachQueuedErrorAndSkipsEmptyOnes) {
  LogCapture log;
  auto errs = std::make_shared<ErrorQueue>(5);
  std::thread t = StartErrorLogging(errs);
  errs->Push(base::Error("first"));
  errs->Push(base::OkStatus());
  errs->Push(base::Error("second"));
  errs->Close();
  t.join();
  EXPECT_THAT(log.Messages(), ElementsAre("first", "second"));
}

// With capacity 1 the second Push blocks until Pop takes "a"; after Close, Pop on an empty queue
// returns nullopt.
TEST(ErrorQueue, PushWaitsForRoomAndCloseDrains) {
  auto q = std::make_shared<ErrorQueue>(1);
  q->Push(base::Error("a"));
  std::thread producer([q] { q->Push(base::Error("b")); });  // waits until "a" is taken
  EXPECT_EQ(q->Pop()->error().message(), "a");
  EXPECT_EQ(q->Pop()->error().message(), "b");
  producer.join();
  q->Close();
  EXPECT_FALSE(q->Pop().has_value());
}

// Keeps the queue it is given so the test can push onto it, and fails when fail is set.
class FakeSource final : public LoggerSource {
 public:
  base::Result<std::shared_ptr<Logger>> OpenLogger(std::shared_ptr<ErrorQueue> errs) override {
    queue = errs;
    if (fail) return base::Error("no syslog");
    return NewConsoleLogger(std::make_shared<FakeClock>(),
                            [](const std::string&) { return base::OkStatus(); });
  }
  bool fail = false;
  std::shared_ptr<ErrorQueue> queue;
};

// A log output that lets a test wait for a line written by another thread.
class AwaitedLog final : public logger::Writer {
 public:
  AwaitedLog() = default;
  void Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    text_.append(line);
    written_.notify_all();
  }
  // Waits up to 30 seconds for text to appear anywhere in what was written, and returns false on
  // timeout.
  bool WaitFor(const std::string& text) {
    std::unique_lock lock(mu_);
    return written_.wait_for(lock, std::chrono::seconds(30),
                             [&] { return text_.find(text) != std::string::npos; });
  }

 private:
  std::mutex mu_;
  std::condition_variable written_;
  std::string text_;
};

// The source receives a queue whose errors reach the log output from another thread. The test
// swaps in AwaitedLog, then restores the previous output and an empty service logger.
TEST(InitServiceLogger, OpensTheProcessWideLoggerAndReportsQueuedErrors) {
  auto log = std::make_shared<AwaitedLog>();
  auto previous = logger::SetOutput(log);
  SetServiceLogger(nullptr);
  FakeSource source;
  InitServiceLogger(source);
  EXPECT_NE(ServiceLogger(), nullptr);
  ASSERT_NE(source.queue, nullptr);
  source.queue->Push(base::Error("write /dev/log: broken pipe"));
  EXPECT_TRUE(log->WaitFor("write /dev/log: broken pipe\n"));
  source.queue->Close();  // lets the thread end
  SetServiceLogger(nullptr);
  logger::SetOutput(previous);
}

// When the source fails, ServiceLogger stays null and one message is logged; the queue was still
// handed over, so it is closed here.
TEST(InitServiceLogger, FailureLeavesTheLoggerEmpty) {
  LogCapture log;
  SetServiceLogger(nullptr);
  FakeSource source;
  source.fail = true;
  InitServiceLogger(source);
  EXPECT_EQ(ServiceLogger(), nullptr);
  EXPECT_THAT(log.Messages(), ElementsAre("failed to initialize service logger"));
  source.queue->Close();
}

}  // namespace
}  // namespace zorvex::control
