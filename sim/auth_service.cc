// The authentication service: checks a token request signed with the instance certificate and
// issues the security token later calls are signed with; and the check of those later calls,
// which the instance-agent and object-storage services share.
#include "sim/simulator_impl.h"

namespace zorvex::sim {

// Checks a call signed with a security token. The key id must start with kTokenMarker, and the
// rest of it is the token itself. That token must pass tokens_ at Now(), not be revoked, and
// belong to the scenario's instance. Last, the signature is checked with the session key the token
// was bound to.
base::Status Simulator::Impl::VerifyTokenRequest(const httplib::Request& req, Record& rec) {
  std::string authorization = req.get_header_value("Authorization");
  if (authorization.empty()) return base::Error("no authorization header");
  auto sig = ParseSignatureHeader(authorization);
  if (!sig.ok()) return sig.error();
  // The key id is recorded before any check can fail, so a refused call still shows which key it
  // claimed.
  rec.key_id = sig.value().key_id;
  if (!base::HasPrefix(sig.value().key_id, kTokenMarker)) {
    return base::Error("key id is not a security token");
  }
  // Set before the token is checked, so the record of a refused call names the instance too.
  rec.instance = InstanceOfKeyId(rec.key_id);
  auto claims = tokens_->Check(sig.value().key_id.substr(kTokenMarker.size()), Now());
  if (!claims.ok()) return claims.error();
  // A token the checker accepts can still be refused when Revoked reports it, given its issue time
  // and key id.
  if (Revoked(claims.value().issued_at, rec.key_id)) return base::Error("token revoked");
  if (claims.value().subject != options_.scenario.instance.id) {
    return base::Error("token belongs to another instance");
  }
  // Every call signs these three headers. POST, PUT and PATCH must also sign their body headers,
  // so a GET needs three headers and a PUT six.
  std::vector<std::string> required = {"date", "(request-target)", "host"};
  if (req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
    required.insert(required.end(), {"content-length", "content-type", "x-content-sha256"});
  }
  // The header lookup captures req by reference, so the view is only good while req lives; here it
  // is used only within this call.
  SignedRequest view{
      req.method, req.target, req.get_header_value("Host"),
      [&req](std::string_view name) { return req.get_header_value(std::string(name).c_str()); },
      req.body};
  // The session key is the one IssueToken bound to the token when it was handed out, so only the
  // holder of its private half can sign.
  return VerifySignedRequest(view, sig.value(), claims.value().session_key.get(), required, Now());
}

// Returns false after a 401 has already been sent, and the caller must then stop handling the
// call. The client sees only the fixed message, while the real reason stays in rec.reason.
bool Simulator::Impl::AcceptTokenSigned(const httplib::Request& req, httplib::Response& res,
                                        Record& rec, int64_t cut_after) {
  if (auto st = VerifyTokenRequest(req, rec); !st.ok()) {
    rec.verified = false;
    rec.reason = st.error().message();
    SendError(req, res, rec, 401, "NotAuthenticated",
              "The required information to complete authentication was not provided or was "
              "incorrect.",
              cut_after);
    return false;
  }
  rec.verified = true;
  return true;
}

namespace {

// A federation request's body: the leaf certificate and the session key, both base64 DER, and
// the intermediates of the chain.
bool IsFederationBody(const nlohmann::json& body) {
  // Both fields must be strings, because VerifiedLeaf and SessionKeyOf call get<std::string> on
  // them without checking. A body that failed to parse is not an object, so it is refused here.
  return body.is_object() && body.contains("certificate") && body.contains("publicKey") &&
         body["certificate"].is_string() && body["publicKey"].is_string();
}

// The leaf of the request, verified up through the sent intermediates to the simulator's
// instance root; the error is the reason of the refusal.
base::Result<X509Ptr> VerifiedLeaf(const nlohmann::json& body, X509* root) {
  auto leaf_der = Base64Decode(body["certificate"].get<std::string>());
  if (!leaf_der.ok()) return base::Error("certificate is not base64");
  auto leaf = CertFromDer(leaf_der.value());
  if (!leaf.ok()) return base::Error("certificate does not parse");
  // Only the simulator's root is trusted. The sent intermediates are passed as untrusted
  // certificates, from which the chain may be built.
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), X509_STORE_free);
  X509_STORE_add_cert(store.get(), root);
  std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)> untrusted(
      sk_X509_new_null(), [](STACK_OF(X509) * s) { sk_X509_pop_free(s, X509_free); });
  // A missing or non-array intermediateCertificates is ignored. A single bad item in the array
  // refuses the whole request.
  if (body.contains("intermediateCertificates") && body["intermediateCertificates"].is_array()) {
    for (const auto& item : body["intermediateCertificates"]) {
      if (!item.is_string()) return base::Error("intermediate certificate is not a text");
      auto der = Base64Decode(item.get<std::string>());
      if (!der.ok()) return base::Error("intermediate certificate is not base64");
      auto cert = CertFromDer(der.value());
      if (!cert.ok()) return base::Error("intermediate certificate does not parse");
      // The stack takes ownership of the released certificate, and its deleter frees every pushed
      // certificate with X509_free.
      sk_X509_push(untrusted.get(), cert.value().release());
    }
  }
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(),
                                                                      X509_STORE_CTX_free);
  X509_STORE_CTX_init(ctx.get(), store.get(), leaf.value().get(), untrusted.get());
  // X509_verify_cert returns 1 only for a chain that ends at the root. On failure, the context's
  // error code becomes the text of the refusal.
  if (X509_verify_cert(ctx.get()) != 1) {
    return base::Error(std::string("certificate chain: ") +
                       X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get())));
  }
  return leaf;
}

// Copies the entry's raw bytes with their stated length, so embedded NULs are kept and no
// character set conversion is done.
std::string EntryText(X509_NAME_ENTRY* entry) {
  ASN1_STRING* data = X509_NAME_ENTRY_get_data(entry);
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(data)),
                     static_cast<size_t>(ASN1_STRING_length(data)));
}

// The tenancy named in the leaf's subject as "wmk-tenant:<id>"; empty when none is.
std::string TenancyOf(X509* leaf) {
  constexpr std::string_view kTenant = "wmk-tenant:";
  X509_NAME* subject = X509_get_subject_name(leaf);
  // Scans the subject's entries in order, whatever their attribute type, and the first with the
  // prefix wins. For example, "wmk-tenant:t1" gives "t1".
  for (int i = 0; i < X509_NAME_entry_count(subject); ++i) {
    std::string value = EntryText(X509_NAME_get_entry(subject, i));
    if (base::HasPrefix(value, kTenant)) return value.substr(kTenant.size());
  }
  return "";
}

std::string CommonNameOf(X509* leaf) {
  X509_NAME* subject = X509_get_subject_name(leaf);
  // Only the first common-name entry counts, and the result is empty when the subject has none.
  int idx = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  return idx >= 0 ? EntryText(X509_NAME_get_entry(subject, idx)) : "";
}

// The session key the token will be bound to: an RSA public key, base64 DER.
base::Result<PKeyPtr> SessionKeyOf(const nlohmann::json& body) {
  auto session_der = Base64Decode(body["publicKey"].get<std::string>());
  if (!session_der.ok()) return base::Error("publicKey is not base64");
  auto session_key = PublicKeyFromDer(session_der.value());
  // A key that parses but is not RSA is refused just like one that does not parse.
  if (!session_key.ok() || EVP_PKEY_get_base_id(session_key.value().get()) != EVP_PKEY_RSA) {
    return base::Error("publicKey is not an RSA public key");
  }
  return session_key;
}

}  // namespace

// Checks a federation request in this order: header, signature syntax, body shape, certificate
// chain, key id, request signature with the leaf's key, session key. Only then does it issue a
// token.
void Simulator::Impl::HandleAuth(const httplib::Request& req, httplib::Response& res, Record rec,
                                 int64_t cut_after) {
  if (req.method != "POST" || req.path != "/v1/x509") {
    SendError(req, res, rec, 404, "NotFound", "no such operation", cut_after);
    return;
  }
  // Refuses the request with the reason in the log and a plain 401 to the client.
  auto refuse = [&](const std::string& reason) {
    rec.verified = false;
    rec.reason = reason;
    SendError(req, res, rec, 401, "NotAuthenticated",
              "The required information to complete authentication was not provided or was "
              "incorrect.",
              cut_after);
  };
  std::string authorization = req.get_header_value("Authorization");
  if (authorization.empty()) return refuse("no authorization header");
  auto sig = ParseSignatureHeader(authorization);
  if (!sig.ok()) return refuse(sig.error().message());
  rec.key_id = sig.value().key_id;
  // With exceptions off, invalid JSON yields a discarded value, which IsFederationBody refuses.
  auto body = nlohmann::json::parse(req.body, nullptr, false);
  if (!IsFederationBody(body)) return refuse("body is not a federation request");
  auto leaf = VerifiedLeaf(body, pki_.root_cert.get());
  if (!leaf.ok()) return refuse(leaf.error().message());

  // The tenancy named in the leaf's subject and the leaf's fingerprint form the key id.
  const std::string tenancy = TenancyOf(leaf.value().get());
  // For example, tenancy "t1" and fingerprint "ab:cd:…" give "t1/fed-x509/ab:cd:…". A leaf without
  // a tenant entry gives a key id that starts with "/fed-x509/".
  std::string want_key_id = tenancy + "/fed-x509/" + Fingerprint(leaf.value().get());
  if (sig.value().key_id != want_key_id) return refuse("key id does not name the certificate");

  SignedRequest view{
      req.method, req.target, req.get_header_value("Host"),
      [&req](std::string_view name) { return req.get_header_value(std::string(name).c_str()); },
      req.body};
  // X509_get_pubkey returns a new reference, which PKeyPtr releases. Unlike token calls, this
  // signature must cover the body headers but not host.
  PKeyPtr leaf_key(X509_get_pubkey(leaf.value().get()));
  auto st = VerifySignedRequest(
      view, sig.value(), leaf_key.get(),
      {"date", "(request-target)", "content-length", "content-type", "x-content-sha256"}, Now());
  if (!st.ok()) return refuse(st.error().message());

  auto session_key = SessionKeyOf(body);
  if (!session_key.ok()) return refuse(session_key.error().message());
  // The leaf's common name becomes the token's subject, which VerifyTokenRequest later compares
  // with the scenario's instance id.
  IssueToken(req, res, std::move(rec), CommonNameOf(leaf.value().get()), tenancy,
             session_key.value().get(), cut_after);
}

void Simulator::Impl::IssueToken(const httplib::Request& req, httplib::Response& res, Record rec,
                                 const std::string& subject, const std::string& tenancy,
                                 EVP_PKEY* session_key, int64_t cut_after) {
  const int64_t issued_at = Now();
  // The lifetime is read atomically once, so a concurrent change applies only to tokens issued
  // afterwards.
  auto token = tokens_->Issue(subject, tenancy, session_key, issued_at, token_lifetime_.load());
  if (!token.ok()) {
    SendError(req, res, rec, 500, "InternalServerError", token.error().message(), cut_after);
    return;
  }
  rec.verified = true;
  // The issued value is recorded in the same marker-prefixed form that later calls present as
  // their key id.
  rec.issued = LoggableKeyId(std::string(kTokenMarker) + token.value());
  {
    std::lock_guard lock(catalogue_mu_);
    // Under catalogue_mu_, a token whose issue time equals revoked_at_ is noted in
    // issued_in_revocation_second_.
    if (issued_at == revoked_at_) issued_in_revocation_second_.insert(rec.issued);
  }
  SendBody(req, res, rec, 200, nlohmann::json{{"token", token.value()}}.dump(), "application/json",
           cut_after);
}

}  // namespace zorvex::sim
