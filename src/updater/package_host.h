// The upgrade steps that act on this machine: checking a downloaded package (digest and package
// signature), starting the distribution's package tool on it in the background, emptying a pool
// directory of the package cache, and moving the agent's snap on Ubuntu.
//
// Changes to the system are started fire-and-forget: a shell puts the real command into a
// background subshell of a new process group with its output in a log file, and only the shell
// is waited for. Checks run directly and are waited for.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/file.h"
#include "base/process.h"
#include "base/result.h"
#include "updater/config.h"

// OpenSSL's digest context (EVP_MD_CTX), kept out of this header.
struct evp_md_ctx_st;

namespace zorvex::updater {

// The system's programs, lock files and snap logs used by these steps.
struct HostPaths {
  std::string bash = "/bin/bash";
  std::string sudo = "/usr/bin/sudo";
  std::string rpm = "/usr/bin/rpm";
  std::string dpkgSig = "/usr/bin/dpkg-sig";
  std::string dnf = "/usr/bin/dnf";
  std::string yum = "/usr/bin/yum";
  std::string dpkg = "/usr/bin/dpkg";
  std::string snap = "/usr/bin/snap";
  std::string yumLock = "/var/run/yum.pid";
  std::string dnfLock = "/var/lib/dnf/rpmdb_lock.pid";
  std::string snapRefreshLog = "/var/log/zorvex-cloud-agent/snap-refresh.log";
  std::string snapHoldLog = "/var/log/zorvex-cloud-agent/snap-hold.log";
};

// What the steps need to know of the agent.
struct HostIdentity {
  std::string osName;
  std::string osVersion;  // with its architecture suffix, e.g. "8.10-aarch64"
  bool skipPkgSignatureCheck = false;
  std::string cacheDir;  // the cache_dir setting; environment references are expanded on use
  std::optional<LocalNextPkgCfg> debugPkg;  // debug.local_next_pkg, when configured
};

// A signature check: the program with its arguments, run directly, and the text its output must
// hold when the package is signed.
struct SignatureCommand {
  std::vector<std::string> argv;
  std::string marker;
};

class PackageHost;

// Chooses the signature check for a package file.
using SignatureChooser =
    std::function<base::Result<SignatureCommand>(const PackageHost& host, const std::string& path)>;

class PackageHost {
 public:
  explicit PackageHost(HostIdentity identity,
                       std::shared_ptr<base::CommandRunner> runner = base::DefaultCommandRunner(),
                       HostPaths paths = {});

  const HostIdentity& identity() const { return identity_; }
  const HostPaths& paths() const { return paths_; }

  // "Zorvex Linux Server", "CentOS" or "Red Hat Enterprise Linux Server" systems.
  bool usesRpm() const;
  // "Debian GNU/Linux" or "veLinux GNU/Linux" systems.
  bool usesDeb() const;

  // Runs the chosen signature check unless the system skips it.
  base::Status verifyPkgSignature(const SignatureChooser& chooser, const std::string& path) const;

  // Starts the package tool on the file in the background; success means it was started.
  // With `checked` (the identity of the file that was verified), the file at the path is
  // checked again on its descriptor just before: the updater's own regular file, not a link,
  // and that very file.
  base::Status install(const std::string& path,
                       const std::optional<base::FileId>& checked = std::nullopt) const;

  // Starts the installation of the configured debug package when that file exists.
  bool installedDebugPkg() const;

  // Empties the pool directory `name` directly below the cache directory but for the entries
  // named in `keep` (the partial file of the package being fetched); the directory stays.
  void cleanupPoolDir(const std::string& name, const std::vector<std::string>& keep = {}) const;

  // Removes from the cache what nothing will use again: in every pool directory, partial
  // downloads (and their ETag side files) last written more than seven days before `now`
  // (wall clock), whatever offer they belong to; with `temporaries` (at start-up, when no
  // write is under way) also the temporary files that a process ended inside an atomic write
  // leaves in the cache directory and its pools. Links are never followed.
  void cleanupCache(base::SystemTime now, bool temporaries) const;

  // Moves the agent snap to the channel of the version's major and minor number.
  base::Status snapRefresh(const std::string& version) const;

  // Holds automatic refreshes of the agent snap.
  base::Status snapHold() const;

 private:
  std::string cacheDir() const;
  // Creates or truncates a command's log file (mode 0666 before the umask).
  static base::Status createCommandLog(const std::string& path);
  // Creates install.log afresh in a pool directory, never through a link.
  static base::Status createInstallLog(const std::string& path);
  base::Status startInBackground(const std::string& bash, const std::string& commandText,
                                 const std::string& logPath, bool debugLine) const;

  HostIdentity identity_;
  std::shared_ptr<base::CommandRunner> runner_;
  HostPaths paths_;
};

// A SHA-512 digest fed piece by piece: a package being written is hashed as its bytes go to
// the file, so they are read only once.
class Sha512Digest {
 public:
  Sha512Digest();
  ~Sha512Digest();
  Sha512Digest(const Sha512Digest&) = delete;
  Sha512Digest& operator=(const Sha512Digest&) = delete;

  base::Status Update(const void* data, size_t n);
  // Feeds the rest of an open file, in 32 KiB reads; a read error is logged as the hash's.
  base::Status UpdateFromFile(int fd, const std::string& path);
  // The digest in lower-case hexadecimal; the object is spent afterwards.
  base::Result<std::string> Hex();

 private:
  ::evp_md_ctx_st* ctx_;
};

// The SHA-512 digest of the file's content in lower-case hexadecimal, read in a streaming pass.
base::Result<std::string> calculateHash(const std::string& path);

// The same for a file already open (read from its current offset to its end).
base::Result<std::string> calculateHashOf(int fd, const std::string& path);

// Fails unless the digest `actual` equals `expected` exactly, with the mismatch's text.
base::Status compareDigest(const std::string& actual, const std::string& expected);

// Fails unless the file's digest equals `expected` exactly.
base::Status checkIntegrity(const std::string& path, const std::string& expected);

// The standard chooser: rpm -Kv on RPM systems, dpkg-sig --verify through sudo on Debian ones;
// an error on any other system.
base::Result<SignatureCommand> checkSignature(const PackageHost& host, const std::string& path);

// False only when nothing exists at the path; a path that cannot be examined counts as present.
bool isLockFilePresent(const std::string& path);

}  // namespace zorvex::updater
