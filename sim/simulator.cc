/*
 * Runs the simulated cloud services: a plain HTTP metadata listener and one HTTPS listener whose
 * requests are routed to a service by their Host header. Start builds the Impl and calls Init,
 * which resolves the scenario, makes the PKI, loads the fault table, opens the request log, sets
 * up both servers and waits until both serve. Each HTTPS request is counted by handshake, tagged
 * with its service and key id, and offered to the fault table before the service handler sees it.
 * Every answer, fault or TLS refusal ends in Log, which appends under mu_ to the in-memory records
 * and the log file. Stop wakes hung requests, stops and joins both servers and closes the log; it
 * is idempotent.
 */
#include "sim/simulator_impl.h"

namespace zorvex::sim {

std::string LoggableKeyId(const std::string& key_id) {
  // Ids containing '/' are the fingerprint forms and pass unchanged; an empty id has nothing to
  // digest.
  if (key_id.empty() || key_id.find('/') != std::string::npos) return key_id;
  // The marker is kept only when the id is longer than it and its last position holds '$'; any
  // other id is digested whole, with an empty prefix.
  size_t marker = key_id.size() > kTokenMarker.size() && key_id[kTokenMarker.size() - 1] == '$'
                      ? kTokenMarker.size()
                      : 0;
  // The digest is the first 16 hex characters of SHA-256 over the rest of the id, so one token
  // always maps to the same short form and can key token_instances_.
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
      // 404 does not tell a missing resource from a refused one.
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
      // Any status not listed, including 2xx, gets the generic code.
      return "Error";
  }
}

std::string HostWithoutPort(const std::string& host) {
  // A bracketed IPv6 literal keeps its brackets: "[::1]:443" gives "[::1]".
  if (!host.empty() && host[0] == '[') return host.substr(0, host.find(']') + 1);
  // "host:443" gives "host"; with no colon, find yields npos and the whole string is returned.
  return host.substr(0, host.find(':'));
}

int PortOf(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET) return int(ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port));
  if (a.ss_family == AF_INET6) {
    return int(ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port));
  }
  // Other families give -1, which matches no request port.
  return -1;
}

void ResetConnection(const httplib::Request& req) {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return;
  // Every open descriptor of the process is tried; "." and ".." parse to 0 and are skipped with
  // stdin, stdout and stderr.
  while (dirent* e = ::readdir(dir)) {
    int fd = std::atoi(e->d_name);
    if (fd <= 2) continue;
    sockaddr_storage local{}, peer{};
    socklen_t ll = sizeof local, pl = sizeof peer;
    // Descriptors that are not connected sockets, including the one opendir holds, fail here or at
    // getpeername and are skipped.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0) continue;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0) continue;
    // Only ports are compared, not addresses: the client's port must equal the request's remote
    // port and our side's port its local port.
    if (PortOf(peer) != req.remote_port || PortOf(local) != req.local_port) continue;
    // A zero linger makes the disconnect below abort the connection rather than close it in order.
    linger lg{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    // Connecting to AF_UNSPEC dissolves the TCP association without closing the descriptor, which
    // stays with the library's thread.
    sockaddr unspec{};
    unspec.sa_family = AF_UNSPEC;
    (void)::connect(fd, &unspec, sizeof unspec);
    // Only the first matching socket is reset; with no match nothing happens.
    break;
  }
  ::closedir(dir);
}

void WidenBacklog(int port) {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return;
  while (dirent* e = ::readdir(dir)) {
    int fd = std::atoi(e->d_name);
    if (fd <= 2) continue;
    int listening = 0;
    socklen_t len = sizeof listening;
    // Only listening sockets qualify; SO_ACCEPTCONN reports nonzero for them.
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || !listening) continue;
    sockaddr_storage local{};
    socklen_t ll = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0) continue;
    // A second listen() on a bound listening socket only changes its queue length. There is no
    // break: every listener on that port, whatever its address, is widened.
    if (PortOf(local) == port) (void)::listen(fd, SOMAXCONN);
  }
  ::closedir(dir);
}

namespace {

// Makes a listener wait `limit` for a client that has stopped sending or reading in the middle
// of a TLS handshake, a request or an answer. The HTTP library's own limit is 5 s, and a TLS
// handshake needs the client to answer the server's hello within it: on a machine whose
// processors are shared by hundreds of updaters each one waits seconds for its turn, so the
// listener gave up on handshakes the clients were still making (their next write met a reset:
// "getpeername() failed with errno 107"), and each failure cost the fleet a new attempt, a new
// session key and more handshakes. (The wait for the next request on an idle connection stays at
// 5 s: the library polls for it every 10 ms, which costs a thread's wake-ups for every idle
// connection.)
void WaitForSlowClients(httplib::Server& server, std::chrono::milliseconds limit) {
  server.set_read_timeout(limit);
  server.set_write_timeout(limit);
}

}  // namespace

// Maps a Host header or SNI name to a service; the empty result means no service, which
// HandleHttps answers with 404.
std::string Simulator::Impl::ServiceOfHost(const std::string& host) const {
  const Scenario& s = options_.scenario;
  // Comparison is case-insensitive and ignores any port, so "Auth.Example:443" matches an auth
  // host "auth.example".
  std::string h = base::ToLower(HostWithoutPort(host));
  if (h == s.AuthHost()) return std::string(kAuth);
  // The fallback host is served by the same instance-agent code.
  if (h == s.InstanceAgentHost() || h == s.FallbackHost()) return std::string(kInstanceAgent);
  if (h == s.ObjectStorageHost()) return std::string(kObjectStorage);
  return "";
}

void Simulator::Impl::LearnInstance(Record& rec, const std::string& instance) {
  // The record gets the instance even when there is no key id to remember it by.
  rec.instance = instance;
  if (rec.key_id.empty()) return;
  std::lock_guard lock(mu_);
  // Bounded: a fleet renews its tokens for as long as it runs.
  if (token_instances_.size() >= kKeptTokens) token_instances_.clear();
  // Keyed by the digested id, so the map holds no usable token.
  token_instances_[LoggableKeyId(rec.key_id)] = instance;
}

std::string Simulator::Impl::InstanceOfKeyId(const std::string& key_id) const {
  std::lock_guard lock(mu_);
  auto it = token_instances_.find(LoggableKeyId(key_id));
  // Empty when the token was never tied to an instance or was dropped at the bound.
  return it == token_instances_.end() ? "" : it->second;
}

void Simulator::Impl::Log(const Record& rec) {
  // The JSON is built before mu_ is taken so formatting does not hold the lock.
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
  // Optional fields appear only when set, keeping lines short.
  if (!rec.host.empty()) j["host"] = rec.host;
  if (!rec.reason.empty()) j["reason"] = rec.reason;
  if (!rec.fault.empty()) j["fault"] = rec.fault;
  if (!rec.instance.empty()) j["instance"] = rec.instance;
  if (!rec.issued.empty()) j["issued"] = rec.issued;
  std::string line = j.dump() + "\n";
  // The same lock orders records_ and the file, so lines from concurrent handlers never interleave
  // and both appear in one order.
  std::lock_guard lock(mu_);
  records_.push_back(std::move(j));
  // Only the last kKeptRecords (10000) records are kept in memory; the oldest is dropped first.
  if (records_.size() > kKeptRecords) records_.pop_front();
  // log_ is null when no log was configured or after Stop; the record is still kept in memory.
  if (log_ != nullptr) {
    std::fwrite(line.data(), 1, line.size(), log_);
    // Flushed per line so the log can be followed while the simulator runs.
    std::fflush(log_);
  }
}

void Simulator::Impl::SendBody(const httplib::Request& req, httplib::Response& res, Record rec,
                               int status, std::string body, const std::string& content_type,
                               int64_t cut_after) {
  res.status = status;
  res.set_header("wmk-request-id", RequestId());
  rec.status = status;
  // A negative cut or one at or past the end sends the whole body: body size 1000 with cut_after
  // 1000 is not cut.
  if (cut_after < 0 || static_cast<size_t>(cut_after) >= body.size()) {
    rec.bytes = body.size();
    res.set_content(body, content_type.c_str());
    Log(rec);
    return;
  }
  // The body is moved into shared storage because the provider outlives this call.
  auto shared = std::make_shared<std::string>(std::move(body));
  size_t total = shared->size();
  auto sent = std::make_shared<uint64_t>(0);
  // The announced length is the full size while fewer bytes are written, so the client sees the
  // connection end early: size 1000, cut_after 300 announces 1000 and writes bytes 0 to 299.
  res.set_content_provider(
      total, content_type,
      [shared, sent, cut_after](size_t offset, size_t, httplib::DataSink& sink) {
        size_t end = static_cast<size_t>(cut_after);
        // With cut_after 0 nothing is written at all.
        if (offset >= end) return false;
        if (!sink.write(shared->data() + offset, end - offset)) return false;
        *sent += end - offset;
        // Returning false on every path stops the provider after its one write.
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
  // Empty code or message fall back to the status's default: 404 with both empty gives
  // {"code":"NotAuthorizedOrNotFound","message":"NotAuthorizedOrNotFound"}.
  nlohmann::json body = {{"code", code.empty() ? DefaultCode(status) : code},
                         {"message", message.empty() ? DefaultCode(status) : message}};
  SendBody(req, res, std::move(rec), status, body.dump(), "application/json", cut_after);
}

std::string Simulator::Impl::RequestInstance(const httplib::Request& req, const Record& rec) const {
  if (!rec.key_id.empty()) {
    // A token already tied to an instance wins over the path or body.
    if (std::string known = InstanceOfKeyId(rec.key_id); !known.empty()) return known;
  }
  if (rec.service != kInstanceAgent) return "";
  const std::string update_info = std::string(kApiVersion) + "/instanceagent/updateinfo/";
  // "/20180530/instanceagent/updateinfo/abc" names instance "abc".
  if (base::HasPrefix(req.path, update_info)) return req.path.substr(update_info.size());
  // A heartbeat signed with a token not seen before names its instance in its body. An
  // updater's heartbeat is a few KiB at most (its messages are cut at 1 KiB): a larger body
  // names no instance rather than costing a parse.
  constexpr size_t kMaxHeartbeatBody = 64 * 1024;
  if (req.body.size() > kMaxHeartbeatBody) return "";
  // Parsing without exceptions yields a discarded value on bad JSON, which is not an object and so
  // names no instance.
  auto body = nlohmann::json::parse(req.body, nullptr, false);
  if (body.is_object() && body.contains("instanceId") && body["instanceId"].is_string()) {
    return body["instanceId"].get<std::string>();
  }
  return "";
}

bool Simulator::Impl::ApplyFault(const httplib::Request& req, httplib::Response& res, Record& rec,
                                 BodyFault* body_fault) {
  // Read before the fault is taken so that a hang taken now ends when the table changes later.
  uint64_t generation = faults_.generation();
  std::string instance = RequestInstance(req, rec);
  auto fault = faults_.Take(rec.service, rec.host, req.method, req.path, instance);
  if (!fault) return false;
  // The token of a failed call is tied to its instance as that of an answered one would be.
  if (rec.instance.empty() && !instance.empty()) LearnInstance(rec, instance);
  // A delay does not answer by itself: after it, the other parts of the same fault still apply, or
  // the handler answers normally.
  if (fault->delay_ms > 0) {
    rec.fault = base::Sprintf("delay %dms", fault->delay_ms);
    // WaitFor returns true when the simulator is stopping; the request is then reset rather than
    // answered.
    if (stop_.WaitFor(std::chrono::milliseconds(fault->delay_ms))) {
      rec.reason = "simulator stopping";
      ResetConnection(req);
      Log(rec);
      return true;
    }
  }
  if (fault->hang) {
    rec.fault = "hang";
    // Polls every 50 ms until Stop or until the fault table's generation moves on from the one
    // read above.
    while (!stop_.WaitFor(std::chrono::milliseconds(50)) && faults_.generation() == generation) {
    }
    // The handler returns without a response; the reset connection is what the client gets.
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
  // Body faults are passed on for the service handler to apply while it answers.
  body_fault->cut_after = fault->cut_after;
  body_fault->stall_after = fault->stall_after;
  body_fault->long_by = fault->long_by;
  body_fault->ignore_range = fault->ignore_range;
  body_fault->endless = fault->endless;
  body_fault->generation = generation;
  // When several body faults are set, the later assignments win in the log: endless over range
  // ignored over long by over stall over cut.
  if (fault->cut_after >= 0) rec.fault = base::Sprintf("cut after %d bytes", fault->cut_after);
  if (fault->stall_after >= 0) {
    rec.fault = base::Sprintf("stall after %d bytes", fault->stall_after);
  }
  if (fault->long_by > 0) rec.fault = base::Sprintf("long by %d bytes", fault->long_by);
  if (fault->ignore_range) rec.fault = "range ignored";
  if (fault->endless) rec.fault = "endless body";
  // A status replaces the service's answer and overrides the logged body fault; cut_after still
  // applies to it.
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
  // False lets the caller's handler answer, shaped by body_fault.
  return false;
}

void Simulator::Impl::HandleControl(const httplib::Request& req, httplib::Response& res) {
  // Control requests are logged under the service name "control".
  Record rec{"control", req.method, req.path};
  // A change whose body cannot be used is refused with the reason.
  auto refuse = [&](const base::Error& error) {
    SendError(req, res, rec, 400, "InvalidParameter", error.message());
  };
  if (req.path == "/kyv-sim/faults") {
    // PUT and POST replace the table, DELETE empties it, and any other method just reads it; every
    // branch answers with the table as it now stands.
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
  } else if (req.path == "/kyv-sim/tls") {
    SendBody(req, res, rec, 200, HandshakesJson().dump(2) + "\n", "application/json", -1);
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
      // A lifetime of zero or less leaves the current one in place.
      if (change.value().lifetime_seconds > 0) {
        token_lifetime_ = change.value().lifetime_seconds;
      }
      // Revocation stamps the current second and clears the names issued in it, so every token
      // issued earlier, or within that second and not later named in the set, counts as revoked:
      // revoked at 1000, a token issued at 999 or 1000 is refused and one at 1001 accepted.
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
    // Unknown control paths get 404 with the list of known paths.
    SendError(req, res, rec, 404, "NotFound",
              "control paths: /kyv-sim/faults, /kyv-sim/catalogue, /kyv-sim/tokens, "
              "/kyv-sim/heartbeats, /kyv-sim/requests, /kyv-sim/tls, "
              "/kyv-sim/ca.pem");
  }
}

void Simulator::Impl::CountHandshake(const httplib::Request& req) {
  // Plain HTTP requests carry no SSL object and are not counted.
  if (req.ssl == nullptr) return;
  // The connection is marked on its first request; later requests on it are not handshakes.
  static const int counted_index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  // Only the mark's non-null address matters, not its value.
  static char counted = 1;
  if (counted_index < 0 || SSL_get_ex_data(req.ssl, counted_index) != nullptr) return;
  // The HTTP library hands the connection out as const; the mark is this simulator's own.
  SSL_set_ex_data(const_cast<SSL*>(req.ssl), counted_index, &counted);
  (SSL_session_reused(req.ssl) == 1 ? resumed_handshakes_ : full_handshakes_)++;
}

nlohmann::json Simulator::Impl::HandshakesJson() const {
  return {{"full", full_handshakes_.load()}, {"resumed", resumed_handshakes_.load()}};
}

void Simulator::Impl::HandleHttps(const httplib::Request& req, httplib::Response& res) {
  CountHandshake(req);
  // The service is decided before any fault lookup, so an unknown host always gets 404 and no
  // fault.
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
    // A header that does not parse leaves key_id empty and the request goes on.
    rec.key_id = sig.value().key_id;
  }
  BodyFault body_fault;
  if (ApplyFault(req, res, rec, &body_fault)) return;
  if (service == kAuth) {
    // The authentication and instance-agent handlers take only the cut; the other body faults
    // shape object reads.
    HandleAuth(req, res, std::move(rec), body_fault.cut_after);
  } else if (service == kInstanceAgent) {
    HandleInstanceAgent(req, res, std::move(rec), body_fault.cut_after);
  } else {
    HandleObjectStorage(req, res, std::move(rec), body_fault);
  }
}

base::Status Simulator::Impl::Init() {
  // The digest must be resolved before the package is copied below.
  if (auto st = ResolveAutoDigest(options_.scenario); !st.ok()) return st;
  latest_package_ = options_.scenario.latest_package;
  token_lifetime_ = options_.scenario.token_lifetime_seconds;
  if (!options_.state_dir.empty()) {
    std::error_code ec;
    // The state directory exists before the PKI and the log, which both may write into it.
    std::filesystem::create_directories(options_.state_dir, ec);
    if (ec) return base::Errorf("cannot create %s: %s", options_.state_dir, ec.message());
  }
  if (auto st = MakePki(); !st.ok()) return st;
  // The scenario's faults are loaded before the listeners start, so the first request already sees
  // them.
  faults_.Replace(options_.scenario.faults);
  if (auto st = OpenRequestLog(); !st.ok()) return st;
  if (!options_.state_dir.empty()) {
    // Written once the PKI exists; a failed write is not reported.
    std::ofstream(options_.state_dir + "/ca.pem") << CertToPem(pki_.tls_ca_cert.get());
  }
  // On any failure Start calls Stop, which copes with a server that never started.
  if (auto st = SetUpListeners(); !st.ok()) return st;
  return Listen();
}

base::Status Simulator::Impl::MakePki() {
  const Scenario& s = options_.scenario;
  PkiRequest request;
  request.tenancy_id = s.instance.tenancy_id;
  request.instance_id = s.instance.id;
  request.server_names = s.HostNames();
  request.server_ips = {"127.0.0.1"};
  if (!options_.https_address.empty() && options_.https_address != "127.0.0.1" &&
      options_.https_address != "0.0.0.0") {
    request.server_ips.push_back(options_.https_address);
  }
  // An explicit PKI directory wins over <state_dir>/pki; with neither, the directory is empty.
  request.dir = !options_.pki_dir.empty()     ? options_.pki_dir
                : !options_.state_dir.empty() ? options_.state_dir + "/pki"
                                              : "";
  auto pki = Pki::Make(request);
  if (!pki.ok()) return pki.error();
  pki_ = std::move(pki).value();
  // The authority is given the raw key owned by pki_, so pki_ must not be replaced while tokens_
  // lives.
  tokens_ = std::make_unique<TokenAuthority>(pki_.token_key.get());
  return base::Status();
}

base::Status Simulator::Impl::OpenRequestLog() {
  std::string log_path = options_.request_log;
  if (log_path.empty() && !options_.state_dir.empty()) {
    log_path = options_.state_dir + "/requests.jsonl";
  }
  // "-" writes to standard output, which is not owned and so not closed by Stop.
  if (log_path == "-") {
    log_ = stdout;
  } else if (!log_path.empty()) {
    // Appending keeps earlier runs' lines in the same file.
    log_ = std::fopen(log_path.c_str(), "a");
    if (log_ == nullptr) return base::Errorf("cannot open %s", log_path);
    own_log_ = true;
  }
  return base::Status();
}

base::Status Simulator::Impl::SetUpListeners() {
  // A thread per connection being served: a fleet keeps hundreds of connections open at once
  // (idle keep-alive ones, and every hung request during a "hang" outage).
  size_t threads = static_cast<size_t>(std::max(options_.threads, 1));
  // Each server calls the factory itself and so gets its own pool of this size.
  auto pool = [threads] { return new httplib::ThreadPool(threads); };
  metadata_.new_task_queue = pool;
  WaitForSlowClients(metadata_, options_.slow_client_limit);
  httplib::Server::Handler metadata_handler =
      [this](const httplib::Request& q, httplib::Response& r) { HandleMetadata(q, r); };
  // Any path under these four methods goes to one handler, which routes on its own.
  metadata_.Get(".*", metadata_handler);
  metadata_.Put(".*", metadata_handler);
  metadata_.Post(".*", metadata_handler);
  metadata_.Delete(".*", metadata_handler);

  https_ = std::make_unique<httplib::SSLServer>([this](SSL_CTX& ctx) {
    // TLS 1.2 is the lowest version offered.
    SSL_CTX_set_min_proto_version(&ctx, TLS1_2_VERSION);
    if (SSL_CTX_use_certificate(&ctx, pki_.server_cert.get()) != 1 ||
        SSL_CTX_use_PrivateKey(&ctx, pki_.server_key.get()) != 1) {
      // A false return leaves the server invalid, which is checked below.
      return false;
    }
    // The SNI callback receives this Impl as its argument, so it can consult the fault table.
    SSL_CTX_set_tlsext_servername_arg(&ctx, this);
    SSL_CTX_set_tlsext_servername_callback(&ctx, &Impl::OnServerName);
    return true;
  });
  if (!https_->is_valid()) return base::Error("cannot set up TLS for the HTTPS listener");
  https_->new_task_queue = pool;
  WaitForSlowClients(*https_, options_.slow_client_limit);
  httplib::Server::Handler https_handler = [this](const httplib::Request& q, httplib::Response& r) {
    HandleHttps(q, r);
  };
  https_->Get(".*", https_handler);
  https_->Post(".*", https_handler);
  https_->Put(".*", https_handler);
  https_->Delete(".*", https_handler);
  return base::Status();
}

base::Status Simulator::Impl::Listen() {
  auto bind = [](httplib::Server& server, const std::string& address, int port,
                 int* bound) -> base::Status {
    // Port 0 lets the system choose; the chosen port is stored for the accessors.
    if (port == 0) {
      *bound = server.bind_to_any_port(address);
    } else {
      *bound = server.bind_to_port(address, port) ? port : -1;
    }
    // A failed bind leaves a non-positive port.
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
  // Only after binding do the sockets listen, so only now can their backlog be widened.
  WidenBacklog(metadata_port_);
  WidenBacklog(https_port_);
  metadata_thread_ = std::thread([this] { metadata_.listen_after_bind(); });
  https_thread_ = std::thread([this] { https_->listen_after_bind(); });
  // Start returns only once both servers accept, so callers can connect at once.
  while (!metadata_.is_running() || !https_->is_running()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return base::Status();
}

int Simulator::Impl::OnServerName(SSL* ssl, int* alert, void* arg) {
  auto* self = static_cast<Impl*>(arg);
  // A client that sends no name maps to the empty service.
  const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  std::string service = self->ServiceOfHost(name != nullptr ? name : "");
  // Runs during the handshake, before any HTTP request, so only the name is known and is logged as
  // the path of a "TLS" record.
  if (self->faults_.TakeRefuseTls(service)) {
    Record rec{service, "TLS", name != nullptr ? name : ""};
    rec.fault = "refuse TLS";
    self->Log(rec);
    *alert = SSL_AD_HANDSHAKE_FAILURE;
    // A fatal alert ends the handshake with a failure the client sees.
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  }
  return SSL_TLSEXT_ERR_OK;
}

void Simulator::Impl::Stop() {
  // Only the first call stops; later calls, including the destructor's, return at once.
  if (stopped_.exchange(true)) return;
  // Raised first so delayed and hung handlers wake, reset their connections and let the server
  // threads finish.
  stop_.Raise();
  metadata_.stop();
  if (https_) https_->stop();
  if (metadata_thread_.joinable()) metadata_thread_.join();
  if (https_thread_.joinable()) https_thread_.join();
  // Closing under mu_ keeps a concurrent Log from writing to a closed file; later Log calls only
  // keep the record in memory.
  std::lock_guard lock(mu_);
  if (own_log_ && log_ != nullptr) std::fclose(log_);
  log_ = nullptr;
}

Simulator::Simulator(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Simulator::~Simulator() { Stop(); }

base::Result<std::unique_ptr<Simulator>> Simulator::Start(SimulatorOptions options) {
  auto impl = std::make_unique<Impl>(std::move(options));
  if (auto st = impl->Init(); !st.ok()) {
    // Stop joins any thread already started by a partial Init.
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
// tokens_ is set by MakePki, so it is non-null after a successful Start.
const TokenAuthority& Simulator::tokens() const { return *impl_->tokens_; }
std::string Simulator::TlsCaPem() const { return CertToPem(impl_->pki_.tls_ca_cert.get()); }
FaultTable& Simulator::faults() { return impl_->faults_; }
std::vector<nlohmann::json> Simulator::Heartbeats() const { return impl_->HeartbeatsCopy(); }
nlohmann::json Simulator::TlsHandshakes() const { return impl_->HandshakesJson(); }
std::vector<nlohmann::json> Simulator::Requests() const {
  std::lock_guard lock(impl_->mu_);
  // Copied under the lock, oldest first.
  return {impl_->records_.begin(), impl_->records_.end()};
}

}  // namespace zorvex::sim
