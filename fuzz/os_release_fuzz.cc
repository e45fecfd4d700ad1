// The release files: /etc/os-release (NAME= and VERSION= lines) and /etc/centos-release, read
// from a file as the updater reads them at start.
#include <cstddef>
#include <cstdint>

#include "agent/common/osinfo/osinfo.h"
#include "fuzz_support.h"
#include "quiet_logs.h"

using namespace zorvex;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (fuzz::QuietProcessLog(), true);
  (void)quiet;
  const std::string path = fuzz::ScratchDir() + "/os-release";
  fuzz::PutFile(path, fuzz::Text(data, size));
  osinfo::ReleaseFiles files;
  files.os_release = path;
  files.centos_release = path;
  osinfo::OsIdentifier identifier(files);
  auto [name, version] = identifier.GetOsNameVersion();
  if (name.empty() || version.empty()) __builtin_trap();  // never empty, by its contract
  (void)osinfo::parseCentOsReleaseFile(path);
  return 0;
}
