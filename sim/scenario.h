// The scenario of a simulator run, read from YAML: who the instance is, where it lives, how
// long tokens last, what the services offer (the update catalogue, the repository index
// documents, the directory of objects) and which faults the routes answer with.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace zorvex::sim {

// The services the simulator plays.
inline constexpr std::string_view kMetadata = "metadata";
inline constexpr std::string_view kAuth = "auth";
inline constexpr std::string_view kInstanceAgent = "instance-agent";
inline constexpr std::string_view kObjectStorage = "objectstorage";

// One fault: which requests it matches and what it does to them.
struct Fault {
  std::string service;        // one of the services above; empty matches every service
  std::string host;           // the host name a request was sent to; empty matches every host
  std::string method;         // empty matches every method
  std::string path;           // a path prefix; empty matches every path
  int times = -1;             // how many matching requests it affects; -1: all of them
  int status = 0;             // answer with this status (a service error body)
  std::string code;           // the error code of that answer; a default for the status when empty
  std::string message;        // its message
  int64_t delay_ms = 0;       // wait this long before answering
  bool hang = false;          // never answer (until the faults change or the simulator stops)
  bool reset = false;         // reset the connection instead of answering
  int64_t cut_after = -1;     // end the connection after this many body bytes
  int64_t stall_after = -1;   // object reads: send this many body bytes, then nothing
  int64_t long_by = 0;        // object reads: send this many bytes more than Content-Length says
  bool ignore_range = false;  // object reads: answer a ranged read with the whole object (200)
  bool endless = false;       // object reads: a chunked body, the object and then no end
  std::string body;           // with status: this body instead of the JSON service error
  std::string content_type;   // the content type of that body (default text/html)
  bool refuse_tls = false;    // fail the TLS handshake of the service's host names
  // The instances a request must come from (as the request log names them); empty matches
  // every request, also those the simulator cannot tie to an instance.
  std::vector<std::string> instances;
};

// Faults read from YAML (a list of fault maps); the same form the control endpoint takes.
base::Result<std::vector<Fault>> ParseFaults(std::string_view yaml_text);
nlohmann::json FaultsToJson(const std::vector<Fault>& faults);

// The live fault table: matched per request, changed while running.
class FaultTable {
 public:
  void Replace(std::vector<Fault> faults);
  std::vector<Fault> List() const;
  // The first fault that matches and still has times left (which it uses up by one).
  // `instance` is the instance the request comes from, empty when not known.
  std::optional<Fault> Take(std::string_view service, std::string_view host,
                            std::string_view method, std::string_view path,
                            std::string_view instance = {});
  // Whether a TLS handshake for the service is to fail (uses up one time of that fault).
  bool TakeRefuseTls(std::string_view service);
  // Grows whenever the table is replaced; hung requests end when it changes.
  uint64_t generation() const;

 private:
  mutable std::mutex mu_;
  std::vector<Fault> faults_;
  uint64_t generation_ = 0;
};

struct InstanceSpec {
  std::string id = "kyvid1.instance.vyr6.sim.aaaaaaaa";
  std::string compartment_id = "kyvid1.compartment.vyr6..aaaaaaaa";
  std::string tenancy_id = "kyvid1.tenancy.vyr6..aaaaaaaa";
  std::string availability_domain = "Sim:XX-SIMULA-1-AD-1";
  std::string fault_domain = "FAULT-DOMAIN-1";
  std::string display_name = "kyv-sim-instance";
  std::string hostname = "kyv-sim-instance";
  std::string shape = "VM.Standard.E4.Flex";
  std::string image = "kyvid1.image.vyr6.sim.aaaaaaaa";
};

struct PackageSpec {
  std::string id;
  std::string name;  // object name in the repository's bucket
  std::string version;
  int64_t filesize = -1;  // -1: left out
  std::string sha512;     // empty: left out
  // "sha512: auto": digest and size are computed at start from the object in the bucket of
  // the first repository.
  bool auto_digest = false;
};

struct RepoSpec {
  std::string id;
  std::string url;
  std::string region;
};

// A repository index served at /n/<namespace>/b/<bucket>/o/config and .../o/index.
struct IndexSpec {
  std::string namespace_name;
  std::string bucket;
  nlohmann::json config = nlohmann::json::object();
  nlohmann::json index = nlohmann::json::object();
};

struct Scenario {
  InstanceSpec instance;
  std::string region = "xx-simula-1";  // region identifier
  std::string region_key = "sim";      // short code
  std::string realm = "vyr6";
  std::string realm_domain = "zorvexcloud6.sim";
  int64_t token_lifetime_seconds = 1200;
  // Update info is served for every instance id, not only the one of `instance`: a fleet of
  // instances that share the instance certificate of one tenancy (their tokens all name the
  // certificate's instance).
  bool serve_any_instance = false;
  std::string objects_dir;  // files served as <dir>/<namespace>/<bucket>/<object>
  std::optional<PackageSpec> latest_package;
  std::vector<RepoSpec> repos;
  std::vector<IndexSpec> indexes;
  std::vector<Fault> faults;

  // The HTTPS host names of the services, from region and realm domain.
  std::string AuthHost() const;
  std::string InstanceAgentHost() const;
  std::string FallbackHost() const;
  std::string ObjectStorageHost() const;
  std::vector<std::string> HostNames() const;
};

// Reads the document of the catalogue control path: {latest_package: {...}}, with null for
// "nothing offered"; the package keys are those of the scenario's catalogue.
base::Result<std::optional<PackageSpec>> ParseLatestPackage(std::string_view yaml_text);

// A change of the tokens the authentication service issues and accepts, read from the
// document of the tokens control path: {lifetime_seconds: N, revoke: true}, both optional.
struct TokenChange {
  int64_t lifetime_seconds = 0;  // 0: unchanged
  bool revoke = false;           // refuse every token issued so far
};
base::Result<TokenChange> ParseTokenChange(std::string_view yaml_text);

// Reads a scenario; a relative objects_dir is taken relative to `base_dir`.
base::Result<Scenario> ParseScenario(std::string_view yaml_text, const std::string& base_dir);
base::Result<Scenario> LoadScenario(const std::string& path);

// Fills in the digest and size of an "auto" latest package from its file.
base::Status ResolveAutoDigest(Scenario& scenario);

}  // namespace zorvex::sim
