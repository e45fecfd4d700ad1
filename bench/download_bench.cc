// Streaming a large object through the SDK call pipeline (base client, time-limited HTTP client,
// transport wrapper, libcurl transport) from a local server into a file, against the curl
// command line fetching the same object from the same server into a file in the same run.
//
// Usage: download_bench [MiB ...]   (default: 16 256). Each pipeline run happens in a child
// process of its own so that its peak resident memory is its own.
#include <fcntl.h>
#include <unistd.h>

#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "base/write.h"
#include "bench_util.h"
#include "sdk/call/base_client.h"
#include "sdk/records/marshal.h"

namespace {

using namespace zorvex;
using bench::kMiB;
using bench::RunResult;

// Serves /object/<bytes> from a 1 MiB pattern over plain HTTP.
class ObjectServer {
 public:
  ObjectServer() {
    server_.Get(R"(/object/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
      pattern_.Serve(res, std::stoull(req.matches[1]));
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
  bench::Pattern pattern_;
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
};

class NoSigner final : public sdk::HTTPRequestSigner {
 public:
  base::Status Sign(sdk::Request&) const override { return base::OkStatus(); }
};

// In the child: serve and fetch through the pipeline into `path`.
RunResult PipelineRun(size_t bytes, const std::string& path) {
  RunResult r;
  ObjectServer server;
  auto client = sdk::DefaultBaseClientWithSigner(std::make_shared<NoSigner>(),
                                                 [](std::string_view) { return std::string(); });
  client.Host = server.base_url();
  sdk::Request req = sdk::MakeDefaultHTTPRequest("GET", "/object/" + std::to_string(bytes));
  req.stream_body = true;  // as a download: bounded by stalls, not by the overall limit
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return r;
  auto start = std::chrono::steady_clock::now();
  auto result = client.Call(sdk::Context::Background(), req);
  if (!result.ok()) {
    std::fprintf(stderr, "call failed: %s\n", result.error().message().c_str());
    return r;
  }
  return bench::DrainInto(*(*result)->body, fd, path, bytes, start);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<size_t> sizes_mib = bench::SizesMiB(argc, argv);
  constexpr int kRounds = 5;

  char tmpl[] = "/tmp/zorvex-download-bench-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  std::string pipeline_file = dir + "/pipeline.out";
  std::string curl_file = dir + "/curl.out";

  bench::PrintHeader();
  for (size_t mib : sizes_mib) {
    size_t bytes = mib * kMiB;
    ObjectServer server;  // for the command line; each pipeline child runs its own
    std::string url = server.base_url() + "/object/" + std::to_string(bytes);
    bench::Comparison c;
    bool ok = bench::Compare(
        kRounds,
        [&] {
          RunResult r = bench::RunInChild([&] { return PipelineRun(bytes, pipeline_file); });
          ::unlink(pipeline_file.c_str());
          return r;
        },
        [&] {
          RunResult r =
              bench::RunCommand({"curl", "-s", "--noproxy", "*", "-o", curl_file, url}, bytes);
          ::unlink(curl_file.c_str());
          return r;
        },
        &c);
    if (!ok) return 1;
    bench::PrintComparison(mib, "pipeline", "curl", c, "");
  }
  ::rmdir(dir.c_str());
  return 0;
}
