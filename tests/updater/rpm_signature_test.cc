// The signature check against Debian's real rpm: a tiny package built with rpmbuild, signed with
// rpmsign by a throw-away GnuPG key made here. rpm keeps its key database below $HOME, so HOME
// points into the test's directory while the checks run.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "base/process.h"
#include "base/strings.h"
#include "testing/temp_dir.h"
#include "updater/package_host.h"

namespace zorvex::updater {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* kSigner = "Zorvex Test Signer <signer@example.test>";

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class RpmSignatureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool :
         {"/usr/bin/rpm", "/usr/bin/rpmbuild", "/usr/bin/rpmsign", "/usr/bin/gpg"}) {
      if (::access(tool, X_OK) != 0) {
        GTEST_SKIP() << tool << " is not installed (scripts/install-deps installs rpm and gnupg)";
      }
    }
    gnupg = dir.Join("gnupg");
    fs::create_directories(gnupg);
    fs::permissions(gnupg, fs::perms::owner_all);
    fs::create_directories(dir.Join("home"));
  }
  void TearDown() override {
    if (!gnupg.empty()) (void)run({"gpgconf", "--kill", "gpg-agent"});
  }

  // Runs a setup command with the test's GnuPG and rpm homes; fails the test when it fails.
  std::string run(std::vector<std::string> argv) {
    auto r = base::DefaultCommandRunner()->Run(
        {.argv = argv, .extra_env = {"GNUPGHOME=" + gnupg, "HOME=" + dir.Join("home")}});
    if (!r.ok()) {
      ADD_FAILURE() << argv[0] << ": " << r.error().message();
      return "";
    }
    EXPECT_TRUE(r->Success()) << base::JoinStrings(argv, " ") << ": " << r->output;
    return r->output;
  }

  std::string buildPackage() {
    std::string spec =
        dir.WriteFile("zorvex-test.spec",
                      "Name: zorvex-test\nVersion: 1.0\nRelease: 1\nSummary: test\n"
                      "License: none\nBuildArch: noarch\n%description\ntest\n%files\n");
    run({"rpmbuild", "-bb", "--quiet", "--define", "_topdir " + dir.Join("top"), spec});
    std::string built = dir.Join("top/RPMS/noarch/zorvex-test-1.0-1.noarch.rpm");
    EXPECT_TRUE(fs::exists(built));
    return built;
  }

  testing::TempDir dir;
  std::string gnupg;
};

TEST_F(RpmSignatureTest, RealRpmOutcomes) {
  run({"gpg", "--batch", "--pinentry-mode", "loopback", "--passphrase", "", "--quick-gen-key",
       kSigner, "rsa2048", "sign", "never"});
  std::string unsignedPkg = dir.Join("unsigned.rpm");
  std::string signedPkg = dir.Join("signed.rpm");
  fs::copy_file(buildPackage(), unsignedPkg);
  fs::copy_file(unsignedPkg, signedPkg);
  run({"rpmsign", "--addsign", "--define", "__gpg /usr/bin/gpg", "--define", "_gpg_path " + gnupg,
       "--define", std::string("_gpg_name ") + kSigner, signedPkg});

  ScopedEnv home("HOME", dir.Join("home"));
  PackageHost host(HostIdentity{.osName = "Zorvex Linux Server", .osVersion = "8.9-aarch64"});

  // Signed, but the key is not known to rpm yet.
  auto unknown = host.verifyPkgSignature(checkSignature, signedPkg);
  ASSERT_FALSE(unknown.ok());
  EXPECT_THAT(unknown.error().message(),
              StartsWith("command /usr/bin/rpm -Kv " + signedPkg + " failed. stdout: "));
  EXPECT_THAT(unknown.error().message(), HasSubstr("NOKEY"));
  EXPECT_THAT(unknown.error().message(), HasSubstr(", stderr: exit status 1"));

  // Unsigned: rpm is content, but there is no signature line.
  auto plain = host.verifyPkgSignature(checkSignature, unsignedPkg);
  ASSERT_FALSE(plain.ok());
  EXPECT_EQ(plain.error().message(), "package is not signed");

  // Unsigned, with the marker in its name (names come from the network): rpm repeats the path
  // in its output, which must not count as a signature line.
  std::string named = dir.Join("Signature/agent-Signature.rpm");
  fs::create_directories(dir.Join("Signature"));
  fs::copy_file(unsignedPkg, named);
  auto byName = host.verifyPkgSignature(checkSignature, named);
  ASSERT_FALSE(byName.ok());
  EXPECT_EQ(byName.error().message(), "package is not signed");

  // Signed with a key rpm knows.
  std::string publicKey = dir.Join("signer.asc");
  run({"gpg", "--batch", "--armor", "--output", publicKey, "--export", kSigner});
  run({"rpm", "--import", publicKey});
  auto ok = host.verifyPkgSignature(checkSignature, signedPkg);
  EXPECT_TRUE(ok.ok()) << ok.error().message();
}

}  // namespace
}  // namespace zorvex::updater
