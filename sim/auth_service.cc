// The authentication service: checks a token request signed with the instance certificate and
// issues the security token later calls are signed with; and the check of those later calls,
// which the instance-agent and object-storage services share.
#include "sim/simulator_impl.h"

namespace zorvex::sim {

base::Status Simulator::Impl::VerifyTokenRequest(const httplib::Request& req, Record& rec) {
  std::string authorization = req.get_header_value("Authorization");
  if (authorization.empty()) return base::Error("no authorization header");
  auto sig = ParseSignatureHeader(authorization);
  if (!sig.ok()) return sig.error();
  rec.key_id = sig.value().key_id;
  if (!base::HasPrefix(sig.value().key_id, kTokenMarker)) {
    return base::Error("key id is not a security token");
  }
  rec.instance = InstanceOfKeyId(rec.key_id);
  auto claims = tokens_->Check(sig.value().key_id.substr(kTokenMarker.size()), Now());
  if (!claims.ok()) return claims.error();
  if (Revoked(claims.value().issued_at, rec.key_id)) return base::Error("token revoked");
  if (claims.value().subject != options_.scenario.instance.id) {
    return base::Error("token belongs to another instance");
  }
  std::vector<std::string> required = {"date", "(request-target)", "host"};
  if (req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
    required.insert(required.end(), {"content-length", "content-type", "x-content-sha256"});
  }
  SignedRequest view{
      req.method, req.target, req.get_header_value("Host"),
      [&req](std::string_view name) { return req.get_header_value(std::string(name).c_str()); },
      req.body};
  return VerifySignedRequest(view, sig.value(), claims.value().session_key.get(), required, Now());
}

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
  auto body = nlohmann::json::parse(req.body, nullptr, false);
  if (!body.is_object() || !body.contains("certificate") || !body.contains("publicKey") ||
      !body["certificate"].is_string() || !body["publicKey"].is_string()) {
    return refuse("body is not a federation request");
  }
  auto leaf_der = Base64Decode(body["certificate"].get<std::string>());
  if (!leaf_der.ok()) return refuse("certificate is not base64");
  auto leaf = CertFromDer(leaf_der.value());
  if (!leaf.ok()) return refuse("certificate does not parse");

  // The chain: the leaf up through the sent intermediates to the simulator's instance root.
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), X509_STORE_free);
  X509_STORE_add_cert(store.get(), pki_.root_cert.get());
  std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)> untrusted(
      sk_X509_new_null(), [](STACK_OF(X509) * s) { sk_X509_pop_free(s, X509_free); });
  if (body.contains("intermediateCertificates") && body["intermediateCertificates"].is_array()) {
    for (const auto& item : body["intermediateCertificates"]) {
      if (!item.is_string()) return refuse("intermediate certificate is not a text");
      auto der = Base64Decode(item.get<std::string>());
      if (!der.ok()) return refuse("intermediate certificate is not base64");
      auto cert = CertFromDer(der.value());
      if (!cert.ok()) return refuse("intermediate certificate does not parse");
      sk_X509_push(untrusted.get(), cert.value().release());
    }
  }
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(),
                                                                      X509_STORE_CTX_free);
  X509_STORE_CTX_init(ctx.get(), store.get(), leaf.value().get(), untrusted.get());
  if (X509_verify_cert(ctx.get()) != 1) {
    return refuse(std::string("certificate chain: ") +
                  X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get())));
  }

  // The tenancy named in the leaf's subject and the leaf's fingerprint form the key id.
  std::string tenancy;
  X509_NAME* subject = X509_get_subject_name(leaf.value().get());
  for (int i = 0; i < X509_NAME_entry_count(subject); ++i) {
    ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, i));
    std::string value(reinterpret_cast<const char*>(ASN1_STRING_get0_data(data)),
                      static_cast<size_t>(ASN1_STRING_length(data)));
    if (base::HasPrefix(value, "wmk-tenant:")) {
      tenancy = value.substr(std::string_view("wmk-tenant:").size());
      break;
    }
  }
  std::string want_key_id = tenancy + "/fed-x509/" + Fingerprint(leaf.value().get());
  if (sig.value().key_id != want_key_id) return refuse("key id does not name the certificate");

  SignedRequest view{
      req.method, req.target, req.get_header_value("Host"),
      [&req](std::string_view name) { return req.get_header_value(std::string(name).c_str()); },
      req.body};
  PKeyPtr leaf_key(X509_get_pubkey(leaf.value().get()));
  auto st = VerifySignedRequest(
      view, sig.value(), leaf_key.get(),
      {"date", "(request-target)", "content-length", "content-type", "x-content-sha256"}, Now());
  if (!st.ok()) return refuse(st.error().message());

  auto session_der = Base64Decode(body["publicKey"].get<std::string>());
  if (!session_der.ok()) return refuse("publicKey is not base64");
  auto session_key = PublicKeyFromDer(session_der.value());
  if (!session_key.ok() || EVP_PKEY_get_base_id(session_key.value().get()) != EVP_PKEY_RSA) {
    return refuse("publicKey is not an RSA public key");
  }
  std::string subject_cn;
  {
    int idx = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
    if (idx >= 0) {
      ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, idx));
      subject_cn.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(data)),
                        static_cast<size_t>(ASN1_STRING_length(data)));
    }
  }
  const int64_t issued_at = Now();
  auto token = tokens_->Issue(subject_cn, tenancy, session_key.value().get(), issued_at,
                              token_lifetime_.load());
  if (!token.ok()) {
    SendError(req, res, rec, 500, "InternalServerError", token.error().message(), cut_after);
    return;
  }
  rec.verified = true;
  rec.issued = LoggableKeyId(std::string(kTokenMarker) + token.value());
  {
    std::lock_guard lock(catalogue_mu_);
    if (issued_at == revoked_at_) issued_in_revocation_second_.insert(rec.issued);
  }
  SendBody(req, res, rec, 200, nlohmann::json{{"token", token.value()}}.dump(), "application/json",
           cut_after);
}

}  // namespace zorvex::sim
