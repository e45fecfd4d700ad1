#include "sim/simulator.h"

#include <dirent.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <set>
#include <thread>
#include <unordered_map>

#include "base/file.h"
#include "base/format.h"
#include "base/strings.h"
#include "base/timefmt.h"

namespace zorvex::sim {
namespace {

constexpr std::string_view kApiVersion = "/20180530";
constexpr size_t kChunk = 256 * 1024;
constexpr size_t kKeptRecords = 10000;
constexpr size_t kKeptTokens = 100000;

// What one request did, written as one JSON line.
struct Record {
  std::string service;
  std::string method;
  std::string path;
  std::string host;  // the HTTPS host name the request was sent to (empty for metadata)
  std::string key_id;
  std::optional<bool> verified;
  std::string reason;
  std::string fault;
  int status = 0;
  uint64_t bytes = 0;
  std::string instance;  // the instance the request came from, where the simulator knows it
  std::string issued;    // authentication: the digest of the token issued (as in later key ids)
};

// A key id for the log: a security token is replaced by a short digest of it, so that the
// log never holds a usable token. Only the tenancy/.../fingerprint forms carry no secret; any
// other key id may be a token, also under a marker the simulator refuses, and is digested
// behind its three-character marker.
std::string LoggableKeyId(const std::string& key_id) {
  if (key_id.empty() || key_id.find('/') != std::string::npos) return key_id;
  size_t marker = key_id.size() > kTokenMarker.size() && key_id[kTokenMarker.size() - 1] == '$'
                      ? kTokenMarker.size()
                      : 0;
  return key_id.substr(0, marker) +
         "<token sha256:" + Hex(Sha256(key_id.substr(marker))).substr(0, 16) + ">";
}

std::string DefaultCode(int status) {
  switch (status) {
    case 400:
      return "InvalidParameter";
    case 401:
      return "NotAuthenticated";
    case 403:
      return "NotAuthorized";
    case 404:
      return "NotAuthorizedOrNotFound";
    case 409:
      return "Conflict";
    case 429:
      return "TooManyRequests";
    case 500:
      return "InternalServerError";
    case 502:
      return "BadGateway";
    case 503:
      return "ServiceUnavailable";
    case 504:
      return "GatewayTimeout";
    default:
      return "Error";
  }
}

std::string HostWithoutPort(const std::string& host) {
  if (!host.empty() && host[0] == '[') return host.substr(0, host.find(']') + 1);
  return host.substr(0, host.find(':'));
}

int PortOf(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET) return int(ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port));
  if (a.ss_family == AF_INET6) {
    return int(ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port));
  }
  return -1;
}

// Resets the TCP connection that carries `req`: the socket is found by its two addresses and
// disconnected with a reset, so the client sees "connection reset" instead of an answer.
void ResetConnection(const httplib::Request& req) {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return;
  while (dirent* e = ::readdir(dir)) {
    int fd = std::atoi(e->d_name);
    if (fd <= 2) continue;
    sockaddr_storage local{}, peer{};
    socklen_t ll = sizeof local, pl = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0) continue;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0) continue;
    if (PortOf(peer) != req.remote_port || PortOf(local) != req.local_port) continue;
    linger lg{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    sockaddr unspec{};
    unspec.sa_family = AF_UNSPEC;
    (void)::connect(fd, &unspec, sizeof unspec);
    break;
  }
  ::closedir(dir);
}

// The HTTP library listens with a backlog of 5 connections; a fleet that connects at the same
// moment would find the queue full and wait out SYN retransmissions. Listening again on the
// bound socket (found by its port) widens the queue up to the system's limit.
void WidenBacklog(int port) {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return;
  while (dirent* e = ::readdir(dir)) {
    int fd = std::atoi(e->d_name);
    if (fd <= 2) continue;
    int listening = 0;
    socklen_t len = sizeof listening;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || !listening) continue;
    sockaddr_storage local{};
    socklen_t ll = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0) continue;
    if (PortOf(local) == port) (void)::listen(fd, SOMAXCONN);
  }
  ::closedir(dir);
}

// How long a listener waits for a client that has stopped sending or reading in the middle of
// a TLS handshake, a request or an answer. The HTTP library's own limit is 5 s, and a TLS
// handshake needs the client to answer the server's hello within it: on a machine whose
// processors are shared by hundreds of updaters each one waits seconds for its turn, so the
// listener gave up on handshakes the clients were still making (their next write met a reset:
// "getpeername() failed with errno 107"), and each failure cost the fleet a new attempt, a new
// session key and more handshakes. The listener waits as long as the updater does for its
// connection and handshake, so a slow exchange ends on the client's limit, not the
// simulator's; Stop() waits as long for such a client's thread. (The wait for the next request
// on an idle connection stays at 5 s: the library polls for it every 10 ms, which costs a
// thread's wake-ups for every idle connection.)
constexpr time_t kSlowClientSeconds = 30;

void WaitForSlowClients(httplib::Server& server) {
  server.set_read_timeout(kSlowClientSeconds);
  server.set_write_timeout(kSlowClientSeconds);
}

}  // namespace

// What a fault does to the body of the answer that still follows it.
struct BodyFault {
  int64_t cut_after = -1;
  int64_t stall_after = -1;
  int64_t long_by = 0;
  bool ignore_range = false;
  uint64_t generation = 0;  // of the fault table when the fault was taken
};

class Simulator::Impl {
 public:
  explicit Impl(SimulatorOptions options) : options_(std::move(options)) {}

  base::Status Init();
  void Stop();

  SimulatorOptions options_;
  Pki pki_;
  std::unique_ptr<TokenAuthority> tokens_;
  FaultTable faults_;
  base::StopSignal stop_;
  httplib::Server metadata_;
  std::unique_ptr<httplib::SSLServer> https_;
  std::thread metadata_thread_;
  std::thread https_thread_;
  int metadata_port_ = 0;
  int https_port_ = 0;
  std::atomic<uint64_t> request_counter_{0};
  std::atomic<bool> stopped_{false};
  std::atomic<int64_t> token_lifetime_{0};

  mutable std::mutex catalogue_mu_;  // guards the fields below
  std::optional<PackageSpec> latest_package_;
  // The last revocation: tokens issued before it are refused. Tokens carry their time of issue
  // in whole seconds, so those issued in the second of the revocation but after it are named.
  int64_t revoked_at_ = 0;
  std::set<std::string> issued_in_revocation_second_;

  mutable std::mutex mu_;  // guards the fields below
  std::vector<nlohmann::json> heartbeats_;
  std::deque<nlohmann::json> records_;
  // The instance each token was used by (keyed by the token's digest), learnt from the
  // instance id of heartbeat bodies and update-info paths: all instances of a fleet share one
  // certificate, so the token's own claims do not tell them apart.
  std::unordered_map<std::string, std::string> token_instances_;
  FILE* log_ = nullptr;
  bool own_log_ = false;

  int64_t Now() const {
    return std::chrono::duration_cast<std::chrono::seconds>(
               options_.clock->Now().time_since_epoch())
        .count();
  }
  std::string ServiceOfHost(const std::string& host) const;
  std::string RequestId() {
    return base::Sprintf(
        "kyvsim-%d-%s", static_cast<int64_t>(++request_counter_),
        Hex(Sha256(std::to_string(Now()) + std::to_string(request_counter_))).substr(0, 12));
  }
  void Log(const Record& rec);
  bool Revoked(int64_t issued_at, const std::string& key_id) const {
    std::lock_guard lock(catalogue_mu_);
    if (issued_at != revoked_at_) return issued_at < revoked_at_;
    return issued_in_revocation_second_.count(LoggableKeyId(key_id)) == 0;
  }
  // Ties the token of the request's key id to `instance` (and the record to it).
  void LearnInstance(Record& rec, const std::string& instance);
  std::string InstanceOfKeyId(const std::string& key_id) const;
  void SendBody(const httplib::Request& req, httplib::Response& res, Record rec, int status,
                std::string body, const std::string& content_type, int64_t cut_after);
  void SendError(const httplib::Request& req, httplib::Response& res, Record rec, int status,
                 const std::string& code, const std::string& message, int64_t cut_after = -1);
  // Applies the fault of the request, if any; true when the request has been answered.
  bool ApplyFault(const httplib::Request& req, httplib::Response& res, Record& rec,
                  BodyFault* body_fault);
  base::Status VerifyTokenRequest(const httplib::Request& req, Record& rec);
  // Verifies a token-signed request and marks the record; a refused one is answered 401 and
  // false is returned.
  bool VerifyOrRefuse(const httplib::Request& req, httplib::Response& res, Record& rec,
                      int64_t cut_after);

  void HandleMetadata(const httplib::Request& req, httplib::Response& res);
  void HandleControl(const httplib::Request& req, httplib::Response& res);
  void HandleHttps(const httplib::Request& req, httplib::Response& res);
  void HandleAuth(const httplib::Request& req, httplib::Response& res, Record rec,
                  int64_t cut_after);
  void HandleInstanceAgent(const httplib::Request& req, httplib::Response& res, Record rec,
                           int64_t cut_after);
  void HandleObjectStorage(const httplib::Request& req, httplib::Response& res, Record rec,
                           const BodyFault& body_fault);

  nlohmann::json InstanceDocument() const;
  nlohmann::json IdentityDocument() const;
  nlohmann::json RegionInfo() const;
  nlohmann::json UpdateInfo() const;
  // Fails the handshake of a host whose service has a refuse_tls fault.
  static int OnServerName(SSL* ssl, int* alert, void* arg);
  std::vector<nlohmann::json> HeartbeatsCopy() const {
    std::lock_guard lock(mu_);
    return heartbeats_;
  }
};

std::string Simulator::Impl::ServiceOfHost(const std::string& host) const {
  const Scenario& s = options_.scenario;
  std::string h = base::ToLower(HostWithoutPort(host));
  if (h == s.AuthHost()) return std::string(kAuth);
  if (h == s.InstanceAgentHost() || h == s.FallbackHost()) return std::string(kInstanceAgent);
  if (h == s.ObjectStorageHost()) return std::string(kObjectStorage);
  return "";
}

void Simulator::Impl::LearnInstance(Record& rec, const std::string& instance) {
  rec.instance = instance;
  if (rec.key_id.empty()) return;
  std::lock_guard lock(mu_);
  // Bounded: a fleet renews its tokens for as long as it runs.
  if (token_instances_.size() >= kKeptTokens) token_instances_.clear();
  token_instances_[LoggableKeyId(rec.key_id)] = instance;
}

std::string Simulator::Impl::InstanceOfKeyId(const std::string& key_id) const {
  std::lock_guard lock(mu_);
  auto it = token_instances_.find(LoggableKeyId(key_id));
  return it == token_instances_.end() ? "" : it->second;
}

void Simulator::Impl::Log(const Record& rec) {
  nlohmann::json j = {
      {"time", base::FormatTime(options_.clock->Now(), "2006-01-02T15:04:05.000Z07:00", true)},
      {"service", rec.service},
      {"method", rec.method},
      {"path", rec.path},
      {"keyId", LoggableKeyId(rec.key_id)},
      {"verified", rec.verified ? nlohmann::json(*rec.verified) : nlohmann::json(nullptr)},
      {"status", rec.status},
      {"bytes", rec.bytes},
  };
  if (!rec.host.empty()) j["host"] = rec.host;
  if (!rec.reason.empty()) j["reason"] = rec.reason;
  if (!rec.fault.empty()) j["fault"] = rec.fault;
  if (!rec.instance.empty()) j["instance"] = rec.instance;
  if (!rec.issued.empty()) j["issued"] = rec.issued;
  std::string line = j.dump() + "\n";
  std::lock_guard lock(mu_);
  records_.push_back(std::move(j));
  if (records_.size() > kKeptRecords) records_.pop_front();
  if (log_ != nullptr) {
    std::fwrite(line.data(), 1, line.size(), log_);
    std::fflush(log_);
  }
}

void Simulator::Impl::SendBody(const httplib::Request& req, httplib::Response& res, Record rec,
                               int status, std::string body, const std::string& content_type,
                               int64_t cut_after) {
  res.status = status;
  res.set_header("wmk-request-id", RequestId());
  rec.status = status;
  if (cut_after < 0 || static_cast<size_t>(cut_after) >= body.size()) {
    rec.bytes = body.size();
    res.set_content(body, content_type.c_str());
    Log(rec);
    return;
  }
  auto shared = std::make_shared<std::string>(std::move(body));
  size_t total = shared->size();
  auto sent = std::make_shared<uint64_t>(0);
  res.set_content_provider(
      total, content_type,
      [shared, sent, cut_after](size_t offset, size_t, httplib::DataSink& sink) {
        size_t end = static_cast<size_t>(cut_after);
        if (offset >= end) return false;
        if (!sink.write(shared->data() + offset, end - offset)) return false;
        *sent += end - offset;
        return false;
      },
      [this, rec, sent](bool) mutable {
        rec.bytes = *sent;
        Log(rec);
      });
}

void Simulator::Impl::SendError(const httplib::Request& req, httplib::Response& res, Record rec,
                                int status, const std::string& code, const std::string& message,
                                int64_t cut_after) {
  nlohmann::json body = {{"code", code.empty() ? DefaultCode(status) : code},
                         {"message", message.empty() ? DefaultCode(status) : message}};
  SendBody(req, res, std::move(rec), status, body.dump(), "application/json", cut_after);
}

bool Simulator::Impl::ApplyFault(const httplib::Request& req, httplib::Response& res, Record& rec,
                                 BodyFault* body_fault) {
  uint64_t generation = faults_.generation();
  auto fault = faults_.Take(rec.service, rec.host, req.method, req.path);
  if (!fault) return false;
  if (fault->delay_ms > 0) {
    rec.fault = base::Sprintf("delay %dms", fault->delay_ms);
    if (stop_.WaitFor(std::chrono::milliseconds(fault->delay_ms))) {
      rec.reason = "simulator stopping";
      ResetConnection(req);
      Log(rec);
      return true;
    }
  }
  if (fault->hang) {
    rec.fault = "hang";
    while (!stop_.WaitFor(std::chrono::milliseconds(50)) && faults_.generation() == generation) {
    }
    ResetConnection(req);
    Log(rec);
    return true;
  }
  if (fault->reset) {
    rec.fault = "reset";
    ResetConnection(req);
    Log(rec);
    return true;
  }
  body_fault->cut_after = fault->cut_after;
  body_fault->stall_after = fault->stall_after;
  body_fault->long_by = fault->long_by;
  body_fault->ignore_range = fault->ignore_range;
  body_fault->generation = generation;
  if (fault->cut_after >= 0) rec.fault = base::Sprintf("cut after %d bytes", fault->cut_after);
  if (fault->stall_after >= 0) {
    rec.fault = base::Sprintf("stall after %d bytes", fault->stall_after);
  }
  if (fault->long_by > 0) rec.fault = base::Sprintf("long by %d bytes", fault->long_by);
  if (fault->ignore_range) rec.fault = "range ignored";
  if (fault->status != 0) {
    rec.fault = base::Sprintf("status %d", fault->status);
    if (!fault->body.empty()) {
      // An answer that is not a service error: an HTML page of a proxy or a load balancer.
      SendBody(req, res, rec, fault->status, fault->body,
               fault->content_type.empty() ? "text/html" : fault->content_type, fault->cut_after);
      return true;
    }
    SendError(req, res, rec, fault->status, fault->code, fault->message, fault->cut_after);
    return true;
  }
  return false;
}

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

bool Simulator::Impl::VerifyOrRefuse(const httplib::Request& req, httplib::Response& res,
                                     Record& rec, int64_t cut_after) {
  auto st = VerifyTokenRequest(req, rec);
  rec.verified = st.ok();
  if (st.ok()) return true;
  rec.reason = st.error().message();
  SendError(req, res, rec, 401, "NotAuthenticated",
            "The required information to complete authentication was not provided or was "
            "incorrect.",
            cut_after);
  return false;
}

nlohmann::json Simulator::Impl::RegionInfo() const {
  const Scenario& s = options_.scenario;
  return {{"realmKey", s.realm},
          {"realmDomainComponent", s.realm_domain},
          {"regionKey", s.region_key},
          {"regionIdentifier", s.region}};
}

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
  std::string root = CertToPem(pki_.root_cert.get());
  return {{"cert.pem", CertToPem(pki_.leaf_cert.get())},
          {"intermediate.pem", CertToPem(pki_.intermediate_cert.get())},
          {"key.pem", PrivateKeyToPem(pki_.leaf_key.get())},
          {"customer-ca-bundle.pem", tls_ca},
          {"identity-ca-bundle.pem", tls_ca + root},
          {"internal-ca-bundle.pem", tls_ca},
          {"transitional-ca-bundle.pem", tls_ca}};
}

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

void Simulator::Impl::HandleMetadata(const httplib::Request& req, httplib::Response& res) {
  if (base::HasPrefix(req.path, "/kyv-sim/")) {
    HandleControl(req, res);
    return;
  }
  Record rec{std::string(kMetadata), req.method, req.path};
  BodyFault body_fault;
  if (ApplyFault(req, res, rec, &body_fault)) return;
  const int64_t cut_after = body_fault.cut_after;
  std::string doc;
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
    doc = req.path.substr(std::string_view("/wmk/v2/").size());
  } else if (base::HasPrefix(req.path, "/wmk/v1/")) {
    doc = req.path.substr(std::string_view("/wmk/v1/").size());
  } else {
    SendError(req, res, rec, 404, "NotFound", "no such path", cut_after);
    return;
  }
  if (req.method != "GET") {
    SendError(req, res, rec, 405, "MethodNotAllowed", "only GET", cut_after);
    return;
  }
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
    SendError(req, res, rec, 404, "NotFound", "no such document", cut_after);
  }
}

void Simulator::Impl::HandleControl(const httplib::Request& req, httplib::Response& res) {
  Record rec{"control", req.method, req.path};
  // A change whose body cannot be used is refused with the reason.
  auto refuse = [&](const base::Error& error) {
    SendError(req, res, rec, 400, "InvalidParameter", error.message());
  };
  if (req.path == "/kyv-sim/faults") {
    if (req.method == "PUT" || req.method == "POST") {
      auto faults = ParseFaults(req.body);
      if (!faults.ok()) return refuse(faults.error());
      faults_.Replace(std::move(faults).value());
    } else if (req.method == "DELETE") {
      faults_.Replace({});
    }
    SendBody(req, res, rec, 200, FaultsToJson(faults_.List()).dump(2) + "\n", "application/json",
             -1);
  } else if (req.path == "/kyv-sim/heartbeats") {
    nlohmann::json list = nlohmann::json::array();
    for (auto& h : HeartbeatsCopy()) list.push_back(h);
    SendBody(req, res, rec, 200, list.dump(2) + "\n", "application/json", -1);
  } else if (req.path == "/kyv-sim/requests") {
    nlohmann::json list = nlohmann::json::array();
    {
      std::lock_guard lock(mu_);
      for (auto& r : records_) list.push_back(r);
    }
    SendBody(req, res, rec, 200, list.dump(2) + "\n", "application/json", -1);
  } else if (req.path == "/kyv-sim/ca.pem") {
    SendBody(req, res, rec, 200, CertToPem(pki_.tls_ca_cert.get()), "text/plain", -1);
  } else if (req.path == "/kyv-sim/catalogue") {
    if (req.method == "PUT" || req.method == "POST") {
      auto package = ParseLatestPackage(req.body);
      if (!package.ok()) return refuse(package.error());
      // An "auto" digest is read from the object now, as at start.
      Scenario resolved = options_.scenario;
      resolved.latest_package = std::move(package).value();
      if (auto st = ResolveAutoDigest(resolved); !st.ok()) return refuse(st.error());
      std::lock_guard lock(catalogue_mu_);
      latest_package_ = std::move(resolved.latest_package);
    }
    SendBody(req, res, rec, 200, UpdateInfo().dump(2) + "\n", "application/json", -1);
  } else if (req.path == "/kyv-sim/tokens") {
    if (req.method == "PUT" || req.method == "POST") {
      auto change = ParseTokenChange(req.body);
      if (!change.ok()) return refuse(change.error());
      if (change.value().lifetime_seconds > 0) {
        token_lifetime_ = change.value().lifetime_seconds;
      }
      if (change.value().revoke) {
        std::lock_guard lock(catalogue_mu_);
        revoked_at_ = Now();
        issued_in_revocation_second_.clear();
      }
    }
    nlohmann::json state = {{"lifetime_seconds", token_lifetime_.load()}};
    {
      std::lock_guard lock(catalogue_mu_);
      state["revoked_at"] = revoked_at_;
    }
    SendBody(req, res, rec, 200, state.dump(2) + "\n", "application/json", -1);
  } else {
    SendError(req, res, rec, 404, "NotFound",
              "control paths: /kyv-sim/faults, /kyv-sim/catalogue, /kyv-sim/tokens, "
              "/kyv-sim/heartbeats, /kyv-sim/requests, "
              "/kyv-sim/ca.pem");
  }
}

void Simulator::Impl::HandleHttps(const httplib::Request& req, httplib::Response& res) {
  std::string service = ServiceOfHost(req.get_header_value("Host"));
  Record rec{service, req.method, req.path,
             base::ToLower(HostWithoutPort(req.get_header_value("Host")))};
  if (service.empty()) {
    rec.service = "unknown-host";
    SendError(req, res, rec, 404, "NotFound", "no service at host " + req.get_header_value("Host"));
    return;
  }
  // A request answered by a fault still names the key it was signed with in the log, so that
  // the fleet's report can tie it to its instance.
  if (auto sig = ParseSignatureHeader(req.get_header_value("Authorization")); sig.ok()) {
    rec.key_id = sig.value().key_id;
  }
  BodyFault body_fault;
  if (ApplyFault(req, res, rec, &body_fault)) return;
  if (service == kAuth) {
    HandleAuth(req, res, std::move(rec), body_fault.cut_after);
  } else if (service == kInstanceAgent) {
    HandleInstanceAgent(req, res, std::move(rec), body_fault.cut_after);
  } else {
    HandleObjectStorage(req, res, std::move(rec), body_fault);
  }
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
  if (!VerifyOrRefuse(req, res, rec, cut_after)) return;
  if (is_heartbeat) {
    auto body = nlohmann::json::parse(req.body, nullptr, false);
    if (!body.is_object()) {
      SendError(req, res, rec, 400, "InvalidParameter", "the body is not a JSON object", cut_after);
      return;
    }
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
    if (!options_.state_dir.empty()) {
      std::ofstream out(options_.state_dir + "/heartbeats.jsonl", std::ios::app);
      out << entry.dump() << "\n";
    }
    SendBody(req, res, rec, 200, "", "application/json", cut_after);
    return;
  }
  std::string id = req.path.substr(update_info.size());
  bool known = options_.scenario.serve_any_instance
                   ? !id.empty() && id.find('/') == std::string::npos
                   : id == options_.scenario.instance.id;
  if (known) LearnInstance(rec, id);
  if (!known) {
    SendError(req, res, rec, 404, "NotAuthorizedOrNotFound",
              "Authorization failed or requested resource not found.", cut_after);
    return;
  }
  if (!req.has_param("availabilityDomain") || !req.has_param("compartmentId")) {
    SendError(req, res, rec, 400, "MissingParameter",
              "availabilityDomain and compartmentId are required", cut_after);
    return;
  }
  std::string body = UpdateInfo().dump();
  res.set_header("etag", "\"" + Hex(Sha256(body)).substr(0, 32) + "\"");
  SendBody(req, res, rec, 200, std::move(body), "application/json", cut_after);
}

void Simulator::Impl::HandleObjectStorage(const httplib::Request& req, httplib::Response& res,
                                          Record rec, const BodyFault& body_fault) {
  const int64_t cut_after = body_fault.cut_after;
  static const std::regex kObjectPath(R"(^/n/([^/]+)/b/([^/]+)/o/(.+)$)");
  std::smatch m;
  if (req.method != "GET" || !std::regex_match(req.path, m, kObjectPath)) {
    SendError(req, res, rec, 404, "NotFound", "no such operation", cut_after);
    return;
  }
  std::string ns = m[1], bucket = m[2], object = m[3];
  std::vector<std::string> segments = base::Split(object, "/");
  segments.push_back(ns);
  segments.push_back(bucket);
  for (const auto& segment : segments) {
    if (segment.empty() || segment == "." || segment == "..") {
      SendError(req, res, rec, 400, "InvalidParameter", "invalid object name", cut_after);
      return;
    }
  }
  const Scenario& s = options_.scenario;
  bool has_auth = !req.get_header_value("Authorization").empty();
  bool index_doc = object == "config" || object == "index";
  if (!has_auth && index_doc) {
    // The repository index documents are read with a plain, unsigned GET.
    for (const auto& idx : s.indexes) {
      if (idx.namespace_name == ns && idx.bucket == bucket) {
        SendBody(req, res, rec, 200, (object == "config" ? idx.config : idx.index).dump(),
                 "application/json", cut_after);
        return;
      }
    }
  } else {
    if (!VerifyOrRefuse(req, res, rec, cut_after)) return;
  }
  std::string path =
      s.objects_dir.empty() ? "" : s.objects_dir + "/" + ns + "/" + bucket + "/" + object;
  base::UniqueFd fd(path.empty() ? -1 : ::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    SendError(req, res, rec, 404, "ObjectNotFound",
              "The object '" + object + "' was not found in the bucket '" + bucket + "'",
              cut_after);
    return;
  }
  auto size = static_cast<size_t>(st.st_size);
  // Changes with every rewrite of the object, also within one second.
  const std::string etag =
      base::Sprintf("\"%d.%d-%d\"", static_cast<int64_t>(st.st_mtim.tv_sec),
                    static_cast<int64_t>(st.st_mtim.tv_nsec), static_cast<int64_t>(st.st_size));
  // A conditional read of an object that changed since (its ETag differs) is refused.
  if (req.has_header("If-Match") && req.get_header_value("If-Match") != etag &&
      req.get_header_value("If-Match") != "*") {
    res.set_header("etag", etag);
    SendError(req, res, rec, 412, "PreconditionFailed",
              "The If-Match header does not match the object's ETag", cut_after);
    return;
  }
  // A ranged read ("bytes=K-" or "bytes=K-E") gets that part with 206 and Content-Range. The
  // simulator answers ranges itself (httplib would otherwise cut the body on its own).
  size_t first = 0;
  size_t last = size == 0 ? 0 : size - 1;
  bool ranged = false;
  if (req.has_header("Range") && !body_fault.ignore_range) {
    static const std::regex kRange(R"(^bytes=(\d{1,18})-(\d{0,18})$)");
    std::smatch r;
    std::string range = req.get_header_value("Range");
    if (!std::regex_match(range, r, kRange) || std::stoull(r[1]) >= size ||
        (r[2].length() > 0 && std::stoull(r[2]) < std::stoull(r[1]))) {
      res.set_header("content-range", base::Sprintf("bytes */%d", static_cast<int64_t>(size)));
      SendError(req, res, rec, 416, "InvalidRange", "The requested range is not satisfiable",
                cut_after);
      return;
    }
    first = std::stoull(r[1]);
    if (r[2].length() > 0) last = std::min<size_t>(last, std::stoull(r[2]));
    ranged = true;
  }
  const_cast<httplib::Request&>(req).ranges.clear();
  const size_t offset0 = first;
  size_t part = ranged ? last - first + 1 : size;
  // A body longer than its Content-Length: the whole object follows a shorter announced length.
  size_t long_by = std::min(part, static_cast<size_t>(std::max<int64_t>(body_fault.long_by, 0)));
  size_t announced = part - long_by;
  res.status = ranged ? 206 : 200;
  rec.status = res.status;
  res.set_header("wmk-request-id", RequestId());
  res.set_header("etag", etag);
  if (ranged) {
    res.set_header("content-range",
                   base::Sprintf("bytes %d-%d/%d", static_cast<int64_t>(first),
                                 static_cast<int64_t>(last), static_cast<int64_t>(size)));
  }
  res.set_header("last-modified", FormatHttpDate(st.st_mtime));
  // The object is streamed from the file in chunks; it is never held whole in memory.
  struct Stream {
    base::UniqueFd fd;
    std::vector<char> buffer = std::vector<char>(kChunk);
    uint64_t sent = 0;
  };
  auto stream = std::make_shared<Stream>();
  stream->fd = std::move(fd);
  // Sends the object's bytes [offset, end) in chunks; false when the connection fails.
  auto send_range = [stream](size_t offset, size_t end, httplib::DataSink& sink) {
    while (offset < end) {
      size_t n = std::min(end - offset, kChunk);
      ssize_t got = ::pread(stream->fd.get(), stream->buffer.data(), n, static_cast<off_t>(offset));
      if (got <= 0) return false;
      if (!sink.write(stream->buffer.data(), static_cast<size_t>(got))) return false;
      stream->sent += static_cast<uint64_t>(got);
      offset += static_cast<size_t>(got);
    }
    return true;
  };
  res.set_content_provider(
      announced, "application/octet-stream",
      [this, send_range, part, announced, offset0, body_fault](size_t offset, size_t length,
                                                               httplib::DataSink& sink) {
        if (stop_.IsRaised()) return false;
        size_t n = std::min(length, kChunk);
        if (body_fault.cut_after >= 0) {
          if (offset >= static_cast<size_t>(body_fault.cut_after)) return false;
          n = std::min(n, static_cast<size_t>(body_fault.cut_after) - offset);
        }
        if (body_fault.stall_after >= 0) {
          if (offset >= static_cast<size_t>(body_fault.stall_after)) {
            // Nothing more until the faults change or the simulator stops; then the connection
            // closes with the body short.
            while (!stop_.WaitFor(std::chrono::milliseconds(50)) &&
                   faults_.generation() == body_fault.generation) {
            }
            return false;
          }
          n = std::min(n, static_cast<size_t>(body_fault.stall_after) - offset);
        }
        // The last announced piece carries the rest of the object with it.
        size_t end = offset + n >= announced ? part : offset + n;
        return send_range(offset0 + offset, offset0 + end, sink);
      },
      [this, rec, stream](bool) mutable {
        rec.bytes = stream->sent;
        Log(rec);
      });
}

base::Status Simulator::Impl::Init() {
  if (auto st = ResolveAutoDigest(options_.scenario); !st.ok()) return st;
  const Scenario& s = options_.scenario;
  latest_package_ = s.latest_package;
  token_lifetime_ = s.token_lifetime_seconds;
  if (!options_.state_dir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(options_.state_dir, ec);
    if (ec) return base::Errorf("cannot create %s: %s", options_.state_dir, ec.message());
  }
  PkiRequest request;
  request.tenancy_id = s.instance.tenancy_id;
  request.instance_id = s.instance.id;
  request.server_names = s.HostNames();
  request.server_ips = {"127.0.0.1"};
  if (!options_.https_address.empty() && options_.https_address != "127.0.0.1" &&
      options_.https_address != "0.0.0.0") {
    request.server_ips.push_back(options_.https_address);
  }
  request.dir = !options_.pki_dir.empty()     ? options_.pki_dir
                : !options_.state_dir.empty() ? options_.state_dir + "/pki"
                                              : "";
  auto pki = Pki::Make(request);
  if (!pki.ok()) return pki.error();
  pki_ = std::move(pki).value();
  tokens_ = std::make_unique<TokenAuthority>(pki_.token_key.get());
  faults_.Replace(s.faults);

  std::string log_path = options_.request_log;
  if (log_path.empty() && !options_.state_dir.empty()) {
    log_path = options_.state_dir + "/requests.jsonl";
  }
  if (log_path == "-") {
    log_ = stdout;
  } else if (!log_path.empty()) {
    log_ = std::fopen(log_path.c_str(), "a");
    if (log_ == nullptr) return base::Errorf("cannot open %s", log_path);
    own_log_ = true;
  }
  if (!options_.state_dir.empty()) {
    std::ofstream(options_.state_dir + "/ca.pem") << CertToPem(pki_.tls_ca_cert.get());
  }

  // A thread per connection being served: a fleet keeps hundreds of connections open at once
  // (idle keep-alive ones, and every hung request during a "hang" outage).
  size_t threads = static_cast<size_t>(std::max(options_.threads, 1));
  auto pool = [threads] { return new httplib::ThreadPool(threads); };
  metadata_.new_task_queue = pool;
  WaitForSlowClients(metadata_);
  httplib::Server::Handler metadata_handler =
      [this](const httplib::Request& q, httplib::Response& r) { HandleMetadata(q, r); };
  metadata_.Get(".*", metadata_handler);
  metadata_.Put(".*", metadata_handler);
  metadata_.Post(".*", metadata_handler);
  metadata_.Delete(".*", metadata_handler);

  https_ = std::make_unique<httplib::SSLServer>([this](SSL_CTX& ctx) {
    SSL_CTX_set_min_proto_version(&ctx, TLS1_2_VERSION);
    if (SSL_CTX_use_certificate(&ctx, pki_.server_cert.get()) != 1 ||
        SSL_CTX_use_PrivateKey(&ctx, pki_.server_key.get()) != 1) {
      return false;
    }
    SSL_CTX_set_tlsext_servername_arg(&ctx, this);
    SSL_CTX_set_tlsext_servername_callback(&ctx, &Impl::OnServerName);
    return true;
  });
  if (!https_->is_valid()) return base::Error("cannot set up TLS for the HTTPS listener");
  https_->new_task_queue = pool;
  WaitForSlowClients(*https_);
  httplib::Server::Handler https_handler = [this](const httplib::Request& q, httplib::Response& r) {
    HandleHttps(q, r);
  };
  https_->Get(".*", https_handler);
  https_->Post(".*", https_handler);
  https_->Put(".*", https_handler);
  https_->Delete(".*", https_handler);

  auto bind = [](httplib::Server& server, const std::string& address, int port,
                 int* bound) -> base::Status {
    if (port == 0) {
      *bound = server.bind_to_any_port(address);
    } else {
      *bound = server.bind_to_port(address, port) ? port : -1;
    }
    if (*bound <= 0) return base::Errorf("cannot listen on %s:%d", address, port);
    return base::Status();
  };
  if (auto st = bind(metadata_, options_.metadata_address, options_.metadata_port, &metadata_port_);
      !st.ok()) {
    return st;
  }
  if (auto st = bind(*https_, options_.https_address, options_.https_port, &https_port_);
      !st.ok()) {
    return st;
  }
  WidenBacklog(metadata_port_);
  WidenBacklog(https_port_);
  metadata_thread_ = std::thread([this] { metadata_.listen_after_bind(); });
  https_thread_ = std::thread([this] { https_->listen_after_bind(); });
  while (!metadata_.is_running() || !https_->is_running()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return base::Status();
}

int Simulator::Impl::OnServerName(SSL* ssl, int* alert, void* arg) {
  auto* self = static_cast<Impl*>(arg);
  const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  std::string service = self->ServiceOfHost(name != nullptr ? name : "");
  if (self->faults_.TakeRefuseTls(service)) {
    Record rec{service, "TLS", name != nullptr ? name : ""};
    rec.fault = "refuse TLS";
    self->Log(rec);
    *alert = SSL_AD_HANDSHAKE_FAILURE;
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  }
  return SSL_TLSEXT_ERR_OK;
}

void Simulator::Impl::Stop() {
  if (stopped_.exchange(true)) return;
  stop_.Raise();
  metadata_.stop();
  if (https_) https_->stop();
  if (metadata_thread_.joinable()) metadata_thread_.join();
  if (https_thread_.joinable()) https_thread_.join();
  std::lock_guard lock(mu_);
  if (own_log_ && log_ != nullptr) std::fclose(log_);
  log_ = nullptr;
}

Simulator::Simulator(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Simulator::~Simulator() { Stop(); }

base::Result<std::unique_ptr<Simulator>> Simulator::Start(SimulatorOptions options) {
  auto impl = std::make_unique<Impl>(std::move(options));
  if (auto st = impl->Init(); !st.ok()) {
    impl->Stop();
    return st.error();
  }
  return std::unique_ptr<Simulator>(new Simulator(std::move(impl)));
}

void Simulator::Stop() { impl_->Stop(); }
int Simulator::metadata_port() const { return impl_->metadata_port_; }
int Simulator::https_port() const { return impl_->https_port_; }
const Scenario& Simulator::scenario() const { return impl_->options_.scenario; }
const Pki& Simulator::pki() const { return impl_->pki_; }
const TokenAuthority& Simulator::tokens() const { return *impl_->tokens_; }
std::string Simulator::TlsCaPem() const { return CertToPem(impl_->pki_.tls_ca_cert.get()); }
FaultTable& Simulator::faults() { return impl_->faults_; }
std::vector<nlohmann::json> Simulator::Heartbeats() const { return impl_->HeartbeatsCopy(); }
std::vector<nlohmann::json> Simulator::Requests() const {
  std::lock_guard lock(impl_->mu_);
  return {impl_->records_.begin(), impl_->records_.end()};
}

}  // namespace zorvex::sim
