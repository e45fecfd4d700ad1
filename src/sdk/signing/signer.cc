/*
 * Signs HTTP requests. A signer first hashes the body of requests its predicate selects (POST, PUT
 * and PATCH by default). It then builds a signing string from the chosen headers, signs that
 * string's SHA-256 digest with the provider's RSA key, and writes the Authorization header. Body
 * hashing has to come first because it sets Content-Length and X-Content-SHA256, which a body
 * header list may name. The factory functions differ only in the header lists and predicate they
 * install, and NewSignerFromKYVRequestSigner copies an existing signer under a new predicate.
 */
#include "sdk/signing/signer.h"

#include "base/format.h"
#include "base/strings.h"
#include "sdk/signing/rsa_key.h"

namespace zorvex::sdk {

// Method names are compared exactly, in upper case, and no other method has its body hashed by
// default.
bool DefaultBodyHashPredicate(const Request& request) {
  return request.method == "POST" || request.method == "PUT" || request.method == "PATCH";
}

base::Result<std::string> GetBodyHash(Request& request) {
  std::string data;
  // The body is read, closed and replaced by a string body over the same bytes, and get_body is
  // set to make fresh copies, so the request can still be sent and resent. A missing body, or one
  // marked as no body, hashes the empty string and sets Content-Length to 0.
  if (request.body != nullptr && !IsNoBody(request.body)) {
    auto read = ReadAll(*request.body);
    if (!read.ok()) {
      return base::Errorf("can not read body of request while calculating body hash: %s",
                          read.error().message())
          .WithKind(base::ErrorKind::kIo);
    }
    auto closed = request.body->Close();
    if (!closed.ok()) {
      return base::Errorf("can not read body of request while calculating body hash: %s",
                          closed.error().message())
          .WithKind(base::ErrorKind::kIo);
    }
    auto bytes = std::make_shared<const std::string>(std::move(read).value());
    data = *bytes;
    request.body = MakeStringBody(*bytes);
    // The closure holds the shared bytes, so they outlive this call for as long as get_body
    // exists.
    request.get_body = [bytes]() -> base::Result<std::shared_ptr<Body>> {
      return MakeStringBody(*bytes);
    };
  }
  request.content_length = static_cast<int64_t>(data.size());
  request.header.Set("Content-Length", std::to_string(data.size()));
  return Base64Encode(SHA256(data));
}

std::string SigningString(const Request& request, const std::vector<std::string>& headers) {
  std::string out;
  for (size_t i = 0; i < headers.size(); i++) {
    std::string name = base::ToLower(headers[i]);
    std::string value;
    // host comes from the URL, not from the Host header. (request-target) is the lowercased method
    // plus the escaped path and query: GET on /n/ns?limit=5 gives "get /n/ns?limit=5". Any other
    // name reads its header, which is empty if absent. Lines are joined by single newlines, with
    // none at the end.
    if (name == "host") {
      value = request.url.host;
    } else if (name == "(request-target)") {
      std::string path = request.url.EscapedPath();
      if (path.empty()) path = "/";
      value = base::ToLower(request.method) + " " + path;
      if (!request.url.raw_query.empty()) value += "?" + request.url.raw_query;
    } else {
      value = request.header.Get(name);
    }
    if (i > 0) out += '\n';
    out += name + ": " + value;
  }
  return out;
}

base::Status kyvRequestSigner::Sign(Request& request) const {
  return SignWithKeyID(request, nullptr);
}

base::Status kyvRequestSigner::SignWithKeyID(Request& request, std::string* key_id) const {
  // An empty predicate means the body is never hashed.
  bool hash_body = ShouldHashBody && ShouldHashBody(request);
  if (hash_body) {
    auto hash = GetBodyHash(request);
    if (!hash.ok()) return hash.error();
    request.header.Set("X-Content-SHA256", std::move(hash).value());
  }
  std::vector<std::string> headers = GenericHeaders;
  if (hash_body) headers.insert(headers.end(), BodyHeaders.begin(), BodyHeaders.end());
  // Lowercasing makes the header list in Authorization match the names used in the signing string.
  for (auto& h : headers) h = base::ToLower(h);

  std::string digest = SHA256(SigningString(request, headers));
  // One answer for both: the key that signs and the identifier the service checks it against.
  auto credentials = KeyProvider->Credentials();
  if (!credentials.ok()) return credentials.error();
  // The key and KeyID come from one Credentials answer, so the keyId written below names the key
  // that made this signature.
  auto signature = credentials->PrivateKey->SignSHA256Digest(digest);
  if (!signature.ok()) {
    return base::Error("can not compute signature while signing the request " +
                       signature.error().message() + ": ")
        .WithCause(signature.error());
  }
  std::string encoded = Base64Encode(*signature);
  request.header.Set(
      "Authorization",
      base::Sprintf("Signature version=\"%s\",headers=\"%s\",keyId=\"%s\",algorithm=\"rsa-sha256\","
                    "signature=\"%s\"",
                    "1", base::JoinStrings(headers, " "), credentials->KeyID, encoded));
  // The caller learns which key id this request was actually signed under, so it can tell which
  // credentials a later answer refers to.
  if (key_id != nullptr) *key_id = std::move(credentials->KeyID);
  return {};
}

std::shared_ptr<HTTPRequestSigner> RequestSignerWithBodyHashingPredicate(
    std::shared_ptr<KeyProvider> provider, std::vector<std::string> generic_headers,
    std::vector<std::string> body_headers, SignerBodyHashPredicate predicate) {
  auto s = std::make_shared<kyvRequestSigner>();
  s->KeyProvider = std::move(provider);
  s->GenericHeaders = std::move(generic_headers);
  s->BodyHeaders = std::move(body_headers);
  s->ShouldHashBody = std::move(predicate);
  return s;
}

std::shared_ptr<HTTPRequestSigner> RequestSigner(std::shared_ptr<KeyProvider> provider,
                                                 std::vector<std::string> generic_headers,
                                                 std::vector<std::string> body_headers) {
  return RequestSignerWithBodyHashingPredicate(std::move(provider), std::move(generic_headers),
                                               std::move(body_headers), DefaultBodyHashPredicate);
}

std::shared_ptr<HTTPRequestSigner> DefaultRequestSigner(std::shared_ptr<KeyProvider> provider) {
  return RequestSigner(std::move(provider), kDefaultGenericHeaders, kDefaultBodyHeaders);
}

base::Result<std::shared_ptr<HTTPRequestSigner>> NewSignerFromKYVRequestSigner(
    const std::shared_ptr<HTTPRequestSigner>& signer, SignerBodyHashPredicate predicate) {
  // Only a kyvRequestSigner can be copied. The copy shares the same KeyProvider and gets its own
  // header lists, so the original keeps its predicate.
  auto* kyv = dynamic_cast<const kyvRequestSigner*>(signer.get());
  if (kyv == nullptr) {
    return base::Error("can not create a signer, input signer needs to be of type kyvRequestSigner",
                       base::ErrorKind::kInvalidArgument);
  }
  auto copy = std::make_shared<kyvRequestSigner>(*kyv);
  copy->ShouldHashBody = std::move(predicate);
  return std::shared_ptr<HTTPRequestSigner>(copy);
}

}  // namespace zorvex::sdk
