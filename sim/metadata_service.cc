// The instance metadata service: the instance and identity documents, the region, and the
// instance certificates the identity of every signed call rests on.
#include "sim/simulator_impl.h"

namespace zorvex::sim {

// Built only from scenario fields; the instance document embeds this same object under
// "regionInfo".
nlohmann::json Simulator::Impl::RegionInfo() const {
  const Scenario& s = options_.scenario;
  return {{"realmKey", s.realm},
          {"realmDomainComponent", s.realm_domain},
          {"regionKey", s.region_key},
          {"regionIdentifier", s.region}};
}

// The state is always "Running" and all agent plugins are enabled. "region" carries the region
// key, while "canonicalRegionName" carries the region identifier.
nlohmann::json Simulator::Impl::InstanceDocument() const {
  const Scenario& s = options_.scenario;
  const InstanceSpec& i = s.instance;
  return {{"availabilityDomain", i.availability_domain},
          {"faultDomain", i.fault_domain},
          {"compartmentId", i.compartment_id},
          {"id", i.id},
          {"image", i.image},
          {"region", s.region_key},
          {"canonicalRegionName", s.region},
          {"shape", i.shape},
          {"state", "Running"},
          {"displayName", i.display_name},
          {"hostname", i.hostname},
          {"agentConfig",
           {{"monitoringDisabled", false},
            {"managementDisabled", false},
            {"allPluginsDisabled", false},
            {"pluginsConfig", nlohmann::json::array()}}},
          {"regionInfo", RegionInfo()},
          {"freeformTags", nlohmann::json::object()}};
}

nlohmann::json Simulator::Impl::IdentityDocument() const {
  // The realm's CA bundles: every bundle trusts the simulator's TLS CA, so an updater in a
  // restricted realm learns to trust the simulator's HTTPS names from here.
  std::string tls_ca = CertToPem(pki_.tls_ca_cert.get());
  // The identity bundle is the TLS CA followed by the instance root, so it covers both HTTPS and
  // the instance certificate chain; the other three bundles hold the TLS CA alone.
  std::string root = CertToPem(pki_.root_cert.get());
  return {{"cert.pem", CertToPem(pki_.leaf_cert.get())},
          {"intermediate.pem", CertToPem(pki_.intermediate_cert.get())},
          {"key.pem", PrivateKeyToPem(pki_.leaf_key.get())},
          {"customer-ca-bundle.pem", tls_ca},
          {"identity-ca-bundle.pem", tls_ca + root},
          {"internal-ca-bundle.pem", tls_ca},
          {"transitional-ca-bundle.pem", tls_ca}};
}

// Control paths are handed off before the request record and the fault lookup, so faults never
// apply to control requests and they are not recorded here.
void Simulator::Impl::HandleMetadata(const httplib::Request& req, httplib::Response& res) {
  if (base::HasPrefix(req.path, "/kyv-sim/")) {
    HandleControl(req, res);
    return;
  }
  Record rec{std::string(kMetadata), req.method, req.path};
  BodyFault body_fault;
  // When a fault matches and answers the request itself, nothing more is done; otherwise its body
  // fault carries a cut_after that every answer below passes on.
  if (ApplyFault(req, res, rec, &body_fault)) return;
  const int64_t cut_after = body_fault.cut_after;
  std::string doc;
  // Version 2 is checked before the method, so a POST to /wmk/v2/ without the bearer header gets
  // 401 and not 405.
  if (base::HasPrefix(req.path, "/wmk/v2/")) {
    // Version 2 answers only requests that carry the fixed bearer value.
    if (req.get_header_value("Authorization") != "Bearer Zorvex") {
      rec.verified = false;
      rec.reason = "version 2 without \"Authorization: Bearer Zorvex\"";
      SendError(req, res, rec, 401, "NotAuthenticated",
                "Authorization header is required for version 2", cut_after);
      return;
    }
    rec.verified = true;
    // The document name is the path after the prefix, e.g. "/wmk/v2/instance/region" gives
    // "instance/region". Only version 2 marks the record as verified.
    doc = req.path.substr(std::string_view("/wmk/v2/").size());
  } else if (base::HasPrefix(req.path, "/wmk/v1/")) {
    doc = req.path.substr(std::string_view("/wmk/v1/").size());
  } else {
    SendError(req, res, rec, 404, "NotFound", "no such path", cut_after);
    return;
  }
  // The method check comes after the version check, so it applies to version 1 and to authorised
  // version 2 requests alike.
  if (req.method != "GET") {
    SendError(req, res, rec, 405, "MethodNotAllowed", "only GET", cut_after);
    return;
  }
  // The directory-like documents answer with and without a trailing slash. The single-value
  // documents are plain text, and the whole documents are JSON.
  if (doc == "instance/" || doc == "instance") {
    SendBody(req, res, rec, 200, InstanceDocument().dump(), "application/json", cut_after);
  } else if (doc == "instance/region") {
    SendBody(req, res, rec, 200, options_.scenario.region_key, "text/plain", cut_after);
  } else if (doc == "instance/canonicalRegionName") {
    SendBody(req, res, rec, 200, options_.scenario.region, "text/plain", cut_after);
  } else if (doc == "instance/regionInfo" || doc == "instance/regionInfo/") {
    SendBody(req, res, rec, 200, RegionInfo().dump(), "application/json", cut_after);
  } else if (doc == "instance/id") {
    SendBody(req, res, rec, 200, options_.scenario.instance.id, "text/plain", cut_after);
  } else if (doc == "identity/" || doc == "identity") {
    SendBody(req, res, rec, 200, IdentityDocument().dump(), "application/json", cut_after);
  } else if (doc == "identity/cert.pem") {
    SendBody(req, res, rec, 200, CertToPem(pki_.leaf_cert.get()), "text/plain", cut_after);
  } else if (doc == "identity/key.pem") {
    SendBody(req, res, rec, 200, PrivateKeyToPem(pki_.leaf_key.get()), "text/plain", cut_after);
  } else if (doc == "identity/intermediate.pem") {
    SendBody(req, res, rec, 200, CertToPem(pki_.intermediate_cert.get()), "text/plain", cut_after);
  } else {
    // Any other name under either version, including an empty one, gets 404.
    SendError(req, res, rec, 404, "NotFound", "no such document", cut_after);
  }
}

}  // namespace zorvex::sim
