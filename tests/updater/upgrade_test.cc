#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>

#include "base/strings.h"
#include "testing/local_http_server.h"
#include "testing/log_capture.h"
#include "testing/signing_provider.h"
#include "updater/job_fixture.h"
#include "updater/package_cache.h"

namespace zorvex::updater {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
namespace fs = std::filesystem;

instanceagent::UpdateInfo offer(const std::string& version, const std::string& name = "pool/z.rpm",
                                const std::string& sha = "") {
  instanceagent::UpdateInfo info;
  info.LatestPackage = instanceagent::PackageSummary{};
  info.LatestPackage->Id = "pkg-7";
  info.LatestPackage->Name = name;
  info.LatestPackage->Version = version;
  info.LatestPackage->Sha512 = sha;
  return info;
}

class UpgradeTest : public testing_jobs::JobFixture {
 protected:
  UpgradeTest() {
    logger::SetDebug(true);
    // The signature check passes: rpm -Kv names a signature.
    runner = std::make_shared<testing::RecordingRunner>(
        [](const base::CommandSpec& spec) -> base::Result<base::CommandResult> {
          base::CommandResult r;
          r.pid = 4242;
          if (spec.argv.size() > 1 && spec.argv[1] == "-Kv") r.output = "Header V4 RSA Signature";
          return r;
        });
  }
  ~UpgradeTest() override { logger::SetDebug(false); }
};

TEST_F(UpgradeTest, OnlyAStrictlyHigherVersionUpgrades) {
  for (const std::string v : {"1.55.4-10", "1.55.4-9", "v1.55.5", ""}) {
    SCOPED_TRACE(v);
    testing::LogCapture log;
    auto a = Make();
    auto info = offer(v);
    a->upgradeJob().upgradeFrom(&info);
    EXPECT_THAT(log.Messages(),
                Contains("Current agent version 1.55.4-10 is >= nextPackage version " + v + "."));
    EXPECT_EQ(a->messages().getLogMessages(), "");
  }
  testing::LogCapture log;
  auto a = Make();
  a->upgradeJob().upgradeFrom(nullptr);  // no offer and no repository
  EXPECT_THAT(log.Messages(), Contains("No new package. Skip upgrade..."));
  EXPECT_TRUE(runner->specs().empty());
}

TEST_F(UpgradeTest, UbuntuRefreshFailureIsFollowedByTheHoldAndTwoReports) {
  runner = std::make_shared<testing::RecordingRunner>(
      [](const base::CommandSpec&) -> base::Result<base::CommandResult> {
        return base::Error("fork/exec /bin/bash: out of memory");
      });
  auto a = Make("ubuntu", "22.04");
  auto info = offer("1.56.0-1");
  a->upgradeJob().upgradeFrom(&info);
  ASSERT_EQ(runner->specs().size(), 2u);
  EXPECT_THAT(runner->specs()[0].argv.back(), HasSubstr("refresh"));
  EXPECT_THAT(runner->specs()[1].argv.back(), HasSubstr("hold"));
  EXPECT_EQ(a->messages().getLogMessages(),
            "Ubuntu OS Try to upgrade the agent from 1.55.4-10 to 1.56.0-1 using snap\n"
            "Snap Refresh Failed: fork/exec /bin/bash: out of memory. Cant upgrade...\n\n"
            "Snap Hold failed: fork/exec /bin/bash: out of memory. Cant put a hold on Snap "
            "Refresh...\n\n");
  EXPECT_FALSE(fs::exists(dir.Join("cache/pool")));
}

TEST_F(UpgradeTest, NamesOutsideTheCacheAreRefusedWithNothingWrittenOrDeleted) {
  dir.WriteFile("cache/pool/keep", "k");
  dir.WriteFile("outside.rpm", "o");
  for (const std::string name : {"../outside.rpm", "pool/../../outside.rpm", "/abs/x.rpm", "",
                                 "pool//z.rpm", "./pool/z.rpm", "pool/."}) {
    SCOPED_TRACE(name);
    auto a = Make();
    a->upgradeJob().discovery().repositories().setRepos("eu-frankfurt-1", {RepoUrl()});
    auto info = offer("1.56.0-1", name);
    a->upgradeJob().upgradeFrom(&info);
    std::string messages = a->messages().getLogMessages();
    EXPECT_THAT(messages, HasSubstr("Package name " + base::Quote(name)));
    EXPECT_THAT(messages, HasSubstr("Cant upgrade..."));
  }
  EXPECT_EQ(testing::ReadFile(dir.Join("cache/pool/keep")), "k");
  EXPECT_EQ(testing::ReadFile(dir.Join("outside.rpm")), "o");
  EXPECT_EQ(metadata.RequestCount(), 0u) << "no repository was chosen";
  EXPECT_TRUE(runner->specs().empty());
}

// Without an absolute cache directory nothing is chosen, fetched, emptied or started: the pool
// would otherwise lie in the working directory.
TEST_F(UpgradeTest, ACacheDirectoryThatIsNotAbsoluteIsRefused) {
  dir.WriteFile("work/pool/keep", "k");
  std::string cwd = fs::current_path();
  fs::current_path(dir.Join("work"));
  ::unsetenv("ZORVEX_TEST_UNSET_CACHE");
  for (const std::string cacheDir : {"", "$ZORVEX_TEST_UNSET_CACHE", "cache", "./cache"}) {
    SCOPED_TRACE(cacheDir);
    config->Agent.CacheDir.Linux = cacheDir;
    auto a = Make();
    a->upgradeJob().discovery().repositories().setRepos("eu-frankfurt-1", {RepoUrl()});
    auto info = offer("1.56.0-1", "pool/z.rpm");
    a->upgradeJob().upgradeFrom(&info);
    EXPECT_THAT(a->messages().getLogMessages(),
                HasSubstr("is not an absolute path. Cant upgrade..."));
  }
  fs::current_path(cwd);
  EXPECT_EQ(testing::ReadFile(dir.Join("work/pool/keep")), "k");
  EXPECT_EQ(metadata.RequestCount(), 0u) << "no repository was chosen";
  EXPECT_TRUE(runner->specs().empty());
}

// An empty regular file can never pass: reported and removed, so the next run downloads it.
// Anything else that is not a regular file is reported and left alone.
TEST_F(UpgradeTest, EmptyFileIsRemovedAndADirectoryAtThePathReportedAndKept) {
  dir.WriteFile("cache/pool/z.rpm", "");
  fs::create_directories(dir.Join("cache/pool/d.rpm"));
  for (const auto& [name, kept] :
       std::vector<std::pair<std::string, bool>>{{"pool/z.rpm", false}, {"pool/d.rpm", true}}) {
    SCOPED_TRACE(name);
    auto a = Make();
    auto info = offer("1.56.0-1", name);
    a->upgradeJob().upgradeFrom(&info);
    std::string messages = a->messages().getLogMessages();
    EXPECT_THAT(messages, HasSubstr("Failed to stat package file: error <nil>, fileInfo: {name: " +
                                    base::BaseName(name)));
    EXPECT_THAT(messages, HasSubstr(". Cant upgrade...\n"));
    EXPECT_EQ(fs::exists(dir.Join("cache/" + name)), kept);
  }
  EXPECT_TRUE(runner->specs().empty());
}

// A package is not flushed to disk before it is installed: one that a power loss left damaged
// is found here by a later run, removed, and fetched by the run after it: not held back for a
// day, as a download that came wrong from the network is.
TEST_F(UpgradeTest, DigestMismatchIsReportedAndTheFileRemoved) {
  std::string file = dir.WriteFile("cache/pool/z.rpm", "damaged");
  auto a = Make();
  auto info = offer("1.56.0-1", "pool/z.rpm", testing_jobs::Sha512Hex("the real package"));
  a->upgradeJob().upgradeFrom(&info);
  EXPECT_THAT(a->messages().getLogMessages(),
              HasSubstr("\nsha512 hash does not match. wants " +
                        testing_jobs::Sha512Hex("the real package") + ", got " +
                        testing_jobs::Sha512Hex("damaged") + "\n"));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(fs::exists(dir.Join(std::string("cache/") + kMismatchStateName)));
  EXPECT_TRUE(runner->specs().empty());
}

TEST_F(UpgradeTest, GoodFileIsVerifiedAndInstalled) {
  std::string file = dir.WriteFile("cache/pool/z.rpm", "the real package");
  auto a = Make();
  auto info = offer("1.56.0-1", "pool/z.rpm", testing_jobs::Sha512Hex("the real package"));
  a->upgradeJob().upgradeFrom(&info);
  EXPECT_EQ(a->messages().getLogMessages(),
            "Try to upgrade the agent from 1.55.4-10 to 1.56.0-1 using package id pkg-7\n");
  ASSERT_EQ(runner->specs().size(), 2u);
  EXPECT_EQ(runner->specs()[0].argv[1], "-Kv");
  EXPECT_THAT(runner->specs()[1].argv.back(), HasSubstr(file));
  EXPECT_TRUE(fs::exists(file));
}

// Object storage that answers every read with `body`, announcing `announced` as its
// Content-Length (none when negative, the body then ends with the connection), or, when
// `forever` is set, with a chunked body that never ends: it stops only when the reader hangs up
// (or, to bound the test, after 256 MiB).
class LyingObjectServer {
 public:
  LyingObjectServer() : server_([this](int fd) { Serve(fd); }) {}
  std::string host() const { return "127.0.0.1:" + std::to_string(server_.port()); }
  void Answer(std::string body, int64_t announced, bool forever = false) {
    std::lock_guard lock(mu_);
    body_ = std::move(body);
    announced_ = announced;
    forever_ = forever;
  }
  int reads() const { return reads_.load(); }
  int64_t sent() const { return sent_.load(); }

 private:
  bool Send(int fd, const std::string& data) {
    size_t at = 0;
    while (at < data.size()) {
      ssize_t n = ::send(fd, data.data() + at, data.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return false;
      at += static_cast<size_t>(n);
      sent_ += n;
    }
    return true;
  }
  void Serve(int fd) {
    httplib::Request head;
    if (testing::RawTCPServer::ReadRequestHead(fd, &head)) {
      reads_++;
      std::string body;
      int64_t announced = 0;
      bool forever = false;
      {
        std::lock_guard lock(mu_);
        body = body_;
        announced = announced_;
        forever = forever_;
      }
      std::string answer =
          "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nETag: \"e1\"\r\n"
          "Connection: close\r\n";
      if (forever) {
        answer += "Transfer-Encoding: chunked\r\n\r\n";
        std::string chunk(64 * 1024, 'x');
        std::string framed = "10000\r\n" + chunk + "\r\n";  // 64 KiB in hexadecimal
        if (Send(fd, answer)) {
          for (int i = 0; i < 4096 && Send(fd, framed); i++) {
          }
        }
      } else {
        if (announced >= 0) answer += "Content-Length: " + std::to_string(announced) + "\r\n";
        (void)Send(fd, answer + "\r\n" + body);
      }
    }
    ::close(fd);
  }

  std::mutex mu_;
  std::string body_;
  int64_t announced_ = -1;
  bool forever_ = false;
  std::atomic<int> reads_{0};
  std::atomic<int64_t> sent_{0};
  testing::RawTCPServer server_;  // last: serves once the rest is in place
};

// The room check and the bound of the body, through the real object storage client.
class RoomTest : public UpgradeTest {
 protected:
  static constexpr int64_t kMiB = int64_t{1} << 20;

  RoomTest() {
    clients.objectStorage = [this](const ClientMakers::Metadata&)
        -> base::Result<std::shared_ptr<sdk::objectstorage::ObjectStorageClient>> {
      auto c = sdk::objectstorage::NewObjectStorageClientWithConfigurationProvider(
          std::make_shared<testing::SigningProvider>());
      if (!c.ok()) return c.error();
      c->Host = "http://" + objects.host();
      return std::make_shared<sdk::objectstorage::ObjectStorageClient>(std::move(*c));
    };
  }
  // An agent with the repository of the object server.
  std::shared_ptr<agent> MakeWithRepo() {
    auto a = Make();
    a->upgradeJob().discovery().repositories().setRepos("eu-frankfurt-1", {RepoUrl()});
    return a;
  }
  // An offer of `content` at pool/z.rpm with the offered size `size`.
  instanceagent::UpdateInfo Offer(const std::string& content, std::optional<int64_t> size) {
    auto info = offer("1.56.0-1", "pool/z.rpm", testing_jobs::Sha512Hex(content));
    info.LatestPackage->Filesize = size;
    return info;
  }
  // The reports of one run, and that no byte of the package stayed anywhere in the pool.
  std::string RunRefused(agent& a, const instanceagent::UpdateInfo& info) {
    a.upgradeJob().upgradeFrom(&info);
    EXPECT_FALSE(fs::exists(file));
    if (fs::exists(dir.Join("cache/pool"))) {
      EXPECT_TRUE(fs::is_empty(dir.Join("cache/pool"))) << "nothing of the package is kept";
    }
    EXPECT_TRUE(runner->specs().empty());
    return a.messages().getLogMessages();
  }

  const std::string package = std::string(300000, 'p');
  const std::string file = dir.Join("cache/pool/z.rpm");
  LyingObjectServer objects;
};

// The previous package in the pool is what makes room on a nearly full disk: the room is
// measured after the pool clean-up, so the first run removes it and installs the new one.
TEST_F(RoomTest, ANearlyFullCacheMakesRoomWithThePreviousPackage) {
  std::string old = dir.WriteFile("cache/pool/old.rpm", "the previous package");
  // The previous package stands for 10 MiB: without it the cache has room for the new one and
  // its 64 MiB margin, with it not.
  freeSpaceFn = [&](const std::string&) -> base::Result<uint64_t> {
    return static_cast<uint64_t>(64 * kMiB + (fs::exists(old) ? 0 : 10 * kMiB));
  };
  objects.Answer(package, static_cast<int64_t>(package.size()));
  auto a = MakeWithRepo();
  auto info = Offer(package, static_cast<int64_t>(package.size()));
  a->upgradeJob().upgradeFrom(&info);
  EXPECT_EQ(a->messages().getLogMessages(),
            "Try to upgrade the agent from 1.55.4-10 to 1.56.0-1 using package id pkg-7\n");
  EXPECT_FALSE(fs::exists(old));
  EXPECT_EQ(testing::ReadFile(file), package);
  EXPECT_EQ(runner->specs().size(), 2u) << "checked and installed";
}

// An announced length larger than the offer, or a body that announces none and never ends,
// cannot write past the room checked: a Content-Length three times the offer that does not fit
// is refused before a byte is written, and an endless chunked body ends at the offered size.
// Each run reports once, with the download-failure prefix, and the next run asks again.
TEST_F(RoomTest, ABodyLargerThanTheRoomCheckedIsNeverWritten) {
  const int64_t offered = 1 * kMiB;
  freeBytes = static_cast<uint64_t>(64 * kMiB + 2 * kMiB);  // the offer fits, three times not
  objects.Answer(std::string(3 * offered, 'p'), 3 * offered);
  auto a = MakeWithRepo();
  auto info = Offer(package, offered);
  for (int run = 1; run <= 2; run++) {
    SCOPED_TRACE(run);
    std::string report = RunRefused(*a, info);
    EXPECT_THAT(report, HasSubstr("\npackage download failed: not enough free space in " +
                                  dir.Join("cache") + " for pool/z.rpm: "));
    EXPECT_THAT(report, HasSubstr("(3145728 of the package"));
    EXPECT_EQ(objects.reads(), run) << "the offer is not held back";
  }

  freeBytes = uint64_t{1} << 40;
  objects.Answer("", -1, /*forever=*/true);
  std::string report = RunRefused(*a, info);
  EXPECT_THAT(report, HasSubstr("\npackage download failed: the body ran past the offered size "
                                "(1048576 bytes). Cant upgrade...\n"));
  EXPECT_LT(objects.sent(), 64 * kMiB) << "the reader hung up";
}

// An offered size too large for the cache is only a hint: the answer's announced length is
// checked in its place, and the package is installed. Without a length to check, each run ends
// with one report and the next run asks again.
TEST_F(RoomTest, AnInflatedOfferIsCheckedAgainstTheAnnouncedLength) {
  freeBytes = static_cast<uint64_t>(100 * kMiB);
  auto info = Offer(package, int64_t{10} << 30);
  objects.Answer(package, -1);
  auto a = MakeWithRepo();
  for (int run = 1; run <= 2; run++) {
    SCOPED_TRACE(run);
    std::string report = RunRefused(*a, info);
    EXPECT_EQ(report,
              "Try to upgrade the agent from 1.55.4-10 to 1.56.0-1 using package id pkg-7\n"
              "package download failed: not enough free space in " +
                  dir.Join("cache") + " for pool/z.rpm: 104857600 bytes free, 11274289152 " +
                  "needed (10737418240 of the package and a margin of 536870912). Cant " +
                  "upgrade...\n\n");
    EXPECT_EQ(objects.reads(), run);
  }

  testing::LogCapture log;
  objects.Answer(package, static_cast<int64_t>(package.size()));
  a->upgradeJob().upgradeFrom(&info);
  EXPECT_EQ(a->messages().getLogMessages(),
            "Try to upgrade the agent from 1.55.4-10 to 1.56.0-1 using package id pkg-7\n");
  EXPECT_THAT(log.Messages(),
              Contains("The offered size of pool/z.rpm (10737418240 bytes) does not fit in " +
                       dir.Join("cache") +
                       ": checking the announced length of 300000 bytes "
                       "instead"));
  EXPECT_EQ(testing::ReadFile(file), package);
  EXPECT_EQ(runner->specs().size(), 2u);
}

// What stands at the package path is used only when it is the updater's own regular file: a
// link (even to a good package outside the cache), another user's file of mode 0777, or a file
// others may write is removed and the package downloaded anew; it is never hashed, checked or
// handed to the package tool, and a link's target is not touched.
TEST_F(UpgradeTest, ALinkOrAForeignFileAtThePackagePathIsRemovedNotUsed) {
  const std::string good = "the real package";
  const std::string path = dir.Join("cache/pool/z.rpm");
  struct Case {
    std::string what;
    std::function<void()> make;
  };
  const std::vector<Case> cases = {
      {"link to a good package outside",
       [&] { fs::create_symlink(dir.WriteFile("outside.rpm", good), path); }},
      {"another user's file, mode 0777",
       [&] {
         dir.WriteFile("cache/pool/z.rpm", good, 0777);
         ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
       }},
      {"writable by others", [&] { dir.WriteFile("cache/pool/z.rpm", good, 0666); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::create_directories(dir.Join("cache/pool"));
    c.make();
    testing::LogCapture log;
    auto a = Make();  // no repository: the download that follows the removal fails
    auto info = offer("1.56.0-1", "pool/z.rpm", testing_jobs::Sha512Hex(good));
    a->upgradeJob().upgradeFrom(&info);
    EXPECT_THAT(log.Messages(), Contains(StartsWith("Removing " + path + ": " + path)));
    EXPECT_THAT(a->messages().getLogMessages(),
                HasSubstr("package download failed: repoUrl isn't supplied. Cant upgrade..."));
    EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
    EXPECT_TRUE(runner->specs().empty()) << "nothing was checked or installed";
  }
  EXPECT_EQ(testing::ReadFile(dir.Join("outside.rpm")), good);
}

// The clean-up removes what nothing uses again: at start the temporaries of atomic writes, on
// every run partial downloads older than seven days in any pool, and a mismatch record whose
// day has passed.
TEST_F(UpgradeTest, TheCacheCleanUpRemovesWhatNothingUsesAgain) {
  const std::string tmp = dir.WriteFile("cache/.download-mismatch.tmp-Ab12Cd", "k");
  const std::string poolTmp = dir.WriteFile("cache/pool/.download-1f.etag.tmp-Zz9xYw", "\"e");
  auto a = Make();
  recordMismatch(dir.Join("cache"), "key", wall->Now(), testing_jobs::Sha512Hex("x"));
  a->upgradeJob().download().cleanCache(/*atStart=*/false);
  EXPECT_TRUE(fs::exists(tmp)) << "temporaries go at start only";
  EXPECT_TRUE(fs::exists(dir.Join(std::string("cache/") + kMismatchStateName))) << "held";
  a->upgradeJob().download().cleanCache(/*atStart=*/true);
  EXPECT_FALSE(fs::exists(tmp));
  EXPECT_FALSE(fs::exists(poolTmp));
  wall->Advance(std::chrono::hours(24));
  a->upgradeJob().download().cleanCache(/*atStart=*/false);
  EXPECT_FALSE(fs::exists(dir.Join(std::string("cache/") + kMismatchStateName)));
}

}  // namespace
}  // namespace zorvex::updater
