// Checks, at a test server, the signature a client put on a request: the Authorization header's
// "headers" list rebuilt into the signed text from the request as received, verified with the
// signer's public key through OpenSSL alone, and the body's SHA-256 against x-content-sha256.
#pragma once

#include <httplib.h>

#include <string>

namespace zorvex::testing {

struct SignatureCheck {
  bool ok = false;
  std::string why;      // when not ok
  std::string key_id;   // the keyId of the header
  std::string headers;  // the signed header names, blank-separated
};

// `public_key_pem`: a "PUBLIC KEY" PEM (SubjectPublicKeyInfo) or a certificate PEM.
SignatureCheck CheckRequestSignature(const httplib::Request& request,
                                     const std::string& public_key_pem);

}  // namespace zorvex::testing
