// kyv-sim: runs the simulated cloud services until SIGTERM or SIGINT.
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "base/format.h"
#include "sim/simulator.h"

namespace {

// Printed as is by --help and -h; the parser below does not read it.
constexpr const char* kHelp = R"(Usage: kyv-sim [options]

A local stand-in for the cloud services that the agent updater talks to, for demos and
end-to-end tests without a network:

  instance metadata (plain HTTP, --metadata-listen)
      GET /wmk/v2/<doc> with "Authorization: Bearer Zorvex" (refused with 401 without it),
      GET /wmk/v1/<doc> without it. <doc>: instance/ (the instance document with regionInfo
      and agentConfig), instance/region, instance/regionInfo, identity/ (certificate, key,
      intermediate and the four CA bundles, which name the simulator's TLS CA),
      identity/cert.pem, identity/key.pem, identity/intermediate.pem.
  authentication (HTTPS, host auth.<region>.<domain>)
      POST /v1/x509: verifies the certificate chain up to the simulator's instance root, the
      key id (<tenancy>/fed-x509/<leaf fingerprint>), the signed header list, body hash and
      length and the signature with the leaf's key; answers {"token": ...}, an RS256 token
      bound to the session public key of the request.
  instance agent (HTTPS, hosts instance-agent.<region>.kyv.<domain> and the fallback
      iaas.<region>.<domain>)
      POST /20180530/instanceagent/heartbeat, GET /20180530/instanceagent/updateinfo/<id>:
      verified against the session key of the "ST$<token>" key id, the token's signature and
      expiry. Heartbeats are kept (GET /kyv-sim/heartbeats, <state-dir>/heartbeats.jsonl);
      update info comes from the scenario's catalogue.
  object storage (HTTPS, host objectstorage.<region>.<domain>)
      GET /n/<namespace>/b/<bucket>/o/<object>: verified like the instance agent, streamed
      from <objects_dir>/<namespace>/<bucket>/<object>; errors in the service-error form
      ({"code", "message"} with a wmk-request-id header). The repository index documents
      .../o/config and .../o/index are also served to plain, unsigned GETs.

Every request is written as one JSON line (service, method, path, keyId with tokens
replaced by a digest, verified, reason of a refusal, status, bytes, fault, the instance
where known: from a heartbeat body or an update-info path, and for requests signed with a
token once that token was used on one; "issued": the digest of the token an authentication
request received).

Options:
  --scenario FILE          scenario YAML (see docs/simulator.md); defaults built in
  --metadata-listen A:P    metadata address (default 127.0.0.1:0, any free port);
                           on an instance-like network namespace 169.254.169.254:80
  --https-listen A:P       HTTPS address of the other services (default 127.0.0.1:0)
  --state-dir DIR          PKI (DIR/pki, reused on the next start), requests.jsonl,
                           heartbeats.jsonl, ca.pem (the TLS CA) (default ./kyv-sim-state)
  --pki-dir DIR            keep the PKI elsewhere
  --log FILE               request log ("-" for standard output; default
                           <state-dir>/requests.jsonl)
  --hosts-file FILE        write "<https address> <name>" lines for /etc/hosts once listening
  --threads N              threads of each listener, one per open connection (default 32);
                           a fleet of N updaters needs about 2N
  --help                   this text

Control (on the metadata listener):
  GET /kyv-sim/faults, PUT /kyv-sim/faults (a YAML or JSON list of faults), DELETE
  /kyv-sim/faults; GET /kyv-sim/heartbeats; GET /kyv-sim/requests; GET /kyv-sim/ca.pem;
  GET /kyv-sim/catalogue, PUT /kyv-sim/catalogue ({latest_package: {...}} or
  {latest_package: null}: the package offered from now on); GET /kyv-sim/tokens,
  PUT /kyv-sim/tokens ({lifetime_seconds: N} for tokens issued from now on, {revoke: true}
  to refuse every token issued before now).

Faults (scenario "faults:" list or the control body), each matching by service
(metadata, auth, instance-agent, objectstorage; empty for all), method and path prefix,
for `times` requests (default: all): status N (with code, message), delay_ms, hang: true,
reset: true, cut_after: K (bytes of the body), refuse_tls: true (per service host).

On start it prints one line: "kyv-sim ready metadata=<addr:port> https=<addr:port>".
It runs until SIGTERM or SIGINT.
)";

bool SplitAddress(const std::string& text, std::string* address, int* port) {
  size_t colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  *address = text.substr(0, colon);
  try {
    *port = std::stoi(text.substr(colon + 1));
  } catch (const std::exception&) {
    return false;
  }
  return *port >= 0 && *port < 65536 && !address->empty();
}

// Writes the message with a "kyv-sim: " prefix to standard error and returns 2, which main passes
// on as its exit status.
int Fail(const std::string& message) {
  std::cerr << "kyv-sim: " << message << "\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using zorvex::sim::Simulator;
  zorvex::sim::SimulatorOptions options;
  // This default applies unless --state-dir replaces it; the other paths are left empty for the
  // simulator to fill in.
  options.state_dir = "kyv-sim-state";
  std::string scenario_path, hosts_file;
  std::string metadata_listen, https_listen, threads;
  // Maps every option that takes a value to the string it fills. --help and -h are the only
  // options without a value and are handled before this table is searched.
  const std::vector<std::pair<std::string, std::string*>> text_options = {
      {"--scenario", &scenario_path},    {"--metadata-listen", &metadata_listen},
      {"--https-listen", &https_listen}, {"--state-dir", &options.state_dir},
      {"--pki-dir", &options.pki_dir},   {"--log", &options.request_log},
      {"--hosts-file", &hosts_file},     {"--threads", &threads},
  };
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::cout << kHelp;
      return 0;
    }
    auto it = std::find_if(text_options.begin(), text_options.end(),
                           [&arg](const auto& o) { return o.first == arg; });
    // An unknown option, or a known one in last place with no value after it, stops the program. A
    // repeated option keeps its last value.
    if (it == text_options.end() || i + 1 >= argc) {
      return Fail("unknown or incomplete option " + arg + " (see --help)");
    }
    *it->second = argv[++i];
  }
  // Addresses are parsed only when given; otherwise the options keep their defaults.
  if (!metadata_listen.empty() &&
      !SplitAddress(metadata_listen, &options.metadata_address, &options.metadata_port)) {
    return Fail("bad --metadata-listen " + metadata_listen);
  }
  if (!https_listen.empty() &&
      !SplitAddress(https_listen, &options.https_address, &options.https_port)) {
    return Fail("bad --https-listen " + https_listen);
  }
  if (!threads.empty()) {
    // A non-numeric value becomes 0, so the range check below refuses it like any value outside 1
    // to 10000.
    try {
      options.threads = std::stoi(threads);
    } catch (const std::exception&) {
      options.threads = 0;
    }
    if (options.threads < 1 || options.threads > 10000) return Fail("bad --threads " + threads);
  }
  // Without --scenario the scenario already in the options is used; a load error ends the program
  // with its message.
  if (!scenario_path.empty()) {
    auto scenario = zorvex::sim::LoadScenario(scenario_path);
    if (!scenario.ok()) return Fail(scenario.error().message());
    options.scenario = std::move(scenario).value();
  }

  // SIGTERM and SIGINT are taken by sigwait below, so they are blocked before any thread starts.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  // The mask is set in the main thread, and threads started later by Start inherit it, so only
  // sigwait below receives these signals.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // Ignoring SIGPIPE turns a write to a closed connection into a failed write instead of ending
  // the process.
  std::signal(SIGPIPE, SIG_IGN);

  // The addresses are copied now because the options are moved into Start on the next line.
  std::string https_address = options.https_address;
  std::string metadata_address = options.metadata_address;
  auto sim = Simulator::Start(std::move(options));
  if (!sim.ok()) return Fail(sim.error().message());
  if (!hosts_file.empty()) {
    std::string address = https_address == "0.0.0.0" ? "127.0.0.1" : https_address;
    std::ofstream out(hosts_file, std::ios::trunc);
    for (const auto& name : sim.value()->scenario().HostNames())
      out << address << " " << name << "\n";
    // The stream state is checked once, after all writes, so a failure to open the file and a
    // failure to write it end up here alike.
    if (!out) return Fail("cannot write " + hosts_file);
  }
  const auto& o = sim.value();
  // The ports come from the running simulator, so a requested port of 0 is printed as the port
  // actually bound.
  std::fprintf(stderr, "kyv-sim ready metadata=%s:%d https=%s:%d\n", metadata_address.c_str(),
               o->metadata_port(), https_address.c_str(), o->https_port());
  int sig = 0;
  // Blocks until SIGTERM or SIGINT arrives; either one leads to Stop and exit status 0.
  sigwait(&signals, &sig);
  sim.value()->Stop();
  return 0;
}
