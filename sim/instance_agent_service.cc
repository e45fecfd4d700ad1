// The instance-agent service: heartbeats and the update info of an instance.
#include "sim/simulator_impl.h"

namespace zorvex::sim {

nlohmann::json Simulator::Impl::UpdateInfo() const {
  const Scenario& s = options_.scenario;
  nlohmann::json out = nlohmann::json::object();
  std::optional<PackageSpec> latest;
  {
    std::lock_guard lock(catalogue_mu_);
    latest = latest_package_;
  }
  if (latest) {
    const PackageSpec& p = *latest;
    nlohmann::json pkg = nlohmann::json::object();
    if (!p.id.empty()) pkg["id"] = p.id;
    if (!p.name.empty()) pkg["name"] = p.name;
    if (!p.version.empty()) pkg["version"] = p.version;
    if (p.filesize >= 0) pkg["filesize"] = p.filesize;
    if (!p.sha512.empty()) pkg["sha512"] = p.sha512;
    out["latestPackage"] = pkg;
  }
  auto repos = nlohmann::json::array();
  for (const auto& r : s.repos) {
    nlohmann::json j = nlohmann::json::object();
    if (!r.id.empty()) j["id"] = r.id;
    if (!r.url.empty()) j["url"] = r.url;
    if (!r.region.empty()) j["region"] = r.region;
    repos.push_back(j);
  }
  out["repos"] = repos;
  return out;
}

// Only two operations exist: POST to the heartbeat path and GET below the update-info prefix. Any
// other method and path pair gets 404 before the signature is looked at, so an unsigned request to
// a wrong path still gets 404 and not a signature refusal.
void Simulator::Impl::HandleInstanceAgent(const httplib::Request& req, httplib::Response& res,
                                          Record rec, int64_t cut_after) {
  const std::string heartbeat = std::string(kApiVersion) + "/instanceagent/heartbeat";
  const std::string update_info = std::string(kApiVersion) + "/instanceagent/updateinfo/";
  bool is_heartbeat = req.method == "POST" && req.path == heartbeat;
  bool is_update = req.method == "GET" && base::HasPrefix(req.path, update_info);
  if (!is_heartbeat && !is_update) {
    SendError(req, res, rec, 404, "NotFound", "no such operation", cut_after);
    return;
  }
  // The token signature is checked only after routing; when the check fails, this handler stops
  // here.
  if (!AcceptTokenSigned(req, res, rec, cut_after)) return;
  if (is_heartbeat) {
    // Parsing with exceptions off turns bad JSON into a discarded value, which is not an object.
    // Bad JSON and valid non-object JSON such as an array both get 400.
    auto body = nlohmann::json::parse(req.body, nullptr, false);
    if (!body.is_object()) {
      SendError(req, res, rec, 400, "InvalidParameter", "the body is not a JSON object", cut_after);
      return;
    }
    // The instance is learned only when instanceId is a string; any other type is kept in the
    // entry but ignored here.
    if (auto id = body.find("instanceId"); id != body.end() && id->is_string()) {
      LearnInstance(rec, id->get<std::string>());
    }
    nlohmann::json entry = {
        {"receivedAt", base::FormatTime(options_.clock->Now(), base::kRFC3339, true)},
        {"body", body}};
    {
      std::lock_guard lock(mu_);
      heartbeats_.push_back(entry);
    }
    // Each heartbeat appends one JSON line; a failed open or write is not checked, so the answer
    // is still 200.
    if (!options_.state_dir.empty()) {
      std::ofstream out(options_.state_dir + "/heartbeats.jsonl", std::ios::app);
      out << entry.dump() << "\n";
    }
    SendBody(req, res, rec, 200, "", "application/json", cut_after);
    return;
  }
  // The id is the rest of the path after the prefix, e.g. ".../updateinfo/abc" gives "abc".
  std::string id = req.path.substr(update_info.size());
  // With serve_any_instance, any non-empty id without '/' is accepted ("abc/def" and "" are not);
  // otherwise only the scenario's own instance id is.
  bool known = options_.scenario.serve_any_instance
                   ? !id.empty() && id.find('/') == std::string::npos
                   : id == options_.scenario.instance.id;
  if (known) LearnInstance(rec, id);
  if (!known) {
    SendError(req, res, rec, 404, "NotAuthorizedOrNotFound",
              "Authorization failed or requested resource not found.", cut_after);
    return;
  }
  // Both parameters must be present, but their values are never checked.
  if (!req.has_param("availabilityDomain") || !req.has_param("compartmentId")) {
    SendError(req, res, rec, 400, "MissingParameter",
              "availabilityDomain and compartmentId are required", cut_after);
    return;
  }
  std::string body = UpdateInfo().dump();
  // The ETag is the first 32 hex characters (16 bytes) of the body's SHA-256, quoted, so an
  // unchanged catalogue and repository list give the same ETag.
  res.set_header("etag", "\"" + Hex(Sha256(body)).substr(0, 32) + "\"");
  SendBody(req, res, rec, 200, std::move(body), "application/json", cut_after);
}

}  // namespace zorvex::sim
