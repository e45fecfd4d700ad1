/*
 * Tests the checks run on a downloaded package. calculateHash reads a file and returns its
 * lowercase hex SHA-512, and checkIntegrity compares that digest with an expected one.
 * checkSignature picks a verification command by OS name, and PackageHost::verifyPkgSignature runs
 * that command and looks for a marker in its output. Commands go through a RecordingRunner whose
 * specs() lists every command requested. Errors are compared by their full text, and LogCapture
 * shows which of them are also logged.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/common/logger/logger.h"
#include "testing/log_capture.h"
#include "testing/recording_runner.h"
#include "testing/sha512.h"
#include "testing/temp_dir.h"
#include "updater/package_host.h"

namespace zorvex::updater {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;

// Fixed expected digests for the contents "" and "abc"; the larger cases below compute theirs with
// testing::Sha512Hex instead.
constexpr const char* kEmptySha512 =
    "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877ee"
    "c2f63b931bd47417a81a538327af927da3e";
constexpr const char* kAbcSha512 =
    "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feeb"
    "bd454d4423643ce80e2a9ac94fa54ca49f";

TEST(CalculateHashTest, DigestOfWholeContent) {
  testing::TempDir dir;
  // Sizes around the 32 KiB read chunk catch a lost or repeated partial read.
  std::string big;
  // 3 * 32768 + 7 = 98311 bytes, which is three full chunks and a 7-byte tail. The byte values
  // vary along the buffer, so a chunk that is read twice or skipped changes the digest.
  for (size_t i = 0; i < 3 * 32768 + 7; ++i) big += static_cast<char>(i * 131 % 251);
  struct Case {
    std::string content;
    std::string want;
  };
  // Covers no bytes, a short read, exactly one chunk, and several chunks with a remainder.
  for (const Case& c : {Case{"", kEmptySha512}, Case{"abc", kAbcSha512},
                        Case{big.substr(0, 32768), testing::Sha512Hex(big.substr(0, 32768))},
                        Case{big, testing::Sha512Hex(big)}}) {
    SCOPED_TRACE(c.content.size());
    auto h = calculateHash(dir.WriteFile("pkg.rpm", c.content));
    ASSERT_TRUE(h.ok()) << h.error().message();
    EXPECT_EQ(*h, c.want);
  }
}

// A missing path fails at open, while a directory opens and then fails at its first read. Each
// error is returned as the bare system message and also logged with a prefix for its phase and a
// trailing period.
TEST(CalculateHashTest, UnreadableFilesAreLoggedAndReturned) {
  testing::TempDir dir;
  testing::LogCapture log;
  std::string missing = dir.Join("missing.rpm");
  auto h = calculateHash(missing);
  ASSERT_FALSE(h.ok());
  EXPECT_EQ(h.error().message(), "open " + missing + ": no such file or directory");
  EXPECT_THAT(log.Messages(),
              Contains("There was a problem opening " + missing + " while calculating Hash: open " +
                       missing + ": no such file or directory."));

  auto d = calculateHash(dir.path());
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().message(), "read " + dir.path() + ": is a directory");
  EXPECT_THAT(log.Messages(),
              Contains("Error reading " + dir.path() + " while calculating Hash: read " +
                       dir.path() + ": is a directory."));
}

// Digests are compared as exact strings. The same digest in upper case, an empty expectation and a
// wrong digest are all rejected, and the message names the expected value first, then the computed
// one.
TEST(CheckIntegrityTest, ExactMatchOnly) {
  testing::TempDir dir;
  std::string path = dir.WriteFile("pkg.rpm", "abc");
  std::string upper = kAbcSha512;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  EXPECT_TRUE(checkIntegrity(path, kAbcSha512).ok());
  for (const std::string& expected : {upper, std::string(), std::string(kEmptySha512)}) {
    auto s = checkIntegrity(path, expected);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(),
              base::Sprintf("sha512 hash does not match. wants %s, got %s", expected, kAbcSha512));
  }
  auto missing = checkIntegrity(dir.Join("gone.rpm"), kAbcSha512);
  ASSERT_FALSE(missing.ok());
  EXPECT_THAT(missing.error().message(), HasSubstr("no such file or directory"));
}

HostIdentity rpmHost() {
  return HostIdentity{.osName = "Zorvex Linux Server", .osVersion = "8.9-aarch64"};
}

// Returns a chooser that always yields the given argv and marker and increments *calls each time
// it is invoked, so a test can prove whether it was consulted. The lambda copies the pointer, so
// the counter must outlive every call.
SignatureChooser fixedChooser(std::vector<std::string> argv, std::string marker, int* calls) {
  return [=](const PackageHost&, const std::string&) -> base::Result<SignatureCommand> {
    ++*calls;
    return SignatureCommand{argv, marker};
  };
}

// Success needs exit code 0 and the marker in the output, matched case-sensitively. A non-zero
// exit fails even with the marker present. A process that cannot start yields the same "command
// ... failed" text, with empty stdout and the start error as stderr.
TEST(VerifyPkgSignatureTest, OutcomesOfTheCommand) {
  struct Case {
    std::string name;
    base::Result<base::CommandResult> run;
    std::string wantError;  // empty: passes
  };
  auto result = [](int exit, std::string out) {
    base::CommandResult r;
    r.exit_code = exit;
    r.output = std::move(out);
    r.pid = 77;
    return r;
  };
  const std::string signedOut =
      "pkg.rpm:\n    Header V4 RSA/SHA512 Signature, key ID 39fc6690: OK\n";
  const std::vector<Case> cases = {
      {"signed", result(0, signedOut), ""},
      {"no marker", result(0, "pkg.rpm:\n    Header SHA256 digest: OK\n"), "package is not signed"},
      {"marker only in lower case", result(0, "signature missing\n"), "package is not signed"},
      {"non-zero exit even with marker", result(1, signedOut),
       "command /usr/bin/rpm -Kv /c/p/pkg.rpm failed. stdout: " + signedOut +
           ", stderr: exit status 1"},
      {"cannot start", base::Error("fork/exec /usr/bin/rpm: permission denied"),
       "command /usr/bin/rpm -Kv /c/p/pkg.rpm failed. stdout: , stderr: fork/exec /usr/bin/rpm: "
       "permission denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture log;
    // Debug logging is switched off again before any assertion, so a failing ASSERT cannot leave
    // it on for later cases.
    logger::SetDebug(true);
    auto runner =
        std::make_shared<testing::RecordingRunner>([&](const base::CommandSpec&) { return c.run; });
    PackageHost host(rpmHost(), runner);
    int calls = 0;
    auto s = host.verifyPkgSignature(
        fixedChooser({"/usr/bin/rpm", "-Kv", "/c/p/pkg.rpm"}, "Signature", &calls), "/c/p/pkg.rpm");
    logger::SetDebug(false);
    // Exactly one command runs per case, failing cases included. It uses the chooser's argv
    // unchanged and asks for captured output so the marker can be searched.
    ASSERT_EQ(runner->specs().size(), 1u);
    EXPECT_EQ(runner->specs()[0].argv,
              (std::vector<std::string>{"/usr/bin/rpm", "-Kv", "/c/p/pkg.rpm"}));
    EXPECT_TRUE(runner->specs()[0].capture_output);
    if (c.wantError.empty()) {
      EXPECT_TRUE(s.ok()) << s.error().message();
      EXPECT_THAT(log.Messages(), Contains("successfully executed command /usr/bin/rpm -Kv "
                                           "/c/p/pkg.rpm with PID 77"));
      EXPECT_THAT(log.Messages(), Contains("Package is signed"));
    } else {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error().message(), c.wantError);
    }
  }
}

// When skipPkgSignatureCheck is set, verification succeeds without consulting the chooser. A
// chooser error is returned verbatim. Both hosts share one runner, so the empty specs() at the end
// shows that neither path ran a command.
TEST(VerifyPkgSignatureTest, SkipFlagRunsNothingAndChooserErrorsPassThrough) {
  auto runner = std::make_shared<testing::RecordingRunner>();
  int calls = 0;
  HostIdentity skip = rpmHost();
  skip.skipPkgSignatureCheck = true;
  EXPECT_TRUE(
      PackageHost(skip, runner).verifyPkgSignature(fixedChooser({"/x"}, "S", &calls), "/p").ok());
  EXPECT_EQ(calls, 0);

  PackageHost host(rpmHost(), runner);
  auto s = host.verifyPkgSignature(
      [](const PackageHost&, const std::string&) -> base::Result<SignatureCommand> {
        return base::Error("no tool here");
      },
      "/p");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "no tool here");
  EXPECT_TRUE(runner->specs().empty());
}

// Writes executable stub scripts into the temp dir and hands their paths to PackageHost through
// HostPaths. choose() builds a fresh host from the current paths on each call, so a test can swap
// a path first.
class CheckSignatureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    paths.rpm = dir.WriteFile("bin/rpm", "#!/bin/sh\n", 0755);
    paths.sudo = dir.WriteFile("bin/sudo", "#!/bin/sh\n", 0755);
    paths.dpkgSig = dir.WriteFile("bin/dpkg-sig", "#!/bin/sh\n", 0755);
  }
  base::Result<SignatureCommand> choose(const std::string& osName) {
    PackageHost host(HostIdentity{.osName = osName}, std::make_shared<testing::RecordingRunner>(),
                     paths);
    return checkSignature(host, "/c/p/pkg");
  }
  testing::TempDir dir;
  HostPaths paths;
};

// OS names must match exactly, so a missing "Server", lower case or an unlisted distribution is
// refused. RPM hosts get rpm -Kv with the marker "Signature", and Debian-style hosts get sudo
// dpkg-sig --verify with "GOODSIG". A refusal is returned and logged with the same text.
TEST_F(CheckSignatureTest, CommandByOsFamily) {
  std::vector<std::string> rpm = {paths.rpm, "-Kv", "/c/p/pkg"};
  std::vector<std::string> deb = {paths.sudo, paths.dpkgSig, "--verify", "/c/p/pkg"};
  struct Case {
    std::string os;
    std::vector<std::string> argv;  // empty: refused
    std::string marker;
  };
  for (const Case& c : std::vector<Case>{
           {"Zorvex Linux Server", rpm, "Signature"},
           {"Red Hat Enterprise Linux Server release 7.9", rpm, "Signature"},
           {"CentOS Linux", rpm, "Signature"},
           {"Debian GNU/Linux", deb, "GOODSIG"},
           {"veLinux GNU/Linux", deb, "GOODSIG"},
           {"Red Hat Enterprise Linux", {}, ""},
           {"zorvex linux server", {}, ""},
           {"Ubuntu", {}, ""},
       }) {
    SCOPED_TRACE(c.os);
    testing::LogCapture log;
    auto r = choose(c.os);
    if (c.argv.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), "ignoring Signature check for this package /c/p/pkg");
      EXPECT_THAT(log.Messages(), Contains("ignoring Signature check for this package /c/p/pkg"));
    } else {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(r->argv, c.argv);
      EXPECT_EQ(r->marker, c.marker);
    }
  }
}

// Points one tool at a nonexistent file at a time, on an OS that needs that tool. The path is
// restored before the next iteration, so the other two tools stay valid. The error names the
// missing path and is logged verbatim.
TEST_F(CheckSignatureTest, MissingToolIsLoggedAndReturned) {
  for (std::string* tool : {&paths.rpm, &paths.sudo, &paths.dpkgSig}) {
    std::string saved = *tool;
    *tool = dir.Join("bin/absent");
    testing::LogCapture log;
    auto r = choose(tool == &paths.rpm ? "Zorvex Linux Server" : "Debian GNU/Linux");
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error().message(), HasSubstr(dir.Join("bin/absent")));
    EXPECT_THAT(log.Messages(), Contains(r.error().message()));
    *tool = saved;
  }
}

}  // namespace
}  // namespace zorvex::updater
