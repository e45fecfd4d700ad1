// Private keys in PEM form (the API-key file and the instance's leaf key), with no passphrase
// and with one.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "sdk/signing/pem_key.h"

using namespace zorvex;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  for (const char* passphrase : {"", "s3cret"}) {
    auto key = sdk::PrivateKeyFromBytesWithPassword(fuzz::Text(data, size), passphrase);
    if (key.ok() && (*key)->Bits() <= 0) __builtin_trap();
  }
  return 0;
}
