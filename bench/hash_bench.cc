// SHA-512 of a package file: calculateHash against `openssl dgst -sha512` and `sha512sum` on the
// same 512 MiB file. The three run in turn within each round, so that a busy moment of the
// machine touches all of them alike; the counters give the medians and the median ratio. The
// growth of the process's peak resident size shows that the file is streamed, not loaded.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "base/process.h"
#include "updater/package_host.h"

namespace {

constexpr size_t kFileSize = size_t{512} << 20;
constexpr int kRounds = 7;

std::string makeFile() {
  const char* tmp = std::getenv("TMPDIR");
  std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/zorvex-hash-bench.bin";
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return "";
  std::vector<uint64_t> block((1 << 20) / sizeof(uint64_t));
  uint64_t x = 0x9e3779b97f4a7c15ull;
  for (size_t written = 0; written < kFileSize; written += block.size() * sizeof(uint64_t)) {
    for (auto& w : block) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      w = x;
    }
    std::fwrite(block.data(), sizeof(uint64_t), block.size(), f);
  }
  std::fclose(f);
  return path;
}

long maxRssKiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double timeSeconds(const std::function<bool()>& f, bool* ok) {
  auto start = std::chrono::steady_clock::now();
  *ok = f() && *ok;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_Sha512OfPackageFile(benchmark::State& state) {
  std::string path = makeFile();
  if (path.empty()) {
    state.SkipWithError("cannot write the test file");
    return;
  }
  zorvex::base::SystemCommandRunner runner;
  auto tool = [&](std::vector<std::string> argv) {
    argv.push_back(path);
    auto r = runner.Run({.argv = argv, .capture_output = false});
    return r.ok() && r->Success();
  };
  std::vector<std::function<bool()>> contenders = {
      [&] { return zorvex::updater::calculateHash(path).ok(); },
      [&] {
        return tool({"openssl", "dgst", "-sha512"});
      },
      [&] { return tool({"sha512sum"}); },
  };
  // Warm the page cache so that every contender reads from memory.
  (void)zorvex::updater::calculateHash(path);

  long rssBefore = maxRssKiB();
  std::vector<std::vector<double>> times(contenders.size());
  std::vector<double> ratios;
  bool ok = true;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      std::vector<double> t(contenders.size());
      for (size_t k = 0; k < contenders.size(); ++k) {
        size_t i = (k + static_cast<size_t>(round)) % contenders.size();
        t[i] = timeSeconds(contenders[i], &ok);
        times[i].push_back(t[i]);
      }
      ratios.push_back(t[0] / t[1]);
    }
  }
  long rssAfter = maxRssKiB();
  std::remove(path.c_str());
  if (!ok) {
    state.SkipWithError("a contender failed");
    return;
  }
  state.counters["calculateHash_s"] = median(times[0]);
  state.counters["openssl_dgst_s"] = median(times[1]);
  state.counters["sha512sum_s"] = median(times[2]);
  state.counters["ratio_vs_openssl"] = median(ratios);
  state.counters["MiB_per_s"] = static_cast<double>(kFileSize >> 20) / median(times[0]);
  state.counters["peak_rss_growth_KiB"] = static_cast<double>(rssAfter - rssBefore);
}

BENCHMARK(BM_Sha512OfPackageFile)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
