// Reading an RSA private key from a PEM document as the cloud's tools write them: PKCS #1
// ("RSA PRIVATE KEY"), PKCS #8 ("PRIVATE KEY"), encrypted PKCS #8 ("ENCRYPTED PRIVATE KEY")
// and legacy encrypted PEM (a "DEK-Info" header). Only the first PEM block counts.
#pragma once

#include <memory>
#include <string_view>

#include "base/result.h"
#include "sdk/signing/rsa_key.h"

namespace zorvex::sdk {

// An empty passphrase means none was given. The errors are the texts users see:
// "PEM data was not found in buffer", "private key password is required for encrypted private
// keys", "unsupportesd private key type in PKCS8 wrapping", "failed to parse private key", or
// the decryption failure itself.
base::Result<std::shared_ptr<const RSAPrivateKey>> PrivateKeyFromBytesWithPassword(
    std::string_view pem, std::string_view passphrase);

}  // namespace zorvex::sdk
