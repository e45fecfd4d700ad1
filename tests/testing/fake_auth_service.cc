#include "testing/fake_auth_service.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cctype>
#include <map>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace zorvex::testing {
namespace {

// Verify compares this string as a whole, so a reordered, missing or extra name is refused even if
// the signature would verify.
const char* const kFederationHeaders =
    "date (request-target) content-length content-type x-content-sha256";

struct PKeyDel {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Del {
  void operator()(X509* x) const { X509_free(x); }
};
using PKey = std::unique_ptr<EVP_PKEY, PKeyDel>;
using Cert = std::unique_ptr<X509, X509Del>;

std::string Base64Std(const std::string& data) {
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()),
                          static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// EVP_DecodeBlock counts padding as zero bytes, so trailing '=' are subtracted afterwards: "QQ=="
// decodes to 3 bytes, less 2 fill, leaving 1; lengths that are not a multiple of 4 are refused
// before decoding.
std::optional<std::string> Base64StdDecode(const std::string& text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out(text.size() / 4 * 3 + 1, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  size_t fill = 0;
  for (size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) ++fill;
  out.resize(static_cast<size_t>(n) - fill);
  return out;
}

std::string Sha256(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(md), n);
}

// Gives lowercase hex pairs joined by colons; a SHA-1 digest of 20 bytes yields 59 characters,
// e.g. one starting 0x0a 0xff begins "0a:ff:".
std::string Sha1Fingerprint(const std::string& der) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(der.data(), der.size(), md, &n, EVP_sha1(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    if (i > 0) out += ':';
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

// "Signature k1=\"v1\",k2=\"v2\"" -> {k1: v1, k2: v2}
std::map<std::string, std::string> ParseAuthorization(const std::string& value) {
  std::map<std::string, std::string> out;
  if (value.rfind("Signature ", 0) != 0) return out;
  // 10 is the length of "Signature ". Only a comma is skipped between pairs, so a space after it
  // becomes part of the next key. Values end at the next quote, a repeated key keeps its last
  // value, and parsing stops at the first pair lacking `="` or a closing quote while keeping
  // earlier pairs.
  size_t pos = 10;
  while (pos < value.size()) {
    size_t eq = value.find("=\"", pos);
    if (eq == std::string::npos) break;
    size_t end = value.find('"', eq + 2);
    if (end == std::string::npos) break;
    out[value.substr(pos, eq - pos)] = value.substr(eq + 2, end - eq - 2);
    pos = end + 1;
    if (pos < value.size() && value[pos] == ',') ++pos;
  }
  return out;
}

// The signing string, rebuilt from the request as it arrived.
std::string SigningString(const httplib::Request& req, const std::string& header_list) {
  std::string out;
  size_t pos = 0;
  // Splits on single spaces and emits one "name: value" line per name, joined by newlines; "date
  // host" gives "date: <Date>\nhost: <Host>". A header that is absent contributes an empty value
  // rather than a refusal, which then fails at the signature.
  while (pos <= header_list.size()) {
    size_t sp = header_list.find(' ', pos);
    std::string name =
        header_list.substr(pos, sp == std::string::npos ? std::string::npos : sp - pos);
    std::string value;
    if (name == "(request-target)") {
      std::string method = req.method;
      for (auto& c : method) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // The method is lowercased but the target keeps its query and escapes exactly as received.
      value = method + " " + req.target;
    } else {
      value = req.get_header_value(name.c_str());
    }
    if (!out.empty()) out += '\n';
    out += name + ": " + value;
    if (sp == std::string::npos) break;
    pos = sp + 1;
  }
  return out;
}

bool VerifyRsaSha256(EVP_PKEY* key, const std::string& data, const std::string& signature) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Any failure in init or verify gives false rather than an error code, so callers see only
  // accepted or not.
  bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
            EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()),
                             signature.size(), reinterpret_cast<const unsigned char*>(data.data()),
                             data.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

Cert CertFromDER(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  // A null Cert when the bytes do not parse; Verify checks for that before using the result.
  return Cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

Cert CertFromPEM(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  Cert cert(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  return cert;
}

std::string TenancyOf(X509* cert) {
  X509_NAME* name = X509_get_subject_name(cert);
  // Returns the text after the 11-character prefix from the first subject entry, of any attribute
  // type, that starts with it; with no such entry the tenancy is empty and the expected key id
  // begins "/fed-x509/".
  for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
    ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
    std::string text(reinterpret_cast<const char*>(ASN1_STRING_get0_data(data)),
                     static_cast<size_t>(ASN1_STRING_length(data)));
    if (text.rfind("wmk-tenant:", 0) == 0) return text.substr(11);
  }
  return {};
}

std::string Base64UrlDecode(std::string text) {
  for (auto& c : text) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  while (text.size() % 4 != 0) text += '=';
  // Maps the URL alphabet back and re-pads to a multiple of 4; any decode failure becomes an empty
  // string, so callers cannot tell bad input from an empty payload.
  return Base64StdDecode(text).value_or("");
}

}  // namespace

// Standard base64 with padding stripped and + and / replaced by - and _, the inverse of
// Base64UrlDecode.
std::string Base64Url(const std::string& data) {
  std::string s = Base64Std(data);
  while (!s.empty() && s.back() == '=') s.pop_back();
  for (auto& c : s) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return s;
}

// Decodes only the second of the dot-separated segments; fewer than two dots give an empty string,
// and any further segments are ignored.
std::string TokenPayload(const std::string& token) {
  size_t a = token.find('.');
  if (a == std::string::npos) return {};
  size_t b = token.find('.', a + 1);
  if (b == std::string::npos) return {};
  return Base64UrlDecode(token.substr(a + 1, b - a - 1));
}

FakeAuthService::FakeAuthService(std::string instance_root_pem,
                                 std::function<std::chrono::seconds()> now)
    : instance_root_pem_(std::move(instance_root_pem)),
      now_(std::move(now)),
      tls_ca_(std::make_unique<TestCA>()) {
  // A fresh RSA key per instance signs tokens; it is kept only as PEM text and re-read for each
  // token in IssueToken.
  PKey key(EVP_RSA_gen(2048));
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  signing_key_pem_.assign(data, static_cast<size_t>(n));
  BIO_free(bio);

  // The server certificate comes from tls_ca_, whose root tls_root_pem hands to clients so they
  // can trust it.
  server_ = std::make_unique<LocalHTTPServer>(tls_ca_->IssueServer());
  // One request per connection: a new certificate (RotateTLSRoot) reaches the next request, not
  // only the next connection a client chooses to open.
  server_->server().set_keep_alive_max_count(1);
  server_->server().Post(
      ".*", [this](const httplib::Request& req, httplib::Response& res) { Handle(req, res); });
  server_->Start();
}

// Stops the server first so that no handler, which uses this object's members, runs while they are
// destroyed.
FakeAuthService::~FakeAuthService() { server_->Stop(); }

std::string FakeAuthService::tls_root_pem() const {
  std::lock_guard<std::mutex> lock(mu_);
  return tls_ca_->cert_pem();
}

// The new CA is built and installed on the server before the lock is taken, so until the swap
// below tls_root_pem still returns the old root.
void FakeAuthService::RotateTLSRoot() {
  auto ca = std::make_unique<TestCA>("Zorvex Test Root CA rotated");
  server_->ReplaceServerCertificate(ca->IssueServer());
  std::lock_guard<std::mutex> lock(mu_);
  tls_ca_ = std::move(ca);
}

void FakeAuthService::set_token_lifetime(std::chrono::seconds lifetime) {
  std::lock_guard<std::mutex> lock(mu_);
  lifetime_ = lifetime;
}

void FakeAuthService::set_payload_override(std::optional<std::string> payload_json) {
  std::lock_guard<std::mutex> lock(mu_);
  payload_override_ = std::move(payload_json);
}

void FakeAuthService::FailNext(std::vector<int> statuses) {
  std::lock_guard<std::mutex> lock(mu_);
  // Statuses queue up in order and are consumed one per request, ahead of any verification.
  fail_next_.insert(fail_next_.end(), statuses.begin(), statuses.end());
}

int FakeAuthService::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}
int FakeAuthService::tokens_issued() const {
  std::lock_guard<std::mutex> lock(mu_);
  return tokens_;
}
std::vector<std::string> FakeAuthService::refusals() const {
  std::lock_guard<std::mutex> lock(mu_);
  return refusals_;
}
std::string FakeAuthService::last_token() const {
  std::lock_guard<std::mutex> lock(mu_);
  return last_token_;
}
std::string FakeAuthService::last_path() const {
  std::lock_guard<std::mutex> lock(mu_);
  return last_path_;
}
std::string FakeAuthService::last_session_public_key() const {
  std::lock_guard<std::mutex> lock(mu_);
  return last_session_key_;
}

void FakeAuthService::Handle(const httplib::Request& req, httplib::Response& res) {
  std::optional<int> forced;
  {
    std::lock_guard<std::mutex> lock(mu_);
    ++requests_;
    last_path_ = req.path;
    // The forced status is taken under the lock but the response is written after the lock is
    // released; a forced request still counts in requests_ and last_path_ but adds no refusal.
    if (!fail_next_.empty()) {
      forced = fail_next_.front();
      fail_next_.pop_front();
    }
  }
  if (forced) {
    res.status = *forced;
    res.set_content(R"({"code":"Forced","message":"a failure asked for by the test"})",
                    "application/json");
    return;
  }
  std::string session_key;
  // The reason goes to refusals_ for tests to inspect, while the client sees one generic 401 body.
  if (auto why = Verify(req, &session_key)) {
    std::lock_guard<std::mutex> lock(mu_);
    refusals_.push_back(*why);
    res.status = 401;
    res.set_content(R"({"code":"NotAuthenticated","message":"the request does not verify"})",
                    "application/json");
    return;
  }
  auto body = nlohmann::json::parse(req.body);
  // By this point Verify has parsed the body and decoded the certificate, and the token's tenancy
  // is read again from the leaf's subject.
  Cert leaf = CertFromDER(Base64StdDecode(body["certificate"].get<std::string>()).value_or(""));
  std::string token = IssueToken(session_key, TenancyOf(leaf.get()));
  res.status = 200;
  res.set_content(nlohmann::json{{"token", token}}.dump(), "application/json");
}

std::optional<std::string> FakeAuthService::Verify(const httplib::Request& req,
                                                   std::string* session_key) {
  // Each check returns a short reason string for refusals_; nullopt means accepted with
  // *session_key filled.
  if (req.path != "/v1/x509") return "path " + req.path;
  auto auth = ParseAuthorization(req.get_header_value("Authorization"));
  if (auth["version"] != "1" || auth["algorithm"] != "rsa-sha256") return "signature form";
  if (auth["headers"] != kFederationHeaders) return "signed headers: " + auth["headers"];
  // Compared as text, so a length written with leading zeros is refused.
  if (req.get_header_value("Content-Length") != std::to_string(req.body.size())) {
    return "content length";
  }
  if (req.get_header_value("X-Content-SHA256") != Base64Std(Sha256(req.body))) {
    return "body hash";
  }
  if (req.get_header_value("Content-Type") != "application/json") return "content type";
  auto body = nlohmann::json::parse(req.body, nullptr, false);
  if (!body.is_object() || !body.contains("certificate") || !body.contains("publicKey")) {
    return "body members";
  }
  // The keys go out in ascending order.
  std::string sorted = body.dump();
  if (sorted != req.body) return "body key order";

  auto leaf_der = Base64StdDecode(body["certificate"].get<std::string>());
  if (!leaf_der) return "certificate base64";
  Cert leaf = CertFromDER(*leaf_der);
  if (!leaf) return "certificate DER";
  // The key id must be the tenancy, "/fed-x509/", and the SHA-1 fingerprint of the leaf DER
  // exactly as sent.
  std::string expected_key_id = TenancyOf(leaf.get()) + "/fed-x509/" + Sha1Fingerprint(*leaf_der);
  if (auth["keyId"] != expected_key_id) return "key id " + auth["keyId"];

  // Chain: leaf -> the intermediates sent -> the instance root.
  Cert root = CertFromPEM(instance_root_pem_);
  X509_STORE* store = X509_STORE_new();
  X509_STORE_add_cert(store, root.get());
  STACK_OF(X509)* untrusted = sk_X509_new_null();
  // The stack only borrows these pointers, so the vector keeps the certificates alive until
  // verification ends.
  std::vector<Cert> intermediates;
  if (body.contains("intermediateCertificates")) {
    for (const auto& c : body["intermediateCertificates"]) {
      auto der = Base64StdDecode(c.get<std::string>());
      if (!der) continue;
      intermediates.push_back(CertFromDER(*der));
      if (intermediates.back()) sk_X509_push(untrusted, intermediates.back().get());
    }
  }
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, leaf.get(), untrusted);
  bool chain_ok = X509_verify_cert(ctx) == 1;
  X509_STORE_CTX_free(ctx);
  sk_X509_free(untrusted);
  X509_STORE_free(store);
  if (!chain_ok) return "certificate chain";

  auto signature = Base64StdDecode(auth["signature"]);
  if (!signature) return "signature base64";
  // Rebuilt from the request's actual header values under the names it lists, so any header
  // changed after signing makes the check fail.
  std::string signing_string = SigningString(req, auth["headers"]);
  if (!VerifyRsaSha256(X509_get0_pubkey(leaf.get()), signing_string, *signature)) {
    return "signature does not verify";
  }
  auto session_der = Base64StdDecode(body["publicKey"].get<std::string>());
  if (!session_der) return "session key base64";
  const auto* p = reinterpret_cast<const unsigned char*>(session_der->data());
  PKey session(d2i_PUBKEY(nullptr, &p, static_cast<long>(session_der->size())));
  // The session key must parse as a public key of exactly 2048 bits; what is stored is the base64
  // text as sent, not a re-encoding.
  if (!session || EVP_PKEY_get_bits(session.get()) != 2048) return "session key";
  *session_key = body["publicKey"].get<std::string>();
  return std::nullopt;
}

std::string FakeAuthService::IssueToken(const std::string& session_key,
                                        const std::string& tenancy) {
  std::lock_guard<std::mutex> lock(mu_);
  // now_ is injected, so tests control iat and exp: now 1000 with a lifetime of 3600 gives exp
  // 4600.
  int64_t now = now_().count();
  // An override replaces the whole payload yet is still signed normally, so tests can hand clients
  // well-signed but unusual claims.
  std::string payload = payload_override_ ? *payload_override_
                                          : nlohmann::json{{"exp", now + lifetime_.count()},
                                                           {"iat", now},
                                                           {"tenant", tenancy},
                                                           {"sess_pub", session_key}}
                                                .dump();
  // The token is the header and payload in unpadded base64url joined by '.', with the signature
  // appended below; all of it runs under mu_, so tokens_ and the last_ fields match the token
  // returned.
  std::string signing_input =
      Base64Url(R"({"alg":"RS256","typ":"JWT"})") + "." + Base64Url(payload);
  BIO* bio = BIO_new_mem_buf(signing_key_pem_.data(), static_cast<int>(signing_key_pem_.size()));
  PKey key(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  size_t len = 0;
  EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key.get());
  EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(signing_input.data()),
                 signing_input.size());
  std::string sig(len, '\0');
  EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                 reinterpret_cast<const unsigned char*>(signing_input.data()),
                 signing_input.size());
  EVP_MD_CTX_free(ctx);
  sig.resize(len);
  std::string token = signing_input + "." + Base64Url(sig);
  ++tokens_;
  last_token_ = token;
  last_session_key_ = session_key;
  return token;
}

std::optional<std::string> VerifyTokenSignedRequest(const httplib::Request& req) {
  auto auth = ParseAuthorization(req.get_header_value("Authorization"));
  const std::string& key_id = auth["keyId"];
  if (key_id.rfind("ST$", 0) != 0) return "key id without the token marker";
  // Everything after the three-character marker is treated as a token, and the session key is read
  // from that token's payload segment.
  auto payload = nlohmann::json::parse(TokenPayload(key_id.substr(3)), nullptr, false);
  if (!payload.is_object() || !payload.contains("sess_pub")) return "token payload";
  auto der = Base64StdDecode(payload["sess_pub"].get<std::string>());
  if (!der) return "session key base64";
  const auto* p = reinterpret_cast<const unsigned char*>(der->data());
  PKey session(d2i_PUBKEY(nullptr, &p, static_cast<long>(der->size())));
  if (!session) return "session key";
  auto signature = Base64StdDecode(auth["signature"]);
  if (!signature) return "signature base64";
  // The signature is checked over whatever headers the request itself lists; no particular set is
  // required here.
  if (!VerifyRsaSha256(session.get(), SigningString(req, auth["headers"]), *signature)) {
    return "signature does not verify under the session key";
  }
  return std::nullopt;
}

}  // namespace zorvex::testing
