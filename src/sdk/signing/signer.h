// Request signing: an RSA-SHA256 signature over selected headers in the HTTP-signature style,
// with the body's SHA-256 added as a header (and so covered) for requests that carry a body.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "sdk/core/http.h"
#include "sdk/signing/configuration.h"

namespace zorvex::sdk {

class HTTPRequestSigner {
 public:
  virtual ~HTTPRequestSigner() = default;
  // Adds the signature headers. On error the request has no new Authorization header.
  virtual base::Status Sign(Request& request) const = 0;
};

using SignerBodyHashPredicate = std::function<bool(const Request&)>;

inline const std::vector<std::string> kDefaultGenericHeaders = {"date", "(request-target)", "host"};
inline const std::vector<std::string> kDefaultBodyHeaders = {"content-length", "content-type",
                                                             "x-content-sha256"};
// The authentication service is reached before a host is known to the signer's callers.
inline const std::vector<std::string> kAuthServiceGenericHeaders = {"date", "(request-target)"};

// True for POST, PUT and PATCH.
bool DefaultBodyHashPredicate(const Request& request);

class kyvRequestSigner final : public HTTPRequestSigner {
 public:
  std::shared_ptr<sdk::KeyProvider> KeyProvider;
  std::vector<std::string> GenericHeaders;
  std::vector<std::string> BodyHeaders;
  SignerBodyHashPredicate ShouldHashBody;

  base::Status Sign(Request& request) const override;
  // Signs as Sign does and tells the key identifier the signature was made under (left
  // untouched on error).
  base::Status SignWithKeyID(Request& request, std::string* key_id) const;
};

std::shared_ptr<HTTPRequestSigner> DefaultRequestSigner(std::shared_ptr<KeyProvider> provider);
std::shared_ptr<HTTPRequestSigner> RequestSigner(std::shared_ptr<KeyProvider> provider,
                                                 std::vector<std::string> generic_headers,
                                                 std::vector<std::string> body_headers);
std::shared_ptr<HTTPRequestSigner> RequestSignerWithBodyHashingPredicate(
    std::shared_ptr<KeyProvider> provider, std::vector<std::string> generic_headers,
    std::vector<std::string> body_headers, SignerBodyHashPredicate predicate);

// A copy of a kyvRequestSigner with another body-hash predicate.
base::Result<std::shared_ptr<HTTPRequestSigner>> NewSignerFromKYVRequestSigner(
    const std::shared_ptr<HTTPRequestSigner>& signer, SignerBodyHashPredicate predicate);

// Base64 SHA-256 of the body. The body is read into memory and its stream closed; the request
// keeps an in-memory copy, and its content length and Content-Length follow the bytes read.
base::Result<std::string> GetBodyHash(Request& request);

// The text that is signed: one "name: value" line per header name, joined by line feeds.
std::string SigningString(const Request& request, const std::vector<std::string>& headers);

}  // namespace zorvex::sdk
