/*
 * Fetches a certificate, and optionally a private key, with HTTP GET requests and keeps each one
 * both parsed and as raw PEM text for callers to read. X509Certificate wraps an OpenSSL
 * certificate decoded from the first PEM block of a document, and derives from it a DER encoding,
 * a SHA-1 fingerprint and a tenancy ID. Refresh downloads both documents through httpGet and
 * parses them. Only after both succeed does it replace all four stored values under mu_, and the
 * accessors read those values under the same mutex.
 */
#include "sdk/auth/certificate_retriever.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>

#include "base/format.h"
#include "base/owned.h"
#include "base/strings.h"
#include "sdk/call/base_client.h"
#include "sdk/core/log.h"
#include "sdk/core/redact.h"
#include "sdk/signing/pem_key.h"

namespace zorvex::sdk::auth {
namespace {

// Subject attribute values that start with this prefix carry the tenancy ID after it.
constexpr std::string_view kTenancyPrefix = "wmk-tenant:";

}  // namespace

base::Result<std::shared_ptr<const X509Certificate>> X509Certificate::FromPEM(
    std::string_view pem) {
  static constexpr std::string_view kBegin = "-----BEGIN ";
  // Any text before the first "-----BEGIN " is skipped, so a document may start with other lines.
  size_t begin = pem.find(kBegin);
  if (begin == std::string_view::npos) {
    return base::Error("failed to parse the new certificate, not valid pem data",
                       base::ErrorKind::kDecode);
  }
  std::string_view block = pem.substr(begin);
  // Cleared first, so that when this parse fails the OpenSSL error queue holds no entries left
  // over from earlier calls.
  ERR_clear_error();
  base::Owned<BIO, BIO_free> bio(BIO_new_mem_buf(block.data(), static_cast<int>(block.size())));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  // Only the first PEM block is read. Its label and headers are thrown away below, and its decoded
  // bytes must form a DER certificate.
  if (!bio || PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
    ERR_clear_error();
    return base::Error("failed to parse the new certificate, not valid pem data",
                       base::ErrorKind::kDecode);
  }
  const unsigned char* p = data;
  X509* cert = d2i_X509(nullptr, &p, len);
  // The buffers that PEM_read_bio allocated are freed whether or not d2i_X509 succeeded; a
  // certificate built by d2i_X509 with a null target owns its own memory.
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  if (cert == nullptr) {
    base::Error cause = OpenSSLError("the certificate is malformed");
    return base::Errorf("failed to parse the new certificate: %w", cause)
        .WithKind(base::ErrorKind::kDecode);
  }
  // The new object takes ownership of cert and frees it in its destructor.
  return std::shared_ptr<const X509Certificate>(new X509Certificate(cert));
}

X509Certificate::~X509Certificate() { X509_free(cert_); }

std::string X509Certificate::DER() const {
  unsigned char* out = nullptr;
  int n = i2d_X509(cert_, &out);
  // If encoding fails the result is an empty string, and Fingerprint then hashes zero bytes.
  if (n <= 0) return {};
  std::string der(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  OPENSSL_free(out);
  return der;
}

std::string X509Certificate::Fingerprint() const {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  std::string der = DER();
  EVP_Digest(der.data(), der.size(), digest, &n, EVP_sha1(), nullptr);
  std::string out;
  // Each digest byte becomes two lowercase hex digits, with a colon before every byte after the
  // first. For example, bytes 0x0a and 0xff give "0a:ff"; hex is just large enough for ":ff" and
  // its terminator.
  for (unsigned int i = 0; i < n; ++i) {
    char hex[4];
    std::snprintf(hex, sizeof hex, i == 0 ? "%02x" : ":%02x", digest[i]);
    out += hex;
  }
  return out;
}

std::string X509Certificate::TenancyID() const {
  X509_NAME* subject = X509_get_subject_name(cert_);
  int count = X509_NAME_entry_count(subject);
  // Entries are checked in subject order and the first match wins, so a value "wmk-tenant:abc"
  // yields "abc". Entries that cannot be converted to UTF-8 are skipped, and no match yields an
  // empty string.
  for (int i = 0; i < count; ++i) {
    ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, i));
    unsigned char* utf8 = nullptr;
    int len = ASN1_STRING_to_UTF8(&utf8, value);
    if (len < 0) continue;
    std::string text(reinterpret_cast<char*>(utf8), static_cast<size_t>(len));
    OPENSSL_free(utf8);
    if (text.rfind(kTenancyPrefix, 0) == 0) return text.substr(kTenancyPrefix.size());
  }
  return {};
}

base::Result<std::string> httpGet(HTTPRequestDispatcher& dispatcher, const ContextPtr& ctx,
                                  const std::string& url, bool secret_body, int* status_code) {
  // Set to 0 first, so a caller sees 0 whenever the request fails before any response arrives.
  if (status_code != nullptr) *status_code = 0;
  auto parsed = URL::Parse(url);
  if (!parsed.ok()) return parsed.error();
  Request request;
  request.method = "GET";
  request.url = *parsed;
  request.header.Set("Authorization", "Bearer Zorvex");
  request.context = ctx;
  auto sent = dispatcher.Do(request);
  if (!sent.ok()) return std::move(sent).error();
  std::shared_ptr<Response> response = *sent;
  if (status_code != nullptr) *status_code = response->status_code;
  IfDebug([&] {
    // A key document is never dumped, whatever the redaction of the log would make of it.
    Logf("Dump Response %v", DumpResponse(*response, !secret_body));
  });
  // The read is capped at kMaxAnswerBytes. The body is closed before the read result is checked,
  // so it is closed on both paths, and the result of the close is ignored.
  auto body = ReadAll(*response->body, kMaxAnswerBytes);
  (void)response->body->Close();
  if (!body.ok()) return body.error();
  // Any status other than 200 is an error that quotes the status and the body, both cut by
  // CutText. For a secret body the redaction marker stands in its place, so key text never appears
  // in this error.
  if (response->status_code != 200) {
    return base::Errorf("HTTP Get failed: URL: %s, Status: %s, Message: %s", url,
                        base::CutText(response->status),
                        secret_body ? std::string(kRedactionMarker) : base::CutText(*body))
        .WithKind(base::ErrorKind::kService);
  }
  return std::move(body).value();
}

// A null context is replaced by Context::Background(), so every request carries a context.
urlBasedX509CertificateRetriever::urlBasedX509CertificateRetriever(
    std::string cert_url, std::string private_key_url, std::string passphrase,
    std::shared_ptr<HTTPRequestDispatcher> dispatcher, ContextPtr context)
    : cert_url_(std::move(cert_url)),
      private_key_url_(std::move(private_key_url)),
      passphrase_(std::move(passphrase)),
      dispatcher_(std::move(dispatcher)),
      context_(context ? std::move(context) : Context::Background()) {}

std::shared_ptr<const X509Certificate> urlBasedX509CertificateRetriever::Certificate() const {
  // Each accessor copies its value while holding mu_, so a reader never sees a Refresh that is
  // only part done.
  std::lock_guard<std::mutex> lock(mu_);
  return certificate_;
}

std::string urlBasedX509CertificateRetriever::CertificatePemRaw() const {
  std::lock_guard<std::mutex> lock(mu_);
  return certificate_pem_raw_;
}

std::shared_ptr<const RSAPrivateKey> urlBasedX509CertificateRetriever::PrivateKey() const {
  std::lock_guard<std::mutex> lock(mu_);
  return private_key_;
}

std::string urlBasedX509CertificateRetriever::PrivateKeyPemRaw() const {
  std::lock_guard<std::mutex> lock(mu_);
  return private_key_pem_raw_;
}

base::Status urlBasedX509CertificateRetriever::Refresh() {
  Debugf("Refreshing certificate");
  // The lock is held through both downloads, so concurrent Refresh calls run one after another and
  // readers wait until the current one ends.
  std::lock_guard<std::mutex> lock(mu_);

  auto cert_doc = httpGet(*dispatcher_, context_, cert_url_, false);
  if (!cert_doc.ok()) {
    base::Error cause =
        base::Errorf("failed to get certificate from %s: %w", cert_url_, cert_doc.error());
    return base::Errorf("failed to renew certificate: %w", cause);
  }
  auto cert = X509Certificate::FromPEM(*cert_doc);
  if (!cert.ok()) return base::Errorf("failed to renew certificate: %w", cert.error());

  std::string key_doc;
  std::shared_ptr<const RSAPrivateKey> key;
  // When no key URL is set, no key is fetched, and the stored key and its PEM text end up null and
  // empty.
  if (!private_key_url_.empty()) {
    auto fetched = httpGet(*dispatcher_, context_, private_key_url_, true);
    if (!fetched.ok()) {
      base::Error cause =
          base::Errorf("failed to get private key from %s: %w", private_key_url_, fetched.error());
      return base::Errorf("failed to renew private key: %w", cause);
    }
    key_doc = std::move(fetched).value();
    auto parsed = PrivateKeyFromBytesWithPassword(key_doc, passphrase_);
    if (!parsed.ok()) {
      base::Error cause = base::Errorf("failed to parse the new private key: %w", parsed.error());
      return base::Errorf("failed to renew private key: %w", cause);
    }
    key = *parsed;
  }

  // The stored state changes only here, after both documents have been fetched and parsed. Any
  // earlier failure returns with the previous certificate and key left in place.
  certificate_pem_raw_ = std::move(cert_doc).value();
  certificate_ = *cert;
  private_key_pem_raw_ = std::move(key_doc);
  private_key_ = std::move(key);
  return base::OkStatus();
}

}  // namespace zorvex::sdk::auth
