// GetObject over HTTPS: the object storage client (signed request, TLS on loopback, the body
// streamed from the open Content into a file) against the curl command line fetching the same
// object from the same HTTPS server into a file, in the same run.
//
// Usage: objectstorage_bench [MiB ...]   (default: 16 256). Each client run happens in a child
// process of its own, so that its peak resident memory is its own (it includes the child's
// server, which serves from a 1 MiB pattern).
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "sdk/common/transport.h"
#include "sdk/objectstorage/objectstorage.h"
#include "testing/local_http_server.h"
#include "testing/signing_provider.h"
#include "testing/test_pki.h"

namespace {

using namespace zorvex;
using Clock = std::chrono::steady_clock;

constexpr size_t kMiB = 1024 * 1024;

// Object storage on HTTPS: GET /n/<ns>/b/<bucket>/o/<bytes> answers <bytes> bytes of a pattern.
class ObjectServer {
 public:
  explicit ObjectServer(const testing::TestKeyPair& cert) : server_(cert) {
    pattern_.resize(kMiB);
    for (size_t i = 0; i < pattern_.size(); i++) pattern_[i] = static_cast<char>('A' + i % 61);
    server_.server().Get(
        R"(/n/[^/]+/b/[^/]+/o/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
          if (req.get_header_value("Authorization").rfind("Signature ", 0) != 0) {
            res.status = 401;
            return;
          }
          size_t size = std::stoull(req.matches[1]);
          res.set_header("wmk-request-id", "bench");
          res.set_content_provider(size, "application/octet-stream",
                                   [this](size_t offset, size_t length, httplib::DataSink& sink) {
                                     size_t n = std::min(length, pattern_.size() - offset % kMiB);
                                     sink.write(pattern_.data() + offset % kMiB, n);
                                     return true;
                                   });
        });
    server_.Start();
  }
  std::string base_url() const { return server_.base_url(); }

 private:
  std::string pattern_;
  testing::LocalHTTPServer server_;
};

struct RunResult {
  double seconds = 0;
  long peak_rss_kib = 0;
  size_t bytes = 0;
  bool ok = false;
};

bool WriteAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0) return false;
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// In the child: serve, then GetObject into `path`.
RunResult ClientRun(const testing::TestCA& ca, const testing::TestKeyPair& cert, size_t bytes,
                    const std::string& path) {
  RunResult r;
  ObjectServer server(cert);
  auto made = sdk::objectstorage::NewObjectStorageClientWithConfigurationProvider(
      std::make_shared<testing::SigningProvider>());
  if (!made.ok()) {
    std::fprintf(stderr, "client: %s\n", made.error().message().c_str());
    return r;
  }
  auto client = std::move(made).value();
  client.Host = server.base_url();
  client.HTTPClient =
      std::make_shared<sdk::HTTPClient>(*sdk::DefaultTransport(sdk::TLSConfig{ca.cert_pem()}));
  sdk::objectstorage::GetObjectRequest request;
  request.NamespaceName = "bench";
  request.BucketName = "packages";
  request.ObjectName = std::to_string(bytes);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return r;
  std::vector<char> buf(kMiB);
  auto start = Clock::now();
  auto response = client.GetObject(sdk::Context::Background(), request);
  if (!response.ok()) {
    std::fprintf(stderr, "GetObject failed: %s\n", response.error().message().c_str());
    return r;
  }
  while (true) {
    auto n = response->Content->Read(buf.data(), buf.size());
    if (!n.ok()) {
      std::fprintf(stderr, "read failed: %s\n", n.error().message().c_str());
      return r;
    }
    if (*n == 0) break;
    if (!WriteAll(fd, buf.data(), *n)) return r;
    r.bytes += *n;
  }
  (void)response->Content->Close();
  ::close(fd);
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  r.peak_rss_kib = usage.ru_maxrss;
  r.ok = r.bytes == bytes;
  return r;
}

RunResult ClientInChild(const testing::TestCA& ca, const testing::TestKeyPair& cert, size_t bytes,
                        const std::string& path) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    RunResult r = ClientRun(ca, cert, bytes, path);
    (void)!::write(fds[1], &r, sizeof r);
    ::_exit(0);
  }
  ::close(fds[1]);
  RunResult r;
  if (::read(fds[0], &r, sizeof r) != sizeof r) r.ok = false;
  ::close(fds[0]);
  ::waitpid(pid, nullptr, 0);
  return r;
}

RunResult CurlCommandLine(const ObjectServer& server, const std::string& ca_file, size_t bytes,
                          const std::string& path) {
  RunResult r;
  std::string url = server.base_url() + "/n/bench/b/packages/o/" + std::to_string(bytes);
  auto start = Clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execlp("curl", "curl", "-s", "-f", "--noproxy", "*", "--cacert", ca_file.c_str(), "-H",
             "Authorization: Signature curl", "-o", path.c_str(), url.c_str(), nullptr);
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  r.peak_rss_kib = usage.ru_maxrss;
  r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  r.bytes = bytes;
  return r;
}

double MiBPerSecond(const RunResult& r) {
  return static_cast<double>(r.bytes) / static_cast<double>(kMiB) / r.seconds;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<size_t> sizes_mib;
  for (int i = 1; i < argc; i++) sizes_mib.push_back(std::stoull(argv[i]));
  if (sizes_mib.empty()) sizes_mib = {16, 256};
  constexpr int kRounds = 5;

  char tmpl[] = "/tmp/zorvex-objectstorage-bench-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  std::string client_file = dir + "/client.out";
  std::string curl_file = dir + "/curl.out";
  std::string ca_file = dir + "/ca.pem";

  testing::TestCA ca;
  testing::TestKeyPair cert = ca.IssueServer();
  {
    int fd = ::open(ca_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || !WriteAll(fd, ca.cert_pem().data(), ca.cert_pem().size())) return 1;
    ::close(fd);
  }
  (void)testing::SigningProvider::PublicKeyPEM();  // the key is made before any fork

  std::printf("%-8s %-10s %12s %12s %14s\n", "size", "client", "best s", "MiB/s", "peak RSS KiB");
  for (size_t mib : sizes_mib) {
    size_t bytes = mib * kMiB;
    RunResult best_client, best_curl;
    long curl_rss = 0;
    ObjectServer server(cert);  // for the command line; each client child runs its own
    for (int round = 0; round < kRounds; round++) {
      // Start each run with written-back pages, and alternate the order.
      RunResult p, c;
      for (int k = 0; k < 2; k++) {
        ::sync();
        if ((k + round) % 2 == 0) {
          p = ClientInChild(ca, cert, bytes, client_file);
          ::unlink(client_file.c_str());
        } else {
          c = CurlCommandLine(server, ca_file, bytes, curl_file);
          ::unlink(curl_file.c_str());
        }
      }
      if (!p.ok || !c.ok) {
        std::fprintf(stderr, "run failed (client ok=%d, curl ok=%d)\n", p.ok, c.ok);
        return 1;
      }
      curl_rss = std::max(curl_rss, c.peak_rss_kib);
      if (best_client.seconds == 0 || p.seconds < best_client.seconds) best_client = p;
      if (best_curl.seconds == 0 || c.seconds < best_curl.seconds) best_curl = c;
    }
    std::string size = std::to_string(mib) + "MiB";
    std::printf("%-8s %-10s %12.3f %12.1f %14ld\n", size.c_str(), "GetObject", best_client.seconds,
                MiBPerSecond(best_client), best_client.peak_rss_kib);
    std::printf("%-8s %-10s %12.3f %12.1f %14ld\n", size.c_str(), "curl", best_curl.seconds,
                MiBPerSecond(best_curl), curl_rss);
    std::printf("%-8s time GetObject/curl: %.2fx (goal <= 1.30x)\n", size.c_str(),
                best_client.seconds / best_curl.seconds);
  }
  ::unlink(ca_file.c_str());
  ::rmdir(dir.c_str());
  return 0;
}
