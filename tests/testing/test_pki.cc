/*
 * Builds X.509 certificates and keys in memory with OpenSSL. TestCA makes a self-signed EC P-256
 * root and issues server or client leaves from it. TestInstancePKI makes a root and an
 * intermediate signed by that root, then issues RSA leaves signed by the intermediate.
 * Certificates and keys are kept only as PEM strings, and each issue parses the issuer's
 * certificate and key back from PEM. Any OpenSSL step that fails throws std::runtime_error through
 * Check.
 */
#include "testing/test_pki.h"

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <memory>
#include <stdexcept>

namespace zorvex::testing {

namespace {

struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using PKey = std::unique_ptr<EVP_PKEY, PKeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;
using Bio = std::unique_ptr<BIO, BioFree>;

// The message gets the prefix "test PKI: " so it names the step that failed.
void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test PKI: ") + what);
}

PKey NewKey() {
  PKey key(EVP_EC_gen("P-256"));
  Check(key != nullptr, "EC key generation");
  return key;
}

// Copies the memory BIO's contents into a string. The caller's Bio frees the buffer afterwards.
std::string BioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(n));
}

std::string KeyPem(EVP_PKEY* key) {
  Bio bio(BIO_new(BIO_s_mem()));
  Check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
        "key PEM");
  return BioText(bio.get());
}

std::string CertPem(X509* cert) {
  Bio bio(BIO_new(BIO_s_mem()));
  Check(PEM_write_bio_X509(bio.get(), cert) == 1, "certificate PEM");
  return BioText(bio.get());
}

Cert ParseCert(const std::string& pem) {
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  Cert cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  Check(cert != nullptr, "parse certificate");
  return cert;
}

PKey ParseKey(const std::string& pem) {
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  PKey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  Check(key != nullptr, "parse key");
  return key;
}

void AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The issuer and subject are both set because "keyid:always" reads the issuer's subject key
  // identifier and "hash" reads the subject's public key.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  Check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  // X509_add_ext keeps a copy of the extension, so this one is freed here.
  X509_EXTENSION_free(ext);
}

long NextSerial() {
  // The counter is shared by every certificate in the process and is atomic, so concurrent tests
  // still get distinct serial numbers starting at 1000.
  static std::atomic<long> serial{1000};
  return serial++;
}

Cert NewCert(const std::string& cn, EVP_PKEY* key) {
  Cert cert(X509_new());
  // Version value 2 means X.509 v3, which extensions require. Validity runs from one hour before
  // now to 30 days (2,592,000 s) after.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), NextSerial());
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600L * 24 * 30);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  return cert;
}

}  // namespace

TestCA::TestCA(const std::string& common_name) {
  PKey key = NewKey();
  Cert cert = NewCert(common_name, key.get());
  // The issuer name equals the subject name and the certificate is signed with its own key, which
  // makes the root self-signed. Its subject key identifier lets leaves point back to it.
  X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get()));
  AddExt(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  AddExt(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  AddExt(cert.get(), cert.get(), NID_subject_key_identifier, "hash");
  Check(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "sign root");
  root_.cert_pem = CertPem(cert.get());
  root_.key_pem = KeyPem(key.get());
}

TestCA::~TestCA() = default;

TestKeyPair TestCA::Issue(const std::string& common_name, const std::string& san,
                          bool server) const {
  // The issuer is read back from PEM on every call, so the object keeps no OpenSSL handles between
  // calls.
  Cert issuer = ParseCert(root_.cert_pem);
  PKey issuer_key = ParseKey(root_.key_pem);
  PKey key = NewKey();
  Cert cert = NewCert(common_name, key.get());
  X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer.get()));
  AddExt(cert.get(), issuer.get(), NID_basic_constraints, "critical,CA:FALSE");
  AddExt(cert.get(), issuer.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment");
  AddExt(cert.get(), issuer.get(), NID_ext_key_usage, server ? "serverAuth" : "clientAuth");
  AddExt(cert.get(), issuer.get(), NID_authority_key_identifier, "keyid:always");
  // With an empty san, as for client certificates, no subjectAltName is added.
  if (!san.empty()) AddExt(cert.get(), issuer.get(), NID_subject_alt_name, san);
  Check(X509_sign(cert.get(), issuer_key.get(), EVP_sha256()) > 0, "sign leaf");
  return TestKeyPair{CertPem(cert.get()), KeyPem(key.get())};
}

TestKeyPair TestCA::IssueServer(const std::vector<std::string>& dns_names,
                                const std::vector<std::string>& ips) const {
  std::string san;
  for (const auto& d : dns_names) san += (san.empty() ? "" : ",") + std::string("DNS:") + d;
  for (const auto& ip : ips) san += (san.empty() ? "" : ",") + std::string("IP:") + ip;
  return Issue(dns_names.empty() ? "127.0.0.1" : dns_names.front(), san, true);
}

TestKeyPair TestCA::IssueClient(const std::string& common_name) const {
  return Issue(common_name, "", false);
}

namespace {

Cert NewCA(const std::string& cn, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key) {
  Cert cert = NewCert(cn, key);
  // A null issuer makes the certificate self-signed: it names itself as issuer, is signed with its
  // own key and gets no authority key identifier.
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  AddExt(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
  AddExt(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  AddExt(cert.get(), cert.get(), NID_subject_key_identifier, "hash");
  if (issuer != nullptr) AddExt(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  Check(X509_sign(cert.get(), issuer_key != nullptr ? issuer_key : key, EVP_sha256()) > 0,
        "sign CA");
  return cert;
}

std::string RsaKeyPemPkcs1(EVP_PKEY* key) {
  Bio bio(BIO_new(BIO_s_mem()));
  OSSL_ENCODER_CTX* ctx = OSSL_ENCODER_CTX_new_for_pkey(key, OSSL_KEYMGMT_SELECT_KEYPAIR, "PEM",
                                                        "type-specific", nullptr);
  Check(ctx != nullptr && OSSL_ENCODER_to_bio(ctx, bio.get()) == 1, "RSA key PEM");
  OSSL_ENCODER_CTX_free(ctx);
  return BioText(bio.get());
}

}  // namespace

TestInstancePKI::TestInstancePKI() {
  PKey root_key = NewKey();
  Cert root = NewCA("Zorvex Test Instance Root", root_key.get(), nullptr, nullptr);
  PKey inter_key = NewKey();
  Cert inter =
      NewCA("Zorvex Test Instance Intermediate", inter_key.get(), root.get(), root_key.get());
  root_ = TestKeyPair{CertPem(root.get()), KeyPem(root_key.get())};
  intermediate_ = TestKeyPair{CertPem(inter.get()), KeyPem(inter_key.get())};
}

TestInstancePKI::~TestInstancePKI() = default;

InstanceIdentity TestInstancePKI::IssueLeaf(const std::string& tenancy_id) const {
  Cert issuer = ParseCert(intermediate_.cert_pem);
  PKey issuer_key = ParseKey(intermediate_.key_pem);
  // The leaf uses RSA 2048, while both CAs use EC P-256 keys.
  PKey key(EVP_RSA_gen(2048));
  Check(key != nullptr, "RSA key generation");
  Cert cert = NewCert("ocid1.instance.test", key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "OU", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("opc-instance:test"), -1, -1,
                             0);
  // The tenancy becomes a second OU after "opc-instance:test". An empty tenancy adds nothing.
  if (!tenancy_id.empty()) {
    std::string value = "wmk-tenant:" + tenancy_id;
    X509_NAME_add_entry_by_txt(name, "OU", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1, 0);
  }
  X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer.get()));
  AddExt(cert.get(), issuer.get(), NID_basic_constraints, "critical,CA:FALSE");
  AddExt(cert.get(), issuer.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment");
  AddExt(cert.get(), issuer.get(), NID_ext_key_usage, "clientAuth");
  AddExt(cert.get(), issuer.get(), NID_authority_key_identifier, "keyid:always");
  Check(X509_sign(cert.get(), issuer_key.get(), EVP_sha256()) > 0, "sign instance leaf");
  return InstanceIdentity{root_.cert_pem, intermediate_.cert_pem, CertPem(cert.get()),
                          RsaKeyPemPkcs1(key.get())};
}

}  // namespace zorvex::testing
