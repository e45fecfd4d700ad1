// The simulator's insides, shared by the file of each service it plays (metadata,
// authentication, instance agent, object storage) and by simulator.cc, which starts the
// servers, routes the requests and keeps the log and the fault table.
#pragma once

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

#include "sim/simulator.h"

namespace zorvex::sim {

inline constexpr std::string_view kApiVersion = "/20180530";
inline constexpr size_t kChunk = 256 * 1024;
inline constexpr size_t kKeptRecords = 10000;
inline constexpr size_t kKeptTokens = 100000;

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
std::string LoggableKeyId(const std::string& key_id);
// The service error code of an HTTP status.
std::string DefaultCode(int status);
std::string HostWithoutPort(const std::string& host);
int PortOf(const sockaddr_storage& a);
// Resets the TCP connection that carries `req`: the socket is found by its two addresses and
// disconnected with a reset, so the client sees "connection reset" instead of an answer.
void ResetConnection(const httplib::Request& req);
// The HTTP library listens with a backlog of 5 connections; a fleet that connects at the same
// moment would find the queue full and wait out SYN retransmissions. Listening again on the
// bound socket (found by its port) widens the queue up to the system's limit.
void WidenBacklog(int port);

struct ObjectStream;

// What a fault does to the body of the answer that still follows it.
struct BodyFault {
  int64_t cut_after = -1;
  int64_t stall_after = -1;
  int64_t long_by = 0;
  bool ignore_range = false;
  bool endless = false;
  uint64_t generation = 0;  // of the fault table when the fault was taken
};

class Simulator::Impl {
 public:
  explicit Impl(SimulatorOptions options) : options_(std::move(options)) {}

  // Makes the PKI, opens the request log, sets up both listeners and starts serving.
  base::Status Init();
  void Stop();
  base::Status MakePki();
  base::Status OpenRequestLog();
  // The handlers, threads and TLS settings of both listeners.
  base::Status SetUpListeners();
  // Binds both listeners and starts their threads; returns once both serve.
  base::Status Listen();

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
  // The HTTPS connections that carried a request, by how their handshake went: a full one, or
  // the resumption of a session the client kept from an earlier connection.
  std::atomic<uint64_t> full_handshakes_{0};
  std::atomic<uint64_t> resumed_handshakes_{0};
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
  // The instance a request comes from, as far as its token, update-info path or heartbeat body
  // tell before it is handled; empty when none of them does.
  std::string RequestInstance(const httplib::Request& req, const Record& rec) const;
  // Applies the fault of the request, if any; true when the request has been answered.
  bool ApplyFault(const httplib::Request& req, httplib::Response& res, Record& rec,
                  BodyFault* body_fault);
  base::Status VerifyTokenRequest(const httplib::Request& req, Record& rec);
  // True when the request is signed with a valid security token of this instance; otherwise
  // the request has been answered with 401.
  bool AcceptTokenSigned(const httplib::Request& req, httplib::Response& res, Record& rec,
                         int64_t cut_after);

  void HandleMetadata(const httplib::Request& req, httplib::Response& res);
  void HandleControl(const httplib::Request& req, httplib::Response& res);
  void HandleHttps(const httplib::Request& req, httplib::Response& res);
  // Counts the handshake of the request's connection, once per connection.
  void CountHandshake(const httplib::Request& req);
  nlohmann::json HandshakesJson() const;
  void HandleAuth(const httplib::Request& req, httplib::Response& res, Record rec,
                  int64_t cut_after);
  // Answers a verified federation request with a security token bound to `session_key`.
  void IssueToken(const httplib::Request& req, httplib::Response& res, Record rec,
                  const std::string& subject, const std::string& tenancy, EVP_PKEY* session_key,
                  int64_t cut_after);
  void HandleInstanceAgent(const httplib::Request& req, httplib::Response& res, Record rec,
                           int64_t cut_after);
  void HandleObjectStorage(const httplib::Request& req, httplib::Response& res, Record rec,
                           const BodyFault& body_fault);
  // Answers an unsigned read of a repository's index document; false when the scenario has no
  // index documents for that namespace and bucket.
  bool SendIndexDocument(const httplib::Request& req, httplib::Response& res, Record rec,
                         const std::string& ns, const std::string& bucket,
                         const std::string& object, int64_t cut_after);
  // The body of an object read: `length` bytes of the object from `first`, as the body fault
  // shapes them (endless, or cut, stalled or longer than announced).
  void StreamEndless(httplib::Response& res, Record rec, std::shared_ptr<ObjectStream> stream,
                     size_t first, size_t length, const BodyFault& body_fault);
  void StreamObject(httplib::Response& res, Record rec, std::shared_ptr<ObjectStream> stream,
                    size_t first, size_t length, const BodyFault& body_fault);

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

}  // namespace zorvex::sim
