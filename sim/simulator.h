// kyv-sim: the four cloud services the updater talks to, on one machine. The instance
// metadata service answers over plain HTTP on its own address; the authentication service,
// the instance-agent service (also under its fallback host) and object storage answer over
// HTTPS on one address, told apart by the Host header. Every request is verified with the
// simulator's own code and written as one JSON line.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/result.h"
#include "sim/pki.h"
#include "sim/scenario.h"
#include "sim/verify.h"

namespace zorvex::sim {

struct SimulatorOptions {
  Scenario scenario;
  std::string metadata_address = "127.0.0.1";
  int metadata_port = 0;  // 0: any free port
  std::string https_address = "127.0.0.1";
  int https_port = 0;
  // Where the PKI, the request log, the received heartbeats and ca.pem are kept; empty keeps
  // everything in memory.
  std::string state_dir;
  std::string pki_dir;  // default: <state_dir>/pki
  std::string
      request_log;  // a file, or "-" for standard output; default <state_dir>/requests.jsonl
  // Threads of each listener, one per connection being served (hung ones included).
  int threads = 32;
  // How long a listener waits for a client that has stopped sending or reading in the middle of
  // a TLS handshake, a request or an answer before it drops the connection (and how long Stop()
  // may wait for such a client's thread). As long as the updater waits for its connection and
  // handshake by default, so a slow exchange ends on the client's limit, not the simulator's.
  std::chrono::milliseconds slow_client_limit = std::chrono::seconds(30);
  std::shared_ptr<base::Clock> clock = base::RealClock();
};

class Simulator {
 public:
  // Makes the PKI, binds both listeners and starts serving.
  static base::Result<std::unique_ptr<Simulator>> Start(SimulatorOptions options);
  ~Simulator();
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  // Ends hung and delayed requests, stops both listeners and waits for their threads.
  void Stop();

  int metadata_port() const;
  int https_port() const;
  const Scenario& scenario() const;
  const Pki& pki() const;
  const TokenAuthority& tokens() const;
  std::string TlsCaPem() const;
  FaultTable& faults();
  // The heartbeats received so far: {"receivedAt", "body"} objects, oldest first.
  std::vector<nlohmann::json> Heartbeats() const;
  // The last request records (the JSON lines of the log), oldest first.
  std::vector<nlohmann::json> Requests() const;
  // The HTTPS connections that carried a request so far, by handshake: {"full", "resumed"}.
  nlohmann::json TlsHandshakes() const;

  class Impl;

 private:
  explicit Simulator(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zorvex::sim
