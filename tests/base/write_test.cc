#include "base/write.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "base/file.h"
#include "base/stacktrace.h"

namespace zorvex::base {
namespace {

struct Pipe {
  UniqueFd read;
  UniqueFd write;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read.reset(fds[0]);
    write.reset(fds[1]);
  }
};

std::string Drain(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

TEST(WriteAllTest, WritesEverythingAndCountsIt) {
  Pipe p;
  size_t written = 3;  // the count grows from what the caller had
  ASSERT_TRUE(WriteAll(p.write.get(), "hello\n", "pipe", &written).ok());
  EXPECT_EQ(written, 9u);
  p.write.reset();
  EXPECT_EQ(Drain(p.read.get()), "hello\n");
}

// A non-blocking pipe takes only part of a large buffer, then refuses: the error names the
// target and the count says how much did go out, so a size kept by the caller stays right.
TEST(WriteAllTest, FailurePartWayCountsTheBytesThatWentOut) {
  Pipe p;
  ASSERT_EQ(::fcntl(p.write.get(), F_SETFL, O_NONBLOCK), 0);
  const std::string data(4 << 20, 'x');
  size_t written = 0;
  auto status = WriteAll(p.write.get(), data, "/var/log/x.log", &written);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message(), "write /var/log/x.log: resource temporarily unavailable");
  EXPECT_GT(written, 0u);
  EXPECT_LT(written, data.size());
  p.write.reset();
  EXPECT_EQ(Drain(p.read.get()).size(), written);
}

TEST(WriteAllTest, BadDescriptorIsAnError) {
  size_t written = 0;
  auto status = WriteAll(-1, "x", "/dev/stderr", &written);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message(), "write /dev/stderr: bad file descriptor");
  EXPECT_EQ(written, 0u);
  EXPECT_TRUE(WriteAll(-1, "", "empty").ok());
}

TEST(StackTraceTest, OneFrameALineCutToTheLimit) {
  std::string full = StackTrace();
  ASSERT_FALSE(full.empty());
  EXPECT_EQ(full.back(), '\n');
  EXPECT_LE(StackTrace(10).size(), 10u);
}

}  // namespace
}  // namespace zorvex::base
