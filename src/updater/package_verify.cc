/*
 * Computes SHA-512 digests of package files through OpenSSL and checks a package's signature with
 * the system's own tool. A Sha512Digest holds one EVP context: the constructor initializes it,
 * Update and UpdateFromFile feed bytes, and Hex finishes it once. calculateHash opens the file and
 * hands the descriptor to calculateHashOf, and checkIntegrity compares that result exactly.
 * verifyPkgSignature asks a chooser such as checkSignature for a command and a marker, runs the
 * command, waits for it, and accepts the package only if the marker is in the output once the path
 * is removed from it.
 */
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "agent/common/logger/logger.h"
#include "base/file.h"
#include "base/format.h"
#include "base/openssl_errors.h"
#include "base/oserror.h"
#include "base/strings.h"
#include "updater/package_host.h"

namespace zorvex::updater {

namespace {

constexpr size_t kHashChunk = 32 * 1024;

// Reports only the oldest pending OpenSSL error, or "unknown error" when none is pending.
base::Error openSslError(const char* what) {
  std::string oldest = base::TakeOpenSSLErrors(base::OpenSSLErrors::kOldest);
  return base::Errorf("%s: %s", what, oldest.empty() ? "unknown error" : oldest);
}

std::string hexLower(const unsigned char* data, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  // Each byte becomes two digits, high nibble first, so 0xA7 gives "a7" and the 64 bytes of
  // SHA-512 give 128 characters.
  std::string out(2 * n, '\0');
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = kDigits[data[i] >> 4];
    out[2 * i + 1] = kDigits[data[i] & 0x0f];
  }
  return out;
}

}  // namespace

Sha512Digest::Sha512Digest() : ctx_(EVP_MD_CTX_new()) {
  // A failed initialization frees the context and leaves it null, so Update and Hex later fail
  // with "sha512 init" instead of using it.
  if (ctx_ != nullptr && EVP_DigestInit_ex(ctx_, EVP_sha512(), nullptr) != 1) {
    EVP_MD_CTX_free(ctx_);
    ctx_ = nullptr;
  }
}

// EVP_MD_CTX_free does nothing on null, so an object whose construction failed is destroyed
// without a check.
Sha512Digest::~Sha512Digest() { EVP_MD_CTX_free(ctx_); }

base::Status Sha512Digest::Update(const void* data, size_t n) {
  if (ctx_ == nullptr) return openSslError("sha512 init");
  if (EVP_DigestUpdate(ctx_, data, n) != 1) return openSslError("sha512 update");
  return base::OkStatus();
}

base::Status Sha512Digest::UpdateFromFile(int fd, const std::string& path) {
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  auto buf = std::make_unique<unsigned char[]>(kHashChunk);
  while (true) {
    // Reads from the descriptor's current offset, so bytes before it are not hashed.
    ssize_t n = ::read(fd, buf.get(), kHashChunk);
    if (n == 0) return base::OkStatus();
    if (n < 0) {
      // An interrupted read is retried rather than reported.
      if (errno == EINTR) continue;
      base::Error err = base::PathError("read", path, errno);
      logger::Printf("Error reading %s while calculating Hash: %v.", path, err);
      return err;
    }
    // A digest failure is returned as it is, without the read-error log line.
    if (base::Status st = Update(buf.get(), static_cast<size_t>(n)); !st.ok()) return st;
  }
}

base::Result<std::string> Sha512Digest::Hex() {
  if (ctx_ == nullptr) return openSslError("sha512 init");
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx_, digest, &len) != 1) return openSslError("sha512 final");
  return hexLower(digest, len);
}

base::Result<std::string> calculateHash(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    base::Error err = base::PathError("open", path, errno);
    logger::Printf("There was a problem opening %s while calculating Hash: %v.", path, err);
    return err;
  }
  // Closes the descriptor when this returns, whether the hash succeeded or not.
  base::UniqueFd closer(fd);
  return calculateHashOf(fd, path);
}

base::Result<std::string> calculateHashOf(int fd, const std::string& path) {
  Sha512Digest digest;
  if (base::Status st = digest.UpdateFromFile(fd, path); !st.ok()) return st.error();
  return digest.Hex();
}

base::Status compareDigest(const std::string& actual, const std::string& expected) {
  // Compares whole strings exactly, so an upper-case expected digest never matches.
  if (actual == expected) return base::OkStatus();
  return base::Errorf("sha512 hash does not match. wants %s, got %s", base::CutText(expected),
                      actual)
      .WithKind(base::ErrorKind::kInvalidArgument);
}

base::Status checkIntegrity(const std::string& path, const std::string& expected) {
  auto hash = calculateHash(path);
  if (!hash.ok()) return hash.error();
  return compareDigest(*hash, expected);
}

base::Status PackageHost::verifyPkgSignature(const SignatureChooser& chooser,
                                             const std::string& path) const {
  // With the skip setting, the chooser is never called and any package passes.
  if (identity_.skipPkgSignatureCheck) return base::OkStatus();
  auto command = chooser(*this, path);
  if (!command.ok()) return command.error();
  std::string commandLine = base::JoinStrings(command->argv, " ");

  // Runs the program directly, with no shell, and waits for it to finish.
  auto run = runner_->Run({.argv = command->argv, .capture_output = true});
  if (!run.ok()) {
    return base::Errorf("command %v failed. stdout: %s, stderr: %v", commandLine, "", run.error());
  }
  // A non-zero exit fails the check even if the output holds the marker.
  if (!run->Success()) {
    return base::Errorf("command %v failed. stdout: %s, stderr: %v", commandLine, run->output,
                        run->StatusText());
  }
  logger::Debugf("successfully executed command %s with PID %d\n", commandLine, run->pid);
  // The tools repeat the package path in their output ("<path>: digests OK"), and the path's
  // last segments come from the network: a package named ".../Signature.rpm" must not pass as
  // signed. The marker is looked for in the output with every copy of the path taken out.
  if (base::ReplaceAll(run->output, path, "").find(command->marker) == std::string::npos) {
    // For example, the output "/c/p/Signature.rpm: digests OK" becomes ": digests OK" once its
    // path "/c/p/Signature.rpm" is removed, and it fails here for lack of "Signature".
    return base::Error("package is not signed", base::ErrorKind::kInvalidArgument);
  }
  logger::Debugf("Package is signed");
  return base::OkStatus();
}

base::Result<SignatureCommand> checkSignature(const PackageHost& host, const std::string& path) {
  const HostPaths& paths = host.paths();
  if (host.usesRpm()) {
    auto rpm = base::LookPath(paths.rpm);
    if (!rpm.ok()) {
      logger::Printf("%v\n", rpm.error());
      return rpm.error();
    }
    return SignatureCommand{{*rpm, "-Kv", path}, "Signature"};
  }
  if (host.usesDeb()) {
    auto sudo = base::LookPath(paths.sudo);
    if (!sudo.ok()) {
      logger::Printf("%v\n", sudo.error());
      return sudo.error();
    }
    auto dpkgSig = base::LookPath(paths.dpkgSig);
    if (!dpkgSig.ok()) {
      logger::Printf("%v\n", dpkgSig.error());
      return dpkgSig.error();
    }
    // dpkg-sig runs through sudo, and a signed package's output holds "GOODSIG".
    return SignatureCommand{{*sudo, *dpkgSig, "--verify", path}, "GOODSIG"};
  }
  // On any other system this is an error, so verifyPkgSignature fails unless the check is skipped.
  base::Error err = base::Errorf("ignoring Signature check for this package %s", path);
  logger::Printf("%v\n", err);
  return err;
}

}  // namespace zorvex::updater
