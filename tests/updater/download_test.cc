#include "updater/download.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "sdk/common/http.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace zorvex::updater {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::HasSubstr;

// A body that hands out its text in small pieces and then fails or ends.
class PiecesBody final : public sdk::Body {
 public:
  PiecesBody(std::string text, bool failAtEnd) : text_(std::move(text)), fail_(failAtEnd) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    if (pos_ == text_.size()) {
      if (fail_) return base::Error("unexpected EOF", base::ErrorKind::kTransport);
      return size_t{0};
    }
    size_t k = std::min({n, size_t{3}, text_.size() - pos_});
    std::copy_n(text_.data() + pos_, k, buf);
    pos_ += k;
    return k;
  }
  base::Status Close() override { return base::OkStatus(); }

 private:
  std::string text_;
  bool fail_;
  size_t pos_ = 0;
};

std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  return out;
}

TEST(WritePackageFileTest, WholeObjectLandsUnderItsName) {
  testing::TempDir dir;
  std::string path = dir.Join("cache/a/b/c.rpm");
  PiecesBody body("package bytes", false);
  ::umask(022);
  ASSERT_TRUE(writePackageFile(body, 13, path).ok());
  EXPECT_EQ(testing::ReadFile(path), "package bytes");
  EXPECT_EQ(entries(dir.Join("cache/a/b")), std::vector<std::string>{"c.rpm"});
  struct stat st {};
  ASSERT_EQ(::stat(dir.Join("cache/a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // Without a Content-Length whatever arrived up to a normal end counts.
  PiecesBody unsized("xy", false);
  ASSERT_TRUE(writePackageFile(unsized, -1, dir.Join("cache/u.rpm")).ok());
  EXPECT_EQ(testing::ReadFile(dir.Join("cache/u.rpm")), "xy");
}

// A transfer that breaks off, comes short of its length or is stopped leaves nothing behind.
TEST(WritePackageFileTest, IncompleteObjectLeavesNothing) {
  struct Case {
    std::string name;
    bool failAtEnd;
    int64_t length;
    bool stop;
    std::string error;
  };
  const Case cases[] = {
      {"broken off", true, 13, false, "unexpected EOF"},
      {"shorter than announced", false, 20, false, "unexpected EOF: received 13 of 20 bytes"},
      {"longer than announced", false, 5, false, "unexpected EOF: received 13 of 5 bytes"},
      {"stopped", false, 13, true, "download stopped: the updater is stopping"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    testing::LogCapture log;
    std::string path = dir.Join("pool/c.rpm");
    PiecesBody body("package bytes", c.failAtEnd);
    base::Status st = writePackageFile(body, c.length, path, [&] { return c.stop; });
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), c.error);
    EXPECT_TRUE(entries(dir.Join("pool")).empty());
    EXPECT_THAT(log.Messages(),
                Contains("Error copying response to file " + path + ". Error " + c.error));
  }
}

TEST(WritePackageFileTest, DirectoryThatCannotBeMadeIsLogged) {
  testing::TempDir dir;
  dir.WriteFile("pool", "a file where the directory belongs");
  testing::LogCapture log;
  PiecesBody body("x", false);
  base::Status st = writePackageFile(body, 1, dir.Join("pool/c.rpm"));
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(log.Messages(), Contains("Error trying to create " + dir.Join("pool") +
                                       ". Error mkdir " + dir.Join("pool") + ": not a directory"));
}

TEST(NamespaceAndBucketTest, SecondAndFourthSegments) {
  for (const std::string url :
       {"https://os.example/n/ns1/b/bkt/o", "https://os.example/n/ns1/b/bkt/o/",
        "https://os.example//n/ns1/b/bkt"}) {
    SCOPED_TRACE(url);
    auto got = namespaceAndBucket(url);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->first, "ns1");
    EXPECT_EQ(got->second, "bkt");
  }
  ::testing::internal::CaptureStdout();
  auto got = namespaceAndBucket("https://os.example/n/ns1/b/");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Invalid URL format\n");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "Can't find the namespace and bucket info from repo URL");
}

}  // namespace
}  // namespace zorvex::updater
