/*
 * Tests RotatingWriter, which appends lines to a log file and, when a write would push the file
 * past the maximum size, first moves the file aside to a backup named from the clock's time. A
 * cleanup step then compresses the backups and prunes them. Tests call WaitForCleanup after a
 * rotation before looking at the directory, and they call CleanupNow to prune at once. The
 * expectations fix the limits: a write ending exactly at the maximum stays in the file, a single
 * write above it is refused, three backups are kept, and backups older than 31 days go.
 */
#include "agent/common/logger/rotating_writer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <set>
#include <thread>

#include "base/strings.h"
#include "testing/fake_clock.h"
#include "testing/temp_dir.h"

namespace zorvex::logger {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;
using namespace std::chrono_literals;

// Sorted so that expectations do not depend on the order in which the directory iterator yields
// entries.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

std::string Gunzip(const std::string& path) {
  gzFile gz = ::gzopen(path.c_str(), "rb");
  if (gz == nullptr) return "<not gzip>";
  std::string out;
  char buf[65536];
  int n;
  while ((n = ::gzread(gz, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::gzclose(gz);
  return out;
}

// A clock that moves one millisecond on every reading, so every rotation gets its own name.
class TickingClock final : public base::Clock {
 public:
  base::SystemTime Now() const override {
    // fetch_add returns the old count, so the first reading is the base second plus 0 ms and the
    // next plus 1 ms. The atomic lets writer threads read concurrently, and mutable lets the const
    // Now advance it.
    return base::SystemTime(std::chrono::seconds(1714571110)) + ticks_.fetch_add(1) * 1ms;
  }
  base::MonoTime Monotonic() const override { return {}; }

 private:
  mutable std::atomic<int64_t> ticks_{0};
};

class RotatingWriterTest : public ::testing::Test {
 protected:
  std::shared_ptr<testing::FakeClock> clock_ =
      std::make_shared<testing::FakeClock>(base::SystemTime(1714571110250ms));  // 13:45:10.250
  testing::TempDir dir_;
  std::string log_ = dir_.Join("logs/updater.log");
};

TEST_F(RotatingWriterTest, RotatesAtFiveMebibytesAndCompressesTheBackup) {
  RotatingWriter w({.filename = log_}, clock_);
  std::string first(100, 'a');
  first.back() = '\n';
  ASSERT_TRUE(w.WriteData(first).ok());
  // Grow the file to 10 bytes short of the maximum, then write a line that does not fit.
  ASSERT_EQ(::truncate(log_.c_str(), 5242880 - 10), 0);
  // Closing makes the next write reopen the file, so the writer sees the truncated size: 5242870 +
  // 10 = 5242880, exactly the maximum, which does not rotate.
  w.Close();
  ASSERT_TRUE(w.WriteData("fits.....\n").ok());  // exactly reaches the maximum
  EXPECT_EQ(std::filesystem::file_size(log_), 5242880u);
  w.WaitForCleanup();
  // 5242880 + 5 exceeds the maximum, so this write rotates first and the new file holds only this
  // line.
  ASSERT_TRUE(w.WriteData("next\n").ok());
  EXPECT_EQ(testing::ReadFile(log_), "next\n");
  // Waiting again lets compression finish before the listing; the backup's name carries the fake
  // clock's time, 13-45-10.250.
  w.WaitForCleanup();
  EXPECT_THAT(Names(dir_.Join("logs")),
              ElementsAre("updater-2024-05-01T13-45-10.250.log.gz", "updater.log"));
  std::string old = Gunzip(dir_.Join("logs/updater-2024-05-01T13-45-10.250.log.gz"));
  // The whole rotated file survives compression, zero padding included.
  EXPECT_EQ(old.size(), 5242880u);
  EXPECT_EQ(old.substr(0, 100), first);
  EXPECT_EQ(old.substr(old.size() - 10), "fits.....\n");
}

TEST_F(RotatingWriterTest, RefusesAWriteLargerThanTheMaximum) {
  RotatingWriter w({.filename = log_, .max_size = 64}, clock_);
  ASSERT_TRUE(w.WriteData("small\n").ok());
  // 65 bytes alone exceed 64, so the write fails without rotating or touching the file.
  auto s = w.WriteData(std::string(65, 'x'));
  ASSERT_FALSE(s.ok());
  EXPECT_THAT(s.error().message(), HasSubstr("exceeds maximum file size 64"));
  ASSERT_TRUE(w.WriteData(std::string(58, 'y')).ok());  // 6 + 58 = 64: no rotation
  EXPECT_EQ(testing::ReadFile(log_), "small\n" + std::string(58, 'y'));
  EXPECT_THAT(Names(dir_.Join("logs")), ElementsAre("updater.log"));
}

TEST_F(RotatingWriterTest, AppendsToAnExistingFileAndReopensAfterClose) {
  dir_.WriteFile("logs/updater.log", "before\n");
  RotatingWriter w({.filename = log_}, clock_);
  ASSERT_TRUE(w.WriteData("one\n").ok());
  w.Close();
  // A second Close on an already closed writer is expected to be harmless; the next write reopens
  // and appends.
  w.Close();
  ASSERT_TRUE(w.WriteData("two\n").ok());
  EXPECT_EQ(testing::ReadFile(log_), "before\none\ntwo\n");
}

TEST_F(RotatingWriterTest, ExistingFileTooLargeForTheWriteIsRotatedFirst) {
  dir_.WriteFile("logs/updater.log", std::string(60, 'o'));
  RotatingWriter w({.filename = log_, .max_size = 64, .compress = false}, clock_);
  // 60 + 11 = 71 exceeds 64, so the existing file is rotated before the line goes in. With
  // compression off, the backup stays a plain .log file.
  ASSERT_TRUE(w.WriteData("0123456789\n").ok());
  w.WaitForCleanup();
  EXPECT_EQ(testing::ReadFile(log_), "0123456789\n");
  EXPECT_EQ(testing::ReadFile(dir_.Join("logs/updater-2024-05-01T13-45-10.250.log")),
            std::string(60, 'o'));
}

TEST_F(RotatingWriterTest, CreatesDirectoryAndFileWithTheirPermissions) {
  // A known umask makes the checked modes predictable: with 022, the expected 0744 and 0644 pass
  // through unchanged. Both missing levels, a and b, must be created.
  mode_t old_mask = ::umask(022);
  RotatingWriter w({.filename = dir_.Join("a/b/updater.log")}, clock_);
  ASSERT_TRUE(w.WriteData("x\n").ok());
  ::umask(old_mask);
  struct stat st {};
  ASSERT_EQ(::stat(dir_.Join("a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0744u);
  ASSERT_EQ(::stat(dir_.Join("a/b/updater.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST_F(RotatingWriterTest, RotationKeepsOwnerAndPermissions) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing a file's owner needs root";
  dir_.WriteFile("logs/updater.log", "old\n", 0600);
  ASSERT_EQ(::chown(log_.c_str(), 65534, 65534), 0);
  // 4 + 8 = 12 exceeds 8, so the write rotates and creates a fresh file, which must take the old
  // file's mode 0600 and owner 65534.
  RotatingWriter w({.filename = log_, .max_size = 8, .compress = false}, clock_);
  ASSERT_TRUE(w.WriteData("newline\n").ok());
  struct stat st {};
  ASSERT_EQ(::stat(log_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
}

TEST_F(RotatingWriterTest, FailuresLoseTheLineAndTheNextWriteTriesAgain) {
  // The log directory cannot be made while a file stands in its place.
  dir_.WriteFile("logs", "not a directory");
  RotatingWriter w({.filename = log_}, clock_);
  // The error is returned and the line is dropped, not held for a later write.
  auto s = w.WriteData("lost\n");
  ASSERT_FALSE(s.ok());
  EXPECT_THAT(s.error().message(), HasSubstr("not a directory"));
  std::filesystem::remove(dir_.Join("logs"));
  // The failure does not persist: the next write creates the directory and the file.
  ASSERT_TRUE(w.WriteData("kept\n").ok());

  // The file removed under the writer: the next line starts a new file.
  std::filesystem::remove(log_);
  // The line "kept" went into the removed file; the writer notices the file is gone and starts a
  // new one holding only this line.
  ASSERT_TRUE(w.WriteData("again\n").ok());
  EXPECT_EQ(testing::ReadFile(log_), "again\n");
}

TEST(RotatingWriterDiskFullTest, WriteErrorsAreReturnedAndWritingGoesOn) {
  // Each write to /dev/full fails, and the loop checks that the second write reports the same
  // error again.
  RotatingWriter w({.filename = "/dev/full", .max_backups = 0, .max_age = 0h, .compress = false});
  for (int i = 0; i < 2; ++i) {
    auto s = w.WriteData("line\n");
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), "write /dev/full: no space left on device");
  }
}

TEST_F(RotatingWriterTest, CleanupKeepsTheThreeNewestAndDropsOldOnes) {
  auto t = [](int day, int ms) {
    // 2024-05-<day>T10-00-00.<ms>
    char buf[64];
    std::snprintf(buf, sizeof buf, "updater-2024-05-%02dT10-00-00.%03d.log", day, ms);
    return std::string(buf);
  };
  // None of these is one of this log's backups: another base name, a suffix that is no timestamp,
  // month 13, a .txt extension, and the active file. Cleanup must leave each one as it is.
  std::set<std::string> untouched = {"updater.log", "other-2024-05-01T10-00-00.000.log",
                                     "updater-garbage.log", "updater-2024-13-01T10-00-00.000.log",
                                     "updater-2024-05-01T10-00-00.000.txt"};
  for (const auto& n : untouched) dir_.WriteFile("logs/" + n, n);
  // Newest first: 20 (plain and compressed: one backup), 19, 18, then older ones.
  dir_.WriteFile("logs/" + t(20, 1), "p20");
  dir_.WriteFile("logs/" + t(20, 1) + ".gz", "g20");
  dir_.WriteFile("logs/" + t(19, 0) + ".gz", "g19");
  dir_.WriteFile("logs/" + t(18, 999), "p18");
  dir_.WriteFile("logs/" + t(17, 0), "p17");
  dir_.WriteFile("logs/" + t(2, 0) + ".gz", "g02");
  // At this time the day-2 backup is 18 days old, within the age limit, so it and day 17 are
  // dropped only because they come after the three newest.
  clock_->Set(base::SystemTime(std::chrono::seconds(1716199200)));  // 2024-05-20T10:00:00Z
  RotatingWriter w({.filename = log_}, clock_);
  w.CleanupNow();
  std::vector<std::string> expected(untouched.begin(), untouched.end());
  // The plain day-18 file is compressed, and the plain day-20 file is compressed over the existing
  // day-20 .gz, as the contents checked below show.
  for (auto n : {t(20, 1) + ".gz", t(19, 0) + ".gz", t(18, 999) + ".gz"}) expected.push_back(n);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(Names(dir_.Join("logs")), expected);
  EXPECT_EQ(Gunzip(dir_.Join("logs/" + t(18, 999) + ".gz")), "p18");
  EXPECT_EQ(Gunzip(dir_.Join("logs/" + t(20, 1) + ".gz")), "p20");
}

TEST_F(RotatingWriterTest, CleanupDropsBackupsOlderThanThirtyOneDays) {
  dir_.WriteFile("logs/updater-2024-05-01T13-45-10.249.log.gz", "32 days");
  dir_.WriteFile("logs/updater-2024-05-02T13-45-10.250.log", "31 days");
  RotatingWriter w({.filename = log_, .compress = false}, clock_);
  // The .249 backup is 32 days and 1 ms old and goes; the .250 one is exactly 31 days old and
  // stays.
  clock_->Set(base::SystemTime(1714571110250ms) + 32 * 24h);  // 2024-06-02T13:45:10.250Z
  w.CleanupNow();
  EXPECT_THAT(Names(dir_.Join("logs")), ElementsAre("updater-2024-05-02T13-45-10.250.log"));
}

TEST(RotatingWriterConcurrencyTest, LinesStayWholeAcrossRotations) {
  testing::TempDir dir;
  std::string log = dir.Join("updater.log");
  RotatingWriter w({.filename = log, .max_size = 4096}, std::make_shared<TickingClock>());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Each line is "thread N " (9 bytes), 90 copies of one letter and a line feed: 100 bytes in
      // all. A 4096-byte file therefore holds 40 whole lines, and 1200 lines cause many rotations.
      std::string line = "thread " + std::to_string(t) + " " + std::string(90, 'a' + t) + "\n";
      for (int i = 0; i < 300; ++i) ASSERT_TRUE(w.WriteData(line).ok());
    });
  }
  for (auto& th : threads) th.join();
  w.WaitForCleanup();
  w.CleanupNow();
  std::vector<std::string> names = Names(dir.path());
  EXPECT_EQ(names.size(), 4u);  // updater.log and three backups
  for (const auto& n : names) {
    std::string content = n == "updater.log" ? testing::ReadFile(log) : Gunzip(dir.Join(n));
    ASSERT_FALSE(content.empty()) << n;
    EXPECT_LE(content.size(), 4096u);
    // The final line feed is dropped before splitting so that no empty last piece appears.
    for (const auto& line : base::Split(content.substr(0, content.size() - 1), "\n")) {
      ASSERT_EQ(line.size(), 99u) << n;
      // All 90 letters after the prefix must equal the first one, so no line was interleaved with
      // another thread's.
      EXPECT_EQ(line.substr(9), std::string(90, line[9])) << n;
    }
  }
}

}  // namespace
}  // namespace zorvex::logger
