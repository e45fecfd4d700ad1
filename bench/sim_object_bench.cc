// kyv-sim as a file server: the rate at which curl fetches a 256 MiB object from the
// simulator's object storage over HTTPS, against the rate at which the same curl fetches the
// same file from `openssl s_server -WWW` with the same server certificate, in the same run.
// The goal is at least 80% of the reference rate. Best of three fetches each.
//   sim_object_bench [MiB]   (default 256)
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "sim/simulator.h"

extern char** environ;

namespace {

using zorvex::sim::Simulator;

// Runs a shell command and returns its standard output.
std::string Run(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// Best download rate of three curl runs, in MiB/s.
double BestRate(const std::string& curl_command) {
  double best = 0;
  for (int i = 0; i < 3; ++i) {
    std::string out = Run(curl_command + " -w '%{http_code} %{size_download} %{speed_download}'");
    long code = 0;
    double size = 0, speed = 0;
    if (std::sscanf(out.c_str(), "%ld %lf %lf", &code, &size, &speed) != 3 || code != 200) {
      std::fprintf(stderr, "fetch failed: %s\n", out.c_str());
      return 0;
    }
    best = std::max(best, speed / (1024.0 * 1024.0));
  }
  return best;
}

bool PortOpen(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  const long mib = argc > 1 ? std::atol(argv[1]) : 256;
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("kyv-sim-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir / "objects/ns/bucket");
  const fs::path object = dir / "objects/ns/bucket/object.bin";
  {
    std::ofstream out(object, std::ios::binary);
    std::vector<char> chunk(1 << 20);
    for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 2654435761u >> 13);
    for (long i = 0; i < mib; ++i)
      out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
  }

  zorvex::sim::SimulatorOptions options;
  options.scenario.objects_dir = (dir / "objects").string();
  options.state_dir = (dir / "state").string();
  auto started = Simulator::Start(std::move(options));
  if (!started.ok()) {
    std::fprintf(stderr, "kyv-sim: %s\n", started.error().message().c_str());
    return 1;
  }
  auto sim = std::move(started).value();
  const auto& s = sim->scenario();

  // A token for a session key of the bench, and a GET signed with that key.
  auto session = std::move(zorvex::sim::GenerateRsaKey(2048)).value();
  int64_t now = std::time(nullptr);
  auto token = sim->tokens().Issue(s.instance.id, s.instance.tenancy_id, session.get(), now, 3600);
  const std::string host = s.ObjectStorageHost();
  const std::string port = std::to_string(sim->https_port());
  const std::string path = "/n/ns/b/bucket/o/object.bin";
  std::string date = zorvex::sim::FormatHttpDate(now);
  zorvex::sim::SignedRequest request{
      "GET", path, host + ":" + port,
      [&](std::string_view name) { return name == "date" ? date : std::string(); }, ""};
  std::vector<std::string> names = {"date", "(request-target)", "host"};
  auto sig = zorvex::sim::SignSha256(session.get(), zorvex::sim::SigningString(request, names));
  std::string authorization =
      "Signature version=\"1\",headers=\"date (request-target) host\","
      "keyId=\"ST$" +
      token.value() + "\",algorithm=\"rsa-sha256\",signature=\"" +
      zorvex::sim::Base64Encode(sig.value()) + "\"";
  std::string sim_curl = "curl -sS -o /dev/null --cacert " + (dir / "state/ca.pem").string() +
                         " --resolve " + host + ":" + port + ":127.0.0.1 -H 'Date: " + date +
                         "' -H 'Authorization: " + authorization + "' https://" + host + ":" +
                         port + path;

  // The reference: openssl s_server -WWW serving the same file with the same certificate.
  const int ref_port = sim->https_port() + 1;
  std::string pki = (dir / "state/pki").string();
  std::string ref_port_text = std::to_string(ref_port);
  std::string cert = pki + "/server.pem", key = pki + "/server.key";
  std::vector<const char*> args = {
      "openssl", "s_server",   "-WWW", "-quiet",    "-accept", ref_port_text.c_str(),
      "-cert",   cert.c_str(), "-key", key.c_str(), nullptr};
  pid_t ref = 0;
  std::string object_dir = (dir / "objects/ns/bucket").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, object_dir.c_str());
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (posix_spawnp(&ref, "openssl", &actions, nullptr, const_cast<char* const*>(args.data()),
                   environ) != 0) {
    std::fprintf(stderr, "cannot start openssl s_server\n");
    return 1;
  }
  for (int i = 0; i < 100 && !PortOpen(ref_port); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::string ref_curl = "curl -sS -o /dev/null --cacert " + (dir / "state/ca.pem").string() +
                         " https://127.0.0.1:" + ref_port_text + "/object.bin";

  // Alternate the two so that a change in the machine's load hits both alike.
  double sim_rate = BestRate(sim_curl);
  double ref_rate = BestRate(ref_curl);
  sim_rate = std::max(sim_rate, BestRate(sim_curl));
  ref_rate = std::max(ref_rate, BestRate(ref_curl));

  ::kill(ref, SIGTERM);
  ::waitpid(ref, nullptr, 0);
  sim->Stop();
  std::error_code ec;
  fs::remove_all(dir, ec);

  std::printf("object of %ld MiB over HTTPS, fetched by curl into /dev/null (best of 6)\n", mib);
  std::printf("kyv-sim object storage : %8.1f MiB/s\n", sim_rate);
  std::printf("openssl s_server -WWW  : %8.1f MiB/s\n", ref_rate);
  std::printf("ratio                  : %8.1f %% (goal >= 80 %%)\n",
              ref_rate > 0 ? 100.0 * sim_rate / ref_rate : 0.0);
  return sim_rate > 0 && ref_rate > 0 ? 0 : 1;
}
