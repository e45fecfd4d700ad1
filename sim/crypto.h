// The simulator's own cryptography, written directly on OpenSSL: base64 forms, digests,
// RSA PKCS #1 v1.5 signatures over SHA-256, and PEM/DER conversions of keys and certificates.
// The simulator verifies what clients send with these primitives only, so a fault in a
// client's signer shows up as a refusal here instead of passing on both sides.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/owned.h"
#include "base/result.h"

namespace zorvex::sim {

using PKeyPtr = base::Owned<EVP_PKEY, EVP_PKEY_free>;
using X509Ptr = base::Owned<X509, X509_free>;

// Standard base64 with "=" fill, and its inverse (nullopt-like error on bad input).
std::string Base64Encode(std::string_view data);
base::Result<std::string> Base64Decode(std::string_view text);
// URL-safe base64 without fill, and its inverse (fill optional).
std::string Base64UrlEncode(std::string_view data);
base::Result<std::string> Base64UrlDecode(std::string_view text);

// Raw digests.
std::string Sha256(std::string_view data);
// Lower-case hexadecimal of raw bytes, optionally separated (":" for fingerprints).
std::string Hex(std::string_view raw, std::string_view separator = "");
// The SHA-1 fingerprint of a certificate's DER encoding: 20 lower-case hex pairs joined by ':'.
std::string Fingerprint(X509* cert);

// A fresh RSA key of `bits` bits.
base::Result<PKeyPtr> GenerateRsaKey(int bits = 2048);
// RSA PKCS #1 v1.5 with SHA-256 over `data`.
base::Result<std::string> SignSha256(EVP_PKEY* key, std::string_view data);
bool VerifySha256(EVP_PKEY* key, std::string_view data, std::string_view signature);

// PEM and DER conversions.
std::string CertToPem(X509* cert);
std::string CertToDer(X509* cert);
base::Result<X509Ptr> CertFromPem(std::string_view pem);
base::Result<X509Ptr> CertFromDer(std::string_view der);
std::string PrivateKeyToPem(EVP_PKEY* key);  // PKCS #8, unencrypted
base::Result<PKeyPtr> PrivateKeyFromPem(std::string_view pem);
std::string PublicKeyToDer(EVP_PKEY* key);  // SubjectPublicKeyInfo
std::string PublicKeyToPem(EVP_PKEY* key);
base::Result<PKeyPtr> PublicKeyFromDer(std::string_view der);

// The last OpenSSL error as text (and the queue cleared).
std::string OpenSslError();

}  // namespace zorvex::sim
