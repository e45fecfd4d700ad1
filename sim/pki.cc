/*
 * Builds the simulator's two certificate chains with OpenSSL and keeps them in one Pki value.
 * LoadOrMakeCas loads or generates the root, intermediate and TLS CAs and the token key. IssueLeaf
 * and IssueServer then sign fresh end-entity certificates over kept or new keys, and WritePki
 * stores everything as PEM. Pki::Make runs these steps in that order, because the leaf needs the
 * intermediate CA and the server certificate needs the TLS CA already filled into the shared Pki.
 * With an empty directory nothing is read or written, and every key is generated in memory.
 */
#include "sim/pki.h"

#include <openssl/rand.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/file.h"
#include "base/format.h"

namespace zorvex::sim {
namespace {

// Seconds in one day; multiplied by CertSpec::days for notAfter, so 365 days gives 31536000
// seconds from now.
constexpr long kDay = 24L * 3600;

// Adds one extension given in OpenSSL's config-string form. The context names both issuer and
// subject, so values such as "hash" and "keyid:always" are computed from their public keys, which
// must already be set. X509_add_ext keeps its own copy, so the extension made here is freed.
base::Status AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) return base::Error("certificate extension " + value + ": " + OpenSslError());
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  return base::Status();
}

// What Issue puts into a certificate. Subject entries are added in list order, so a repeated field
// such as two OU values keeps both entries.
struct CertSpec {
  std::vector<std::pair<std::string, std::string>> subject;  // (field, value)
  bool ca = false;
  std::string san;  // subjectAltName value, empty for none
  long days = 3650;
};

// Issues a certificate for `key` signed by `issuer_key`; a null issuer makes it self-signed.
base::Result<X509Ptr> Issue(const CertSpec& spec, EVP_PKEY* key, X509* issuer,
                            EVP_PKEY* issuer_key) {
  X509Ptr cert(X509_new());
  // Version value 2 means X.509 v3, which the extensions added below require.
  X509_set_version(cert.get(), 2);
  // A random 128-bit serial; clearing the top bit of the first byte keeps the DER INTEGER positive
  // at 16 bytes.
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // notBefore is set one hour in the past, so a peer whose clock lags slightly still sees the
  // certificate as valid.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), spec.days * kDay);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  for (const auto& [field, value] : spec.subject) {
    if (X509_NAME_add_entry_by_txt(name, field.c_str(), MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1,
                                   0) != 1) {
      return base::Error("certificate subject " + field + ": " + OpenSslError());
    }
  }
  // For a self-signed certificate the certificate itself is the signer: its own subject becomes
  // the issuer name, and the extension context points at itself.
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  std::vector<std::pair<int, std::string>> exts;
  // CAs get keyCertSign and cRLSign so they can sign below them. End-entity certificates are
  // marked CA:FALSE and allowed both TLS server and client use.
  if (spec.ca) {
    exts = {{NID_basic_constraints, "critical,CA:TRUE"},
            {NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature"}};
  } else {
    exts = {{NID_basic_constraints, "critical,CA:FALSE"},
            {NID_key_usage, "critical,digitalSignature,keyEncipherment"},
            {NID_ext_key_usage, "serverAuth,clientAuth"}};
  }
  exts.emplace_back(NID_subject_key_identifier, "hash");
  // Only issued certificates link to their issuer's key identifier; a self-signed CA carries just
  // its own subject key identifier.
  if (issuer != nullptr) exts.emplace_back(NID_authority_key_identifier, "keyid:always");
  if (!spec.san.empty()) exts.emplace_back(NID_subject_alt_name, spec.san);
  for (const auto& [nid, value] : exts) {
    if (auto st = AddExtension(cert.get(), signer, nid, value); !st.ok()) return st.error();
  }
  // A self-signed certificate is signed with its own key; otherwise issuer_key must be the key of
  // issuer for the chain to verify.
  if (X509_sign(cert.get(), issuer_key != nullptr ? issuer_key : key, EVP_sha256()) == 0) {
    return base::Error("signing a certificate: " + OpenSslError());
  }
  return cert;
}

// Truncates and rewrites the file. The stream is checked again after close so that a failed flush
// is also reported. Secret files are then limited to owner read and write.
base::Status WriteText(const std::string& path, const std::string& text, bool secret) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return base::Error("cannot write " + path);
  out << text;
  out.close();
  if (!out) return base::Error("cannot write " + path);
  if (secret) ::chmod(path.c_str(), 0600);
  return base::Status();
}

// A CA (cert + key) kept as <dir>/<name>.pem and <dir>/<name>.key; made when absent.
base::Status LoadOrMakeCa(const std::string& dir, const std::string& name, const CertSpec& spec,
                          X509* issuer, EVP_PKEY* issuer_key, X509Ptr* cert, PKeyPtr* key) {
  // An empty dir means memory only: nothing is read, and a new CA is always made.
  if (!dir.empty()) {
    auto cert_pem = base::ReadFile(dir + "/" + name + ".pem");
    auto key_pem = base::ReadFile(dir + "/" + name + ".key");
    // Both files must be readable for the CA to be loaded; if either is missing, a new pair is
    // made. A file that is present but does not parse is an error, not a reason to regenerate.
    if (cert_pem.ok() && key_pem.ok()) {
      auto c = CertFromPem(cert_pem.value());
      if (!c.ok()) return base::Errorf("%s.pem: %s", name, c.error().message());
      auto k = PrivateKeyFromPem(key_pem.value());
      if (!k.ok()) return base::Errorf("%s.key: %s", name, k.error().message());
      *cert = std::move(c).value();
      *key = std::move(k).value();
      return base::Status();
    }
  }
  // New CAs get 2048-bit RSA keys and are issued under the given spec and issuer.
  auto k = GenerateRsaKey(2048);
  if (!k.ok()) return k.error();
  auto c = Issue(spec, k.value().get(), issuer, issuer_key);
  if (!c.ok()) return c.error();
  *key = std::move(k).value();
  *cert = std::move(c).value();
  return base::Status();
}

// A key kept as <dir>/<name>; made when absent. Keys are kept so that a restart costs no key
// generation; the certificates over them are issued anew.
base::Result<PKeyPtr> LoadOrMakeKey(const std::string& dir, const std::string& name) {
  // A missing file or an empty dir yields a fresh 2048-bit key; a file that exists but does not
  // parse is an error.
  if (!dir.empty()) {
    if (auto pem = base::ReadFile(dir + "/" + name); pem.ok()) {
      auto k = PrivateKeyFromPem(pem.value());
      if (!k.ok()) return base::Errorf("%s: %s", name, k.error().message());
      return k;
    }
  }
  return GenerateRsaKey(2048);
}

// The three CAs (instance root, its intermediate, TLS) and the token key: loaded from `dir`
// when kept there, made otherwise.
base::Status LoadOrMakeCas(const std::string& dir, Pki& pki) {
  // All three CAs last 3650 days. The root and the TLS CA are self-signed (null issuer). The
  // intermediate is signed by the root loaded or made just before, so the root must come first.
  CertSpec root{{{"O", "Kyv Simulator"}, {"CN", "kyv-sim instance root CA"}}, true, "", 3650};
  CertSpec inter{
      {{"O", "Kyv Simulator"}, {"CN", "kyv-sim instance intermediate CA"}}, true, "", 3650};
  CertSpec tls{{{"O", "Kyv Simulator"}, {"CN", "kyv-sim TLS CA"}}, true, "", 3650};
  if (auto st = LoadOrMakeCa(dir, "root-ca", root, nullptr, nullptr, &pki.root_cert, &pki.root_key);
      !st.ok()) {
    return st;
  }
  if (auto st = LoadOrMakeCa(dir, "intermediate-ca", inter, pki.root_cert.get(), pki.root_key.get(),
                             &pki.intermediate_cert, &pki.intermediate_key);
      !st.ok()) {
    return st;
  }
  if (auto st =
          LoadOrMakeCa(dir, "tls-ca", tls, nullptr, nullptr, &pki.tls_ca_cert, &pki.tls_ca_key);
      !st.ok()) {
    return st;
  }
  // The token key is kept alongside the CAs under the same load-or-make rule, but no certificate
  // is issued over it here.
  auto token_key = LoadOrMakeKey(dir, "token.key");
  if (!token_key.ok()) return token_key.error();
  pki.token_key = std::move(token_key).value();
  return base::Status();
}

// The instance's leaf under the intermediate CA: its subject carries the tenancy as
// "wmk-tenant:<id>".
base::Status IssueLeaf(const PkiRequest& request, Pki& pki) {
  // A kept leaf key keeps the same public key across restarts, while the 365-day certificate is
  // reissued. The CN is the instance id, and two OU entries carry the instance and tenancy ids
  // with fixed prefixes.
  auto leaf_key = LoadOrMakeKey(request.dir, "leaf.key");
  if (!leaf_key.ok()) return leaf_key.error();
  CertSpec leaf{{{"CN", request.instance_id},
                 {"OU", "wmk-instance:" + request.instance_id},
                 {"OU", "wmk-tenant:" + request.tenancy_id}},
                false,
                "",
                365};
  auto leaf_cert =
      Issue(leaf, leaf_key.value().get(), pki.intermediate_cert.get(), pki.intermediate_key.get());
  if (!leaf_cert.ok()) return leaf_cert.error();
  pki.leaf_key = std::move(leaf_key).value();
  pki.leaf_cert = std::move(leaf_cert).value();
  return base::Status();
}

// The HTTPS certificate under the TLS CA, naming every host name and address it serves.
base::Status IssueServer(const PkiRequest& request, Pki& pki) {
  std::string san;
  // Builds the subjectAltName list, e.g. names {a, b} and no ips give "DNS:a,DNS:b". With neither
  // names nor ips, san stays empty and Issue adds no SAN extension.
  for (const auto& n : request.server_names) san += (san.empty() ? "" : ",") + ("DNS:" + n);
  for (const auto& ip : request.server_ips) san += (san.empty() ? "" : ",") + ("IP:" + ip);
  auto server_key = LoadOrMakeKey(request.dir, "server.key");
  if (!server_key.ok()) return server_key.error();
  // The CN is the first server name, or a fixed default when no names are given.
  CertSpec server{{{"O", "Kyv Simulator"},
                   {"CN", request.server_names.empty() ? "kyv-sim" : request.server_names[0]}},
                  false,
                  san,
                  365};
  auto server_cert =
      Issue(server, server_key.value().get(), pki.tls_ca_cert.get(), pki.tls_ca_key.get());
  if (!server_cert.ok()) return server_cert.error();
  pki.server_key = std::move(server_key).value();
  pki.server_cert = std::move(server_cert).value();
  return base::Status();
}

// Every certificate and key as PEM in `dir`, the keys readable by the owner only.
base::Status WritePki(const std::string& dir, const Pki& pki) {
  // Every file is rewritten on each run, including the freshly issued leaf and server
  // certificates. The boolean marks key files, which get owner-only mode. Writing stops at the
  // first failure.
  const std::vector<std::tuple<std::string, std::string, bool>> files = {
      {"root-ca.pem", CertToPem(pki.root_cert.get()), false},
      {"root-ca.key", PrivateKeyToPem(pki.root_key.get()), true},
      {"intermediate-ca.pem", CertToPem(pki.intermediate_cert.get()), false},
      {"intermediate-ca.key", PrivateKeyToPem(pki.intermediate_key.get()), true},
      {"tls-ca.pem", CertToPem(pki.tls_ca_cert.get()), false},
      {"tls-ca.key", PrivateKeyToPem(pki.tls_ca_key.get()), true},
      {"token.key", PrivateKeyToPem(pki.token_key.get()), true},
      {"leaf.pem", CertToPem(pki.leaf_cert.get()), false},
      {"leaf.key", PrivateKeyToPem(pki.leaf_key.get()), true},
      {"server.pem", CertToPem(pki.server_cert.get()), false},
      {"server.key", PrivateKeyToPem(pki.server_key.get()), true},
  };
  for (const auto& [name, text, secret] : files) {
    std::string path = dir;
    path += "/";
    path += name;
    if (auto st = WriteText(path, text, secret); !st.ok()) return st;
  }
  return base::Status();
}

}  // namespace

// create_directories makes any missing parents and succeeds when dir already exists. The CAs come
// first, then the leaf and server certificates that depend on them, then the write-back. Each step
// returns at its first error.
base::Result<Pki> Pki::Make(const PkiRequest& request) {
  Pki pki;
  const std::string& dir = request.dir;
  if (!dir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return base::Errorf("cannot create %s: %s", dir, ec.message());
  }
  if (auto st = LoadOrMakeCas(dir, pki); !st.ok()) return st.error();
  if (auto st = IssueLeaf(request, pki); !st.ok()) return st.error();
  if (auto st = IssueServer(request, pki); !st.ok()) return st.error();
  if (!dir.empty()) {
    if (auto st = WritePki(dir, pki); !st.ok()) return st.error();
  }
  return pki;
}

}  // namespace zorvex::sim
