// Streaming a large object through the SDK call pipeline (base client, time-limited HTTP client,
// transport wrapper, libcurl transport) from a local server into a file, against the curl
// command line fetching the same object from the same server into a file in the same run.
//
// Usage: download_bench [MiB ...]   (default: 16 256). Each pipeline run happens in a child
// process of its own so that its peak resident memory is its own.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "sdk/common/base_client.h"
#include "sdk/common/marshal.h"

namespace {

using namespace zorvex;
using Clock = std::chrono::steady_clock;

constexpr size_t kMiB = 1024 * 1024;

// Serves /object/<bytes> from a 1 MiB pattern, so the server's own memory stays small.
class ObjectServer {
 public:
  ObjectServer() {
    pattern_.resize(kMiB);
    for (size_t i = 0; i < pattern_.size(); i++) pattern_[i] = static_cast<char>('A' + i % 61);
    server_.Get(R"(/object/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
      size_t size = std::stoull(req.matches[1]);
      res.set_content_provider(size, "application/octet-stream",
                               [this](size_t offset, size_t length, httplib::DataSink& sink) {
                                 size_t n = std::min(length, pattern_.size() - offset % kMiB);
                                 sink.write(pattern_.data() + offset % kMiB, n);
                                 return true;
                               });
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~ObjectServer() {
    server_.stop();
    thread_.join();
  }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  std::string pattern_;
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
};

class NoSigner final : public sdk::HTTPRequestSigner {
 public:
  base::Status Sign(sdk::Request&) const override { return base::OkStatus(); }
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

// In the child: serve and fetch through the pipeline into `path`.
RunResult PipelineRun(size_t bytes, const std::string& path) {
  RunResult r;
  ObjectServer server;
  auto client = sdk::DefaultBaseClientWithSigner(std::make_shared<NoSigner>(),
                                                 [](std::string_view) { return std::string(); });
  client.Host = server.base_url();
  sdk::Request req = sdk::MakeDefaultHTTPRequest("GET", "/object/" + std::to_string(bytes));
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return r;
  std::vector<char> buf(kMiB);
  auto start = Clock::now();
  auto result = client.Call(sdk::Context::Background(), req);
  if (!result.ok()) {
    std::fprintf(stderr, "call failed: %s\n", result.error().message().c_str());
    return r;
  }
  while (true) {
    auto n = (*result)->body->Read(buf.data(), buf.size());
    if (!n.ok()) {
      std::fprintf(stderr, "read failed: %s\n", n.error().message().c_str());
      return r;
    }
    if (*n == 0) break;
    if (!WriteAll(fd, buf.data(), *n)) return r;
    r.bytes += *n;
  }
  (void)(*result)->body->Close();
  ::close(fd);
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  r.peak_rss_kib = usage.ru_maxrss;
  r.ok = r.bytes == bytes;
  return r;
}

RunResult PipelineInChild(size_t bytes, const std::string& path) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    RunResult r = PipelineRun(bytes, path);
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

RunResult CurlCommandLine(const ObjectServer& server, size_t bytes, const std::string& path) {
  RunResult r;
  std::string url = server.base_url() + "/object/" + std::to_string(bytes);
  auto start = Clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execlp("curl", "curl", "-s", "--noproxy", "*", "-o", path.c_str(), url.c_str(), nullptr);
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

  char tmpl[] = "/tmp/zorvex-download-bench-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  std::string pipeline_file = dir + "/pipeline.out";
  std::string curl_file = dir + "/curl.out";

  std::printf("%-8s %-10s %12s %12s %14s\n", "size", "client", "best s", "MiB/s", "peak RSS KiB");
  for (size_t mib : sizes_mib) {
    size_t bytes = mib * kMiB;
    RunResult best_pipe, best_curl;
    ObjectServer server;  // for the command line; each pipeline child runs its own
    for (int round = 0; round < kRounds; round++) {
      // Write-back of the previous run's file would slow down whichever client runs next:
      // start each run with a clean page cache, and alternate the order.
      RunResult p, c;
      for (int k = 0; k < 2; k++) {
        ::sync();
        if ((k + round) % 2 == 0) {
          p = PipelineInChild(bytes, pipeline_file);
          ::unlink(pipeline_file.c_str());
        } else {
          c = CurlCommandLine(server, bytes, curl_file);
          ::unlink(curl_file.c_str());
        }
      }
      if (!p.ok || !c.ok) {
        std::fprintf(stderr, "run failed (pipeline ok=%d, curl ok=%d)\n", p.ok, c.ok);
        return 1;
      }
      if (best_pipe.seconds == 0 || p.seconds < best_pipe.seconds) best_pipe = p;
      if (best_curl.seconds == 0 || c.seconds < best_curl.seconds) best_curl = c;
    }
    std::printf("%-8s %-10s %12.3f %12.1f %14ld\n", (std::to_string(mib) + "MiB").c_str(),
                "pipeline", best_pipe.seconds, MiBPerSecond(best_pipe), best_pipe.peak_rss_kib);
    std::printf("%-8s %-10s %12.3f %12.1f %14s\n", (std::to_string(mib) + "MiB").c_str(), "curl",
                best_curl.seconds, MiBPerSecond(best_curl), "-");
    std::printf("%-8s ratio pipeline/curl: %.2fx\n", (std::to_string(mib) + "MiB").c_str(),
                MiBPerSecond(best_pipe) / MiBPerSecond(best_curl));
  }
  ::rmdir(dir.c_str());
  return 0;
}
