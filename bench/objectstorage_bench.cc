// GetObject over HTTPS: the object storage client (signed request, TLS on loopback, the body
// streamed from the open Content into a file) against the curl command line fetching the same
// object from the same HTTPS server into a file, in the same run.
//
// Usage: objectstorage_bench [MiB ...]   (default: 16 256). Each client run happens in a child
// process of its own, so that its peak resident memory is its own (it includes the child's
// server, which serves from a 1 MiB pattern).
//
// A second comparison per size shows what the download's low priorities cost: the same GetObject
// on a thread at the lowest CPU and I/O priorities (the updater's runAtLowestPriority) against
// one on a plain thread, the server at the usual priority in both. On an idle machine the ratio
// is about 1; on a busy one it shows how far the download yields.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/write.h"
#include "bench_util.h"
#include "sdk/objectstorage/objectstorage.h"
#include "sdk/transport/transport.h"
#include "testing/local_http_server.h"
#include "testing/signing_provider.h"
#include "testing/test_pki.h"
#include "updater/package_write.h"

namespace {

using namespace zorvex;
using bench::kMiB;
using bench::RunResult;

// Object storage on HTTPS: GET /n/<ns>/b/<bucket>/o/<bytes> answers <bytes> bytes of a pattern.
class ObjectServer {
 public:
  explicit ObjectServer(const testing::TestKeyPair& cert) : server_(cert) {
    server_.server().Get(R"(/n/[^/]+/b/[^/]+/o/(\d+))",
                         [this](const httplib::Request& req, httplib::Response& res) {
                           if (req.get_header_value("Authorization").rfind("Signature ", 0) != 0) {
                             res.status = 401;
                             return;
                           }
                           res.set_header("wmk-request-id", "bench");
                           pattern_.Serve(res, std::stoull(req.matches[1]));
                         });
    server_.Start();
  }
  std::string base_url() const { return server_.base_url(); }

 private:
  bench::Pattern pattern_;
  testing::LocalHTTPServer server_;
};

// GetObject from `server` into `path`.
RunResult GetObjectInto(const testing::TestCA& ca, const ObjectServer& server, size_t bytes,
                        const std::string& path) {
  RunResult r;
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
  auto start = std::chrono::steady_clock::now();
  auto response = client.GetObject(sdk::Context::Background(), request);
  if (!response.ok()) {
    std::fprintf(stderr, "GetObject failed: %s\n", response.error().message().c_str());
    return r;
  }
  return bench::DrainInto(*response->Content, fd, path, bytes, start);
}

// In the child: serve, then GetObject into `path`.
RunResult ClientRun(const testing::TestCA& ca, const testing::TestKeyPair& cert, size_t bytes,
                    const std::string& path) {
  ObjectServer server(cert);
  return GetObjectInto(ca, server, bytes, path);
}

// In the child: serve, then GetObject into `path` on a thread of its own, at the lowest
// priorities or not (the server's threads are made before it, at the usual priority).
RunResult ThreadRun(const testing::TestCA& ca, const testing::TestKeyPair& cert, size_t bytes,
                    const std::string& path, bool lowest) {
  ObjectServer server(cert);
  RunResult r;
  auto run = [&] { r = GetObjectInto(ca, server, bytes, path); };
  if (lowest) {
    updater::runAtLowestPriority(run);
  } else {
    std::thread(run).join();
  }
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<size_t> sizes_mib = bench::SizesMiB(argc, argv);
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
    if (fd < 0 || !base::WriteAll(fd, ca.cert_pem(), ca_file).ok()) return 1;
    ::close(fd);
  }
  (void)testing::SigningProvider::PublicKeyPEM();  // the key is made before any fork

  bench::PrintHeader();
  for (size_t mib : sizes_mib) {
    size_t bytes = mib * kMiB;
    ObjectServer server(cert);  // for the command line; each client child runs its own
    std::string url = server.base_url() + "/n/bench/b/packages/o/" + std::to_string(bytes);
    bench::Comparison c;
    bool ok = bench::Compare(
        kRounds,
        [&] {
          RunResult r = bench::RunInChild([&] { return ClientRun(ca, cert, bytes, client_file); });
          ::unlink(client_file.c_str());
          return r;
        },
        [&] {
          RunResult r =
              bench::RunCommand({"curl", "-s", "-f", "--noproxy", "*", "--cacert", ca_file, "-H",
                                 "Authorization: Signature curl", "-o", curl_file, url},
                                bytes);
          ::unlink(curl_file.c_str());
          return r;
        },
        &c);
    if (!ok) return 1;
    bench::PrintComparison(mib, "GetObject", "curl", c, " (goal >= 1.30x)");
  }
  for (size_t mib : sizes_mib) {
    size_t bytes = mib * kMiB;
    auto threadSide = [&](bool lowest) {
      return [&, lowest] {
        RunResult r =
            bench::RunInChild([&] { return ThreadRun(ca, cert, bytes, client_file, lowest); });
        ::unlink(client_file.c_str());
        return r;
      };
    };
    bench::Comparison c;
    if (!bench::Compare(kRounds, threadSide(true), threadSide(false), &c)) return 1;
    bench::PrintComparison(mib, "nice 19", "nice 0", c, " (about 1 on an idle machine)");
  }
  ::unlink(ca_file.c_str());
  ::rmdir(dir.c_str());
  return 0;
}
