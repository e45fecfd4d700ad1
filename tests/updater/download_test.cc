#include "updater/download.h"
#include "updater/package_write.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <random>
#include <thread>

#include "base/strings.h"
#include "sdk/core/http.h"
#include "testing/log_capture.h"
#include "testing/sha512.h"
#include "testing/temp_dir.h"

namespace zorvex::updater {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::HasSubstr;

// A body that hands out its text in small pieces and then fails or ends.
class PiecesBody final : public sdk::Body {
 public:
  PiecesBody(std::string text, bool failAtEnd, size_t piece = 3)
      : text_(std::move(text)), fail_(failAtEnd), piece_(piece) {}
  // Runs `during` once, after the first piece, as a hand with write access to the pool could
  // while the answer is on its way.
  PiecesBody& AfterFirstPiece(std::function<void()> during) {
    during_ = std::move(during);
    return *this;
  }
  base::Result<size_t> Read(char* buf, size_t n) override {
    if (pos_ > 0 && during_) std::exchange(during_, nullptr)();
    if (pos_ == text_.size()) {
      if (fail_) return base::Error("unexpected EOF", base::ErrorKind::kTransport);
      return size_t{0};
    }
    size_t k = std::min({n, piece_, text_.size() - pos_});
    std::copy_n(text_.data() + pos_, k, buf);
    pos_ += k;
    return k;
  }
  base::Status Close() override { return base::OkStatus(); }

 private:
  std::string text_;
  bool fail_;
  size_t piece_;
  size_t pos_ = 0;
  std::function<void()> during_;
};

// A body that never ends; it counts the bytes it handed out.
class EndlessBody final : public sdk::Body {
 public:
  base::Result<size_t> Read(char* buf, size_t n) override {
    std::fill_n(buf, n, 'x');
    handed += static_cast<int64_t>(n);
    return n;
  }
  int64_t handed = 0;
};

std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  return out;
}

// A fresh write of `text` at `path` through the partial file of `dir`.
PackageWrite freshWrite(const testing::TempDir& dir, const std::string& path, int64_t length,
                        std::optional<std::string> etag = "\"e1\"") {
  PackageWrite w;
  w.localPath = path;
  w.partialPath = dir.Join("cache/pool/.download-x.partial");
  w.etagPath = dir.Join("cache/pool/.download-x.etag");
  w.etag = std::move(etag);
  w.contentLength = length;
  return w;
}

TEST(WritePackageFileTest, WholeObjectLandsUnderItsNameWithTheDigestOfItsBytes) {
  testing::TempDir dir;
  std::string path = dir.Join("cache/pool/b/c.rpm");
  PiecesBody body("package bytes", false);
  ::umask(022);
  auto digest = writePackageFile(body, freshWrite(dir, path, 13));
  ASSERT_TRUE(digest.ok()) << digest.error().message();
  EXPECT_EQ(*digest, testing::Sha512Hex("package bytes"));
  EXPECT_EQ(testing::ReadFile(path), "package bytes");
  EXPECT_EQ(entries(dir.Join("cache/pool")), std::vector<std::string>{"b"})
      << "neither the partial file nor its ETag stays";
  struct stat st {};
  ASSERT_EQ(::stat(dir.Join("cache/pool/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // Without a Content-Length whatever arrived up to a normal end counts.
  PiecesBody unsized("xy", false);
  auto second = writePackageFile(unsized, freshWrite(dir, dir.Join("cache/pool/u.rpm"), -1));
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, testing::Sha512Hex("xy"));
  EXPECT_EQ(testing::ReadFile(dir.Join("cache/pool/u.rpm")), "xy");
}

// Many pieces, more than the digest's buffers and past several write-back steps: the digest,
// computed behind the writes, is that of the file's bytes in their order, for a fresh write and
// for one that continues a partial file.
TEST(WritePackageFileTest, LargeObjectDigestFollowsTheBytesInOrder) {
  testing::TempDir dir;
  std::string object(12 << 20, '\0');
  std::mt19937 gen(7);
  for (char& c : object) c = static_cast<char>(gen());
  std::string path = dir.Join("cache/pool/big.deb");
  PiecesBody body(object, false, 100000);
  auto digest = writePackageFile(body, freshWrite(dir, path, static_cast<int64_t>(object.size())));
  ASSERT_TRUE(digest.ok()) << digest.error().message();
  EXPECT_EQ(*digest, testing::Sha512Hex(object));
  EXPECT_TRUE(testing::ReadFile(path) == object);

  const size_t cut = 5 << 20;
  PackageWrite resumed = freshWrite(dir, path, static_cast<int64_t>(object.size() - cut));
  resumed.etag.reset();
  resumed.offset = static_cast<int64_t>(cut);
  dir.WriteFile("cache/pool/.download-x.partial", object.substr(0, cut));
  PiecesBody rest(object.substr(cut), false, 70001);
  auto again = writePackageFile(rest, resumed);
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(*again, testing::Sha512Hex(object));
  EXPECT_TRUE(testing::ReadFile(path) == object);
}

// A transfer that breaks off, comes short of its length or is stopped leaves nothing under the
// final name; what arrived stays in the partial file with its ETag for the next run, unless no
// ETag came (nothing could be resumed) or the failure was local.
TEST(WritePackageFileTest, IncompleteObjectKeepsOnlyAResumablePartialFile) {
  struct Case {
    std::string name;
    bool failAtEnd;
    int64_t length;
    bool stop;
    std::optional<std::string> etag;
    std::string error;
    bool kept;
  };
  const Case cases[] = {
      {"broken off", true, 13, false, "\"e1\"", "unexpected EOF", true},
      {"shorter than announced", false, 20, false, "\"e1\"",
       "the body ended early: received 13 of 20 bytes", true},
      {"stopped", false, 13, true, "\"e1\"", "download stopped: the updater is stopping", false},
      {"broken off without an ETag", true, 13, false, std::nullopt, "unexpected EOF", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    testing::LogCapture log;
    std::string path = dir.Join("cache/pool/c.rpm");
    PiecesBody body("package bytes", c.failAtEnd);
    PackageWrite w = freshWrite(dir, path, c.length, c.etag);
    w.stopped = [&] { return c.stop; };
    auto st = writePackageFile(body, w);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), c.error);
    EXPECT_FALSE(fs::exists(path));
    EXPECT_THAT(log.Messages(),
                Contains("Error copying response to file " + path + ". Error " + c.error));
    if (c.kept) {
      EXPECT_EQ(testing::ReadFile(w.partialPath), "package bytes");
      EXPECT_EQ(testing::ReadFile(w.etagPath), "\"e1\"");
    } else {
      EXPECT_FALSE(fs::exists(w.partialPath));
      EXPECT_FALSE(fs::exists(w.etagPath));
    }
  }
}

// The continued part is appended; the digest covers the whole file, its first part hashed from
// disk. A partial file that changed size since it was measured is not continued.
TEST(WritePackageFileTest, AResumedWriteAppendsAndHashesTheWholeFile) {
  testing::TempDir dir;
  std::string path = dir.Join("cache/pool/c.rpm");
  PackageWrite w = freshWrite(dir, path, 6, std::nullopt);
  dir.WriteFile("cache/pool/.download-x.partial", "package");
  dir.WriteFile("cache/pool/.download-x.etag", "\"e1\"");
  w.offset = 7;
  PiecesBody rest(" bytes", false);
  auto digest = writePackageFile(rest, w);
  ASSERT_TRUE(digest.ok()) << digest.error().message();
  EXPECT_EQ(*digest, testing::Sha512Hex("package bytes"));
  EXPECT_EQ(testing::ReadFile(path), "package bytes");
  EXPECT_FALSE(fs::exists(w.partialPath));
  EXPECT_FALSE(fs::exists(w.etagPath));

  dir.WriteFile("cache/pool/.download-x.partial", "packag");
  PiecesBody again(" bytes", false);
  auto changed = writePackageFile(again, w);
  ASSERT_FALSE(changed.ok());
  EXPECT_THAT(changed.error().message(), HasSubstr("changed size"));
  EXPECT_FALSE(fs::exists(w.partialPath)) << "a damaged partial file is not kept";
}

// No byte past the announced length, or without one past the bound the room check gave, is
// asked from the body or written: a body that runs on ends the write, and nothing of it is kept.
// A body that ends exactly at its bound is whole.
TEST(WritePackageFileTest, NothingIsWrittenPastTheBound) {
  struct Case {
    std::string name;
    std::string text;  // empty: a body that never ends
    int64_t length;
    BodyBound bound;
    std::string error;  // empty: the write succeeds
  };
  const Case cases[] = {
      {"longer than announced",
       "package bytes and more",
       13,
       {},
       "its announced length (13 bytes)"},
      {"endless, announced", "", 300000, {}, "its announced length (300000 bytes)"},
      {"endless, the offered size",
       "",
       -1,
       {300000, "the offered size"},
       "the offered size (300000 bytes)"},
      {"unannounced, past the free space",
       "package bytes",
       -1,
       {12, "the free space checked in /c"},
       "the free space checked in /c (12 bytes)"},
      {"unannounced, exactly the bound", "package bytes", -1, {13, "the offered size"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    std::string path = dir.Join("cache/pool/c.rpm");
    PackageWrite w = freshWrite(dir, path, c.length);
    w.bound = c.bound;
    PiecesBody pieces(c.text, false, 5);
    EndlessBody endless;
    sdk::Body& body = c.text.empty() ? static_cast<sdk::Body&>(endless) : pieces;
    auto digest = writePackageFile(body, w);
    if (c.error.empty()) {
      ASSERT_TRUE(digest.ok()) << digest.error().message();
      EXPECT_EQ(testing::ReadFile(path), c.text);
      continue;
    }
    ASSERT_FALSE(digest.ok());
    EXPECT_EQ(digest.error().message(), "the body ran past " + c.error);
    const int64_t limit = c.length >= 0 ? c.length : c.bound.bytes;
    if (c.text.empty()) {
      EXPECT_EQ(endless.handed, limit + 1) << "one byte past tells the end";
    }
    EXPECT_FALSE(fs::exists(path));
    EXPECT_FALSE(fs::exists(w.partialPath)) << "a body past its bound is not continued";
    EXPECT_FALSE(fs::exists(w.etagPath));
  }
}

// Nothing is written through a link at the partial file's name: one standing there before a
// fresh write is removed and the file created anew; one put there while the body arrives does
// not go under the final name; a resumed write does not continue one. The link's target, a file
// outside the cache, keeps its content every time.
TEST(WritePackageFileTest, ALinkAtThePartialFilesNameIsNeverWrittenThrough) {
  testing::TempDir dir;
  const std::string outside = dir.WriteFile("outside", "a file outside the cache");
  const std::string path = dir.Join("cache/pool/c.rpm");
  PackageWrite w = freshWrite(dir, path, 13);
  fs::create_directories(dir.Join("cache/pool"));

  fs::create_symlink(outside, w.partialPath);
  PiecesBody body("package bytes", false);
  auto digest = writePackageFile(body, w);
  ASSERT_TRUE(digest.ok()) << digest.error().message();
  EXPECT_EQ(testing::ReadFile(path), "package bytes");
  EXPECT_FALSE(fs::is_symlink(path));

  fs::remove(path);
  PiecesBody meddled("package bytes", false);
  meddled.AfterFirstPiece([&] {
    fs::remove(w.partialPath);
    fs::create_symlink(outside, w.partialPath);
  });
  auto replaced = writePackageFile(meddled, w);
  ASSERT_FALSE(replaced.ok());
  EXPECT_THAT(replaced.error().message(), HasSubstr("was replaced while it was written"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
  EXPECT_FALSE(fs::exists(fs::symlink_status(w.partialPath)));

  fs::create_symlink(outside, w.partialPath);
  PackageWrite resumed = w;
  resumed.etag.reset();
  resumed.offset = 7;
  PiecesBody rest(" bytes", false);
  auto appended = writePackageFile(rest, resumed);
  ASSERT_FALSE(appended.ok());
  EXPECT_THAT(appended.error().message(), HasSubstr("is a symbolic link"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(w.partialPath)));
  EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
  EXPECT_EQ(testing::ReadFile(outside), "a file outside the cache");
}

TEST(WritePackageFileTest, DirectoryThatCannotBeMadeIsLogged) {
  testing::TempDir dir;
  dir.WriteFile("cache/pool", "a file where the directory belongs");
  testing::LogCapture log;
  PiecesBody body("x", false);
  auto st = writePackageFile(body, freshWrite(dir, dir.Join("cache/pool/c.rpm"), 1));
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(log.Messages(),
              Contains("Error trying to create " + dir.Join("cache/pool") + ". Error mkdir " +
                       dir.Join("cache/pool") + ": not a directory"));
}

TEST(PartialFileTest, NamesAreTiedToTheNameAndTheOfferedDigest) {
  PartialFile a = partialFileFor("/c/pool", "pool/z.rpm", "aa");
  EXPECT_EQ(base::DirName(a.data), "/c/pool");
  EXPECT_EQ(base::DirName(a.etag), "/c/pool");
  EXPECT_NE(a.data, partialFileFor("/c/pool", "pool/z.rpm", "ab").data);
  EXPECT_NE(a.data, partialFileFor("/c/pool", "pool/y.rpm", "aa").data);
  EXPECT_EQ(a.data, partialFileFor("/c/pool", "pool/z.rpm", "aa").data);
}

// Only a partial file with its ETag, some bytes, fewer than the offer's and written within
// seven days is continued; any other is removed.
TEST(PartialFileTest, OnlyAUsablePartialFileIsContinued) {
  const auto now = base::SystemTime(std::chrono::system_clock::now());
  struct Case {
    std::string name;
    std::string bytes;
    std::optional<std::string> etag;
    std::optional<int64_t> offered;
    std::chrono::hours later;
    bool resumed;
  };
  const Case cases[] = {
      {"usable", "abc", "\"e1\"", 10, std::chrono::hours(0), true},
      {"size unknown", "abc", "\"e1\"", std::nullopt, std::chrono::hours(0), true},
      {"no ETag", "abc", std::nullopt, 10, std::chrono::hours(0), false},
      {"ETag with a newline", "abc", "\"e\n1\"", 10, std::chrono::hours(0), false},
      {"empty", "", "\"e1\"", 10, std::chrono::hours(0), false},
      {"as large as the offer", "abc", "\"e1\"", 3, std::chrono::hours(0), false},
      {"eight days old", "abc", "\"e1\"", 10, std::chrono::hours(24 * 8), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    PartialFile p = partialFileFor(dir.Join("pool"), "pool/z.rpm", "aa");
    dir.WriteFile("pool/" + p.dataName, c.bytes);
    if (c.etag) dir.WriteFile("pool/" + p.etagName, *c.etag);
    auto point = resumePointOf(p, c.offered, now + c.later);
    EXPECT_EQ(point.has_value(), c.resumed);
    if (point) {
      EXPECT_EQ(point->offset, 3);
      EXPECT_EQ(point->etag, *c.etag);
    }
    EXPECT_EQ(fs::exists(p.data), c.resumed);
    EXPECT_EQ(fs::exists(p.etag), c.resumed);
  }
}

// A partial file or ETag that is not the updater's own regular file is never continued: it is
// removed (a link as a link, its target outside the cache untouched) and the download starts
// over. A huge ETag costs no more than its bound, a pipe no wait.
TEST(PartialFileTest, AFileThatIsNotTheUpdatersOwnIsRemovedNotContinued) {
  const auto now = base::SystemTime(std::chrono::system_clock::now());
  struct Case {
    std::string what;
    std::function<void(const testing::TempDir&, const PartialFile&)> make;
  };
  const std::vector<Case> cases = {
      {"link at the partial file's name",
       [](auto& d, const PartialFile& p) {
         fs::create_symlink(d.WriteFile("outside", "a file outside the cache"), p.data);
         d.WriteFile("pool/" + p.etagName, "\"e1\"");
       }},
      {"another user's partial file, mode 0777",
       [](auto& d, const PartialFile& p) {
         d.WriteFile("pool/" + p.dataName, "abc", 0777);
         ASSERT_EQ(::chown(p.data.c_str(), 65534, 65534), 0);
         d.WriteFile("pool/" + p.etagName, "\"e1\"");
       }},
      {"partial file writable by others",
       [](auto& d, const PartialFile& p) {
         d.WriteFile("pool/" + p.dataName, "abc", 0666);
         d.WriteFile("pool/" + p.etagName, "\"e1\"");
       }},
      {"128 MiB ETag",
       [](auto& d, const PartialFile& p) {
         d.WriteFile("pool/" + p.dataName, "abc");
         d.WriteFile("pool/" + p.etagName, "");
         fs::resize_file(p.etag, uint64_t{128} << 20);
       }},
      {"named pipe at the ETag",
       [](auto& d, const PartialFile& p) {
         d.WriteFile("pool/" + p.dataName, "abc");
         ASSERT_EQ(::mkfifo(p.etag.c_str(), 0600), 0);
       }},
      {"link at the ETag",
       [](auto& d, const PartialFile& p) {
         d.WriteFile("pool/" + p.dataName, "abc");
         fs::create_symlink(d.WriteFile("outside", "\"e1\""), p.etag);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir dir;
    PartialFile p = partialFileFor(dir.Join("pool"), "pool/z.rpm", "aa");
    fs::create_directories(dir.Join("pool"));
    c.make(dir, p);
    EXPECT_FALSE(resumePointOf(p, 10, now).has_value());
    EXPECT_FALSE(fs::exists(fs::symlink_status(p.data)));
    EXPECT_FALSE(fs::exists(fs::symlink_status(p.etag)));
    if (fs::exists(dir.Join("outside"))) {
      EXPECT_THAT(testing::ReadFile(dir.Join("outside")), ::testing::Not(HasSubstr("abc")));
    }
  }
}

TEST(PartialFileTest, OnlyARangeToTheEndFromTheOffsetContinuesTheFile) {
  EXPECT_TRUE(continuesAt("bytes 100-299/300", 100));
  for (const char* range : {"bytes 0-299/300", "bytes 100-199/300", "bytes 100-299/*", "",
                            "bytes */300", "bytes 100-299/301", "items 100-299/300"}) {
    SCOPED_TRACE(range);
    EXPECT_FALSE(continuesAt(range, 100));
  }
}

TEST(RoomCheckTest, TheRestAndAMarginMustFit) {
  const int64_t mib = int64_t{1} << 20;
  auto freeIs = [](uint64_t n) {
    return [n](const std::string&) -> base::Result<uint64_t> { return n; };
  };
  struct Case {
    int64_t rest;
    uint64_t free;
    bool fits;
  };
  // The margin is 64 MiB, or 5% of the rest when that is larger (2 GiB: 102.4 MiB).
  for (const Case& c : {Case{10 * mib, 74 * mib, true}, Case{10 * mib, 74 * mib - 1, false},
                        Case{2048 * mib, 2048 * mib + 103 * mib, true},
                        Case{2048 * mib, 2048 * mib + 100 * mib, false}}) {
    SCOPED_TRACE(c.rest);
    SCOPED_TRACE(c.free);
    base::Status st = checkRoom(freeIs(c.free), "/var/cache/u", "pool/z.rpm", c.rest);
    EXPECT_EQ(st.ok(), c.fits);
    if (!st.ok()) {
      EXPECT_THAT(st.error().message(),
                  ::testing::StartsWith("not enough free space in /var/cache/u for pool/z.rpm: "));
    }
  }
  // A free space that cannot be read does not stop the download.
  EXPECT_TRUE(checkRoom(
                  [](const std::string&) -> base::Result<uint64_t> {
                    return base::Error("statvfs /x: no such file or directory");
                  },
                  "/x", "pool/z.rpm", 10 * mib)
                  .ok());
}

// One answer's room: the larger of the offered rest and the announced length must fit with the
// margin; an offered rest that does not fit gives way to a smaller announced length. The body
// may bring its announced length, else the offered rest, else what the free space holds beside
// the margin.
TEST(RoomCheckTest, TheAnswerNeedsTheLargerOfTheOfferAndItsLength) {
  const int64_t mib = int64_t{1} << 20;
  const uint64_t free = static_cast<uint64_t>(66 * mib);  // 2 MiB beside the 64 MiB margin
  auto freeIs = [](uint64_t n) {
    return [n](const std::string&) -> base::Result<uint64_t> { return n; };
  };
  struct Case {
    std::string name;
    int64_t offered;
    int64_t announced;
    uint64_t free;
    int64_t bound;  // negative: refused
    std::string what;
  };
  const Case cases[] = {
      {"offer only", 1 * mib, -1, free, 1 * mib, "the offered size"},
      {"length only", -1, 2 * mib, free, 2 * mib, "its announced length"},
      {"length below the offer", 2 * mib, 1 * mib, free, 1 * mib, "its announced length"},
      {"length three times the offer", 1 * mib, 3 * mib, free, -1, ""},
      {"inflated offer, length fits", 10 * 1024 * mib, 1 * mib, free, 1 * mib,
       "its announced length"},
      {"inflated offer, no length", 10 * 1024 * mib, -1, free, -1, ""},
      {"inflated offer, length too large too", 10 * 1024 * mib, 3 * mib, free, -1, ""},
      {"neither, the margin's rest", -1, -1, free, 2 * mib, "the free space checked in /c"},
      {"neither, 5% of a large rest", -1, -1, 2100 * mib, 2000 * mib,
       "the free space checked in /c"},
      {"neither, no room beside the margin", -1, -1, 64 * mib, -1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto bound = roomForAnswer(freeIs(c.free), "/c", "pool/z.rpm", c.offered, c.announced);
    if (c.bound < 0) {
      ASSERT_FALSE(bound.ok());
      EXPECT_THAT(bound.error().message(),
                  ::testing::StartsWith("not enough free space in /c for pool/z.rpm: "));
      continue;
    }
    ASSERT_TRUE(bound.ok()) << bound.error().message();
    EXPECT_EQ(bound->bytes, c.bound);
    EXPECT_EQ(bound->what, c.what);
  }
  // A free space that cannot be read does not stop the download, nor bound a body of no size.
  auto unknown = roomForAnswer(
      [](const std::string&) -> base::Result<uint64_t> { return base::Error("statvfs /c"); }, "/c",
      "pool/z.rpm", -1, -1);
  ASSERT_TRUE(unknown.ok());
  EXPECT_LT(unknown->bytes, 0);
}

// A cache directory that does not exist yet (the download creates it) is measured on the file
// system of its nearest existing parent; a path under a file is an error.
TEST(RoomCheckTest, FreeSpaceOfADirectoryYetToBeMade) {
  testing::TempDir dir;
  base::Result<uint64_t> there = statvfsFreeSpace(dir.path());
  ASSERT_TRUE(there.ok()) << there.error().message();
  base::Result<uint64_t> below = statvfsFreeSpace(dir.Join("var/lib/updater"));
  ASSERT_TRUE(below.ok()) << below.error().message();
  EXPECT_GT(*below, 0u);
  EXPECT_FALSE(statvfsFreeSpace(dir.WriteFile("file", "x") + "/cache").ok());
}

// The work runs at nice 19 and the lowest best-effort I/O level on a thread of its own; the
// caller's priorities do not change.
TEST(LowestPriorityTest, TheWorkRunsLowAndTheCallerStaysAsItWas) {
  auto tid = [] { return static_cast<id_t>(::syscall(SYS_gettid)); };
  auto ioprio = [](id_t t) { return ::syscall(SYS_ioprio_get, 1, t); };
  errno = 0;
  int niceBefore = ::getpriority(PRIO_PROCESS, tid());
  long ioBefore = ioprio(tid());
  int niceInside = 0;
  long ioInside = 0;
  id_t worker = 0;
  // A thread the work starts (the digest's) runs as low as the work.
  int niceOfHelper = 0;
  long ioOfHelper = 0;
  runAtLowestPriority([&] {
    worker = tid();
    niceInside = ::getpriority(PRIO_PROCESS, worker);
    ioInside = ioprio(worker);
    std::thread([&] {
      niceOfHelper = ::getpriority(PRIO_PROCESS, tid());
      ioOfHelper = ioprio(tid());
    }).join();
  });
  EXPECT_NE(worker, tid());
  EXPECT_EQ(niceInside, 19);
  EXPECT_EQ(ioInside, (2 << 13) | 7) << "best-effort class, level 7";
  EXPECT_EQ(niceOfHelper, 19);
  EXPECT_EQ(ioOfHelper, (2 << 13) | 7);
  EXPECT_EQ(::getpriority(PRIO_PROCESS, tid()), niceBefore);
  EXPECT_EQ(ioprio(tid()), ioBefore);
}

// A day's pause after a mismatch, for the same offer only, with the digest the download had; a
// missing, unreadable or future record sets no limit. A record whose hold has ended is removed,
// whatever offer it held; one of another offer still holding stays.
TEST(MismatchPauseTest, TheSameOfferWaitsADay) {
  testing::TempDir dir;
  const std::string cache = dir.path();
  const std::string record = dir.Join(kMismatchStateName);
  const auto t0 = base::SystemTime(std::chrono::seconds(1800000000));
  const std::string key = offerKey("pool/z.rpm", "aa");
  const std::string got = testing::Sha512Hex("damaged");
  EXPECT_FALSE(mismatchHold(cache, key, t0).has_value()) << "no record";
  recordMismatch(cache, key, t0, got);
  auto hold = mismatchHold(cache, key, t0 + std::chrono::hours(1));
  ASSERT_TRUE(hold.has_value());
  EXPECT_EQ(hold->wait, std::chrono::hours(23));
  EXPECT_EQ(hold->computed, got);
  EXPECT_FALSE(mismatchHold(cache, offerKey("pool/z.rpm", "ab"), t0).has_value())
      << "a changed offer";
  EXPECT_TRUE(fs::exists(record)) << "the other offer's hold stays";
  EXPECT_FALSE(mismatchHold(cache, key, t0 + std::chrono::hours(24)).has_value());
  EXPECT_FALSE(fs::exists(record)) << "the hold has ended";
  recordMismatch(cache, key, t0, got);
  EXPECT_FALSE(mismatchHold(cache, "another key", t0 + std::chrono::hours(25)).has_value());
  EXPECT_FALSE(fs::exists(record)) << "an ended hold goes whatever offer reads it";
  recordMismatch(cache, key, t0, got);
  EXPECT_FALSE(mismatchHold(cache, key, t0 - std::chrono::hours(1)).has_value())
      << "a record in the future";
  dir.WriteFile(kMismatchStateName, "garbage");
  EXPECT_FALSE(mismatchHold(cache, key, t0).has_value());
  EXPECT_FALSE(fs::exists(record));
  recordMismatch(cache, key, t0, got);
  clearMismatch(cache);
  EXPECT_FALSE(mismatchHold(cache, key, t0).has_value());
}

// A record that is not the updater's own small regular file sets no hold and is removed, at
// once and without reading more than its bound: a named pipe does not wedge the run, a huge
// file does not fill memory, a link's target outside the cache is never read or touched.
TEST(MismatchPauseTest, AnUnusableRecordIsRemovedWithoutWaitingOrReadingIt) {
  const auto t0 = base::SystemTime(std::chrono::seconds(1800000000));
  const std::string key = offerKey("pool/z.rpm", "aa");
  const std::string valid =
      key + "\n" + std::to_string(1800000000) + "\n" + testing::Sha512Hex("damaged") + "\n";
  struct Case {
    std::string what;
    std::function<void(const testing::TempDir&, const std::string&)> make;
    bool removable;
  };
  const std::vector<Case> cases = {
      {"named pipe", [](auto&, auto& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, true},
      {"huge",
       [](auto& d, auto& p) {
         d.WriteFile(kMismatchStateName, "");
         fs::resize_file(p, uint64_t{128} << 20);
       },
       true},
      {"link to a record outside",
       [&](auto& d, auto& p) { fs::create_symlink(d.WriteFile("outside", valid), p); }, true},
      {"another user's record",
       [&](auto& d, auto& p) {
         d.WriteFile(kMismatchStateName, valid);
         ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
       },
       true},
      {"writable by others",
       [&](auto& d, auto& p) { d.WriteFile(kMismatchStateName, valid, 0666); }, true},
      {"directory", [](auto&, auto& p) { fs::create_directories(p + "/x"); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir dir;
    const std::string record = dir.Join(kMismatchStateName);
    c.make(dir, record);
    testing::LogCapture log;
    EXPECT_FALSE(mismatchHold(dir.path(), key, t0 + std::chrono::hours(1)).has_value());
    EXPECT_EQ(fs::exists(fs::symlink_status(record)), !c.removable);
    EXPECT_THAT(log.Messages(), Contains(HasSubstr("Removing " + record)));
    if (!c.removable) {
      EXPECT_THAT(log.Messages(), Contains(HasSubstr("it is not used")));
    }
    if (fs::exists(dir.Join("outside"))) {
      EXPECT_EQ(testing::ReadFile(dir.Join("outside")), valid);
    }
  }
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
