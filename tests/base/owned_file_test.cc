// Files in a directory other users may reach: opened without following a link or blocking,
// and used only when they are this process's own regular file that no other user may write.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "base/file.h"
#include "testing/temp_dir.h"

namespace zorvex::base {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Another user than this process's (the tests run as root, which can give files away).
constexpr uid_t kOtherUser = 65534;

TEST(OwnedFileTest, OnlyTheProcesssOwnRegularFileThatOthersCannotWriteIsOpened) {
  struct Case {
    std::string what;
    std::function<void(const testing::TempDir&, const std::string&)> make;
    std::optional<std::string> refusal;  // none: opened
  };
  const std::vector<Case> cases = {
      {"own file", [](auto& d, auto&) { d.WriteFile("f", "x", 0644); }, std::nullopt},
      {"group-writable own file (umask 002)", [](auto& d, auto&) { d.WriteFile("f", "x", 0664); },
       std::nullopt},
      {"link to a file outside",
       [](auto& d, auto& p) { fs::create_symlink(d.WriteFile("outside", "keep"), p); },
       "is a symbolic link"},
      {"hard link to a file outside",
       [](auto& d, auto& p) { fs::create_hard_link(d.WriteFile("outside", "keep", 0644), p); },
       "has another name (a hard link)"},
      {"named pipe", [](auto&, auto& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "is not a regular file"},
      {"directory", [](auto&, auto& p) { fs::create_directory(p); }, "is not a regular file"},
      {"another user's file",
       [](auto& d, auto& p) {
         d.WriteFile("f", "x", 0644);
         ASSERT_EQ(::chown(p.c_str(), kOtherUser, kOtherUser), 0);
       },
       "is owned by user 65534"},
      {"writable by others",
       [](auto& d, auto& p) {
         d.WriteFile("f", "x");
         ASSERT_EQ(::chmod(p.c_str(), 0777), 0);
       },
       "is writable by others"},
  };
  for (const Case& c : cases) {
    for (int flags : {O_RDONLY, O_WRONLY | O_APPEND, O_RDWR | O_APPEND}) {
      SCOPED_TRACE(c.what + " with flags " + std::to_string(flags));
      testing::TempDir dir;
      const std::string path = dir.Join("f");
      c.make(dir, path);
      Result<OwnedFile> file = OpenOwnedFile(path, flags);
      if (!c.refusal) {
        ASSERT_TRUE(file.ok()) << file.error().message();
        EXPECT_TRUE(S_ISREG(file->st.st_mode));
        EXPECT_EQ(::fcntl(file->fd.get(), F_GETFL) & O_NONBLOCK, 0) << "blocking again";
        EXPECT_NE(::fcntl(file->fd.get(), F_GETFD) & FD_CLOEXEC, 0);
        continue;
      }
      ASSERT_FALSE(file.ok());
      EXPECT_TRUE(file.error().Is(ErrorKind::kInvalidArgument)) << file.error().message();
      EXPECT_THAT(file.error().message(), HasSubstr(*c.refusal));
      if (fs::exists(dir.Join("outside"))) {
        EXPECT_EQ(testing::ReadFile(dir.Join("outside")), "keep");
      }
    }
  }
  testing::TempDir dir;
  Result<OwnedFile> missing = OpenOwnedFile(dir.Join("missing"), O_RDONLY);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Is(ErrorKind::kNotFound));
}

// A new file is created only where nothing stands, and passes the check whatever the umask.
TEST(OwnedFileTest, ACreatedFileIsExclusiveAndPassesUnderAnyUmask) {
  testing::TempDir dir;
  const std::string outside = dir.WriteFile("outside", "keep");
  fs::create_symlink(outside, dir.Join("link"));
  Result<OwnedFile> overLink = OpenOwnedFile(dir.Join("link"), O_WRONLY | O_CREAT | O_EXCL, 0666);
  ASSERT_FALSE(overLink.ok());
  EXPECT_TRUE(overLink.error().Is(ErrorKind::kInvalidArgument));
  EXPECT_EQ(testing::ReadFile(outside), "keep");
  dir.WriteFile("taken", "mine");
  EXPECT_FALSE(OpenOwnedFile(dir.Join("taken"), O_WRONLY | O_CREAT | O_EXCL, 0666).ok());

  mode_t mask = ::umask(0);
  Result<OwnedFile> created = OpenOwnedFile(dir.Join("new"), O_WRONLY | O_CREAT | O_EXCL, 0666);
  ::umask(mask);
  ASSERT_TRUE(created.ok()) << created.error().message();
  EXPECT_EQ(created->st.st_mode & 0777, 0664u);
  EXPECT_TRUE(OpenOwnedFile(dir.Join("new"), O_RDONLY).ok());
}

// A side file is read up to a small bound whatever its size; a pipe is not waited on.
TEST(OwnedFileTest, ReadingIsBoundedAndNeverWaits) {
  testing::TempDir dir;
  const std::string small = dir.WriteFile("small", "\"e1\"");
  EXPECT_EQ(*ReadOwnedFile(small, 1024), "\"e1\"");
  const std::string huge = dir.WriteFile("huge", "");
  fs::resize_file(huge, uint64_t{128} << 20);  // sparse: nothing is written
  Result<std::string> big = ReadOwnedFile(huge, 1024);
  ASSERT_FALSE(big.ok());
  EXPECT_TRUE(big.error().Is(ErrorKind::kDecode));
  EXPECT_THAT(big.error().message(), HasSubstr("larger than 1024 bytes"));
  ASSERT_EQ(::mkfifo(dir.Join("pipe").c_str(), 0600), 0);
  Result<std::string> pipe = ReadOwnedFile(dir.Join("pipe"), 1024);  // returns at once
  ASSERT_FALSE(pipe.ok());
  EXPECT_TRUE(pipe.error().Is(ErrorKind::kInvalidArgument));
}

}  // namespace
}  // namespace zorvex::base
