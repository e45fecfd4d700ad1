// The program carries the C++ runtime (libstdc++ is linked statically) so that its packages
// install on systems with an older glibc than the build machine's. The runtime was built
// against glibc 2.36 and calls arc4random (new in 2.36) as one of std::random_device's sources;
// this definition, linked into the program itself, takes that call, so the program needs no
// glibc newer than 2.34 (tests/package/linkage_test.sh checks it). It reads the kernel's random
// source as glibc's own arc4random does, so a shared library of the build machine that calls
// arc4random and binds to this one gets the same numbers' quality.
#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

extern "C" uint32_t arc4random() noexcept {
  uint32_t value = 0;
  // Four bytes come whole once the kernel's pool is ready (getrandom blocks until then); only a
  // signal can cut the call short. A source that fails otherwise leaves nothing to fall back
  // on: glibc ends the process then too.
  for (int attempt = 0; attempt < 100; ++attempt) {
    ssize_t got = ::getrandom(&value, sizeof value, 0);
    if (got == static_cast<ssize_t>(sizeof value)) return value;
    if (got < 0 && errno != EINTR) break;
  }
  std::abort();
}
