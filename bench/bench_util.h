// Shared scaffolding of the download benchmarks: a client run in a child process of its own (so
// that its peak resident memory is its own), the curl command line as the reference run, the
// best of several alternating rounds, and the figures as a table with the ratio of the same run.
// Besides the wall time each run reports the processor time of its reading side (the thread
// that reads the body and writes the file, its set-up included; the whole curl process) and of
// that side together with the server it read from, figures that other load on a shared machine
// disturbs far less than the wall time.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "base/write.h"

namespace zorvex::bench {

constexpr size_t kMiB = 1024 * 1024;

struct RunResult {
  double seconds = 0;
  double cpu_seconds = 0;
  // The reading side and the server threads that answered it.
  double total_cpu_seconds = 0;
  long peak_rss_kib = 0;
  size_t bytes = 0;
  bool ok = false;
};

inline double MiBPerSecond(const RunResult& r) {
  return static_cast<double>(r.bytes) / static_cast<double>(kMiB) / r.seconds;
}

// A 1 MiB pattern served as an object of any size, so that a server's own memory stays small.
class Pattern {
 public:
  Pattern() : data_(kMiB, '\0') {
    for (size_t i = 0; i < data_.size(); i++) data_[i] = static_cast<char>('A' + i % 61);
  }
  void Serve(httplib::Response& res, size_t size) const {
    res.set_content_provider(size, "application/octet-stream",
                             [this](size_t offset, size_t length, httplib::DataSink& sink) {
                               size_t n = std::min(length, data_.size() - offset % kMiB);
                               sink.write(data_.data() + offset % kMiB, n);
                               return true;
                             });
  }

 private:
  std::string data_;
};

// Runs `run` in a forked child and hands its result back through a pipe.
inline RunResult RunInChild(const std::function<RunResult()>& run) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    RunResult r = run();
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

inline double Seconds(const timeval& tv) {
  return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
}

// User and system time so far of the calling thread (RUSAGE_THREAD) or process (RUSAGE_SELF).
inline double CPUSeconds(int who) {
  rusage usage{};
  getrusage(who, &usage);
  return Seconds(usage.ru_utime) + Seconds(usage.ru_stime);
}

// The peak resident memory of the calling process, in KiB.
inline long PeakRSSKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Copies a response body (anything with Read(char*, size_t) -> Result<size_t> and Close()) into
// `fd` until its end, closes both, and gives the run's figures timed from `start`: the client's
// side of a download, shared so that every benchmark measures the same write path.
template <typename Body>
RunResult DrainInto(Body& body, int fd, const std::string& path, size_t expected,
                    std::chrono::steady_clock::time_point start) {
  RunResult r;
  std::vector<char> buf(kMiB);
  while (true) {
    auto n = body.Read(buf.data(), buf.size());
    if (!n.ok()) {
      std::fprintf(stderr, "read failed: %s\n", n.error().message().c_str());
      ::close(fd);
      return r;
    }
    if (*n == 0) break;
    if (!base::WriteAll(fd, std::string_view(buf.data(), *n), path).ok()) {
      ::close(fd);
      return r;
    }
    r.bytes += *n;
  }
  (void)body.Close();
  ::close(fd);
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  r.cpu_seconds = CPUSeconds(RUSAGE_THREAD);
  r.total_cpu_seconds = CPUSeconds(RUSAGE_SELF);  // a child process: its own server included
  r.peak_rss_kib = PeakRSSKiB();
  r.ok = r.bytes == expected;
  return r;
}

// Object sizes in MiB from the command line; 16 and 256 when none is given.
inline std::vector<size_t> SizesMiB(int argc, char** argv) {
  std::vector<size_t> sizes;
  for (int i = 1; i < argc; i++) sizes.push_back(std::stoull(argv[i]));
  if (sizes.empty()) sizes = {16, 256};
  return sizes;
}

// Runs a command (argv[0] looked up in PATH) that fetches `bytes` bytes, timed from fork to
// exit; the peak memory is that of this child alone. The server's share is what this process
// spent meanwhile (its calling thread only waits).
inline RunResult RunCommand(const std::vector<std::string>& argv, size_t bytes) {
  RunResult r;
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  double server_cpu = CPUSeconds(RUSAGE_SELF);
  auto start = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  r.peak_rss_kib = usage.ru_maxrss;
  r.cpu_seconds = Seconds(usage.ru_utime) + Seconds(usage.ru_stime);
  r.total_cpu_seconds = r.cpu_seconds + CPUSeconds(RUSAGE_SELF) - server_cpu;
  r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  r.bytes = bytes;
  return r;
}

// The fastest of `rounds` runs of each, alternating which goes first; every run starts with the
// previous files written back (their write-back would slow down whichever runs next), the peak
// memory is the largest seen and the processor times the smallest.
struct Comparison {
  RunResult client;
  RunResult reference;
};
inline bool Compare(int rounds, const std::function<RunResult()>& client,
                    const std::function<RunResult()>& reference, Comparison* out) {
  for (int round = 0; round < rounds; round++) {
    for (int k = 0; k < 2; k++) {
      ::sync();
      bool client_turn = (k + round) % 2 == 0;
      RunResult r = client_turn ? client() : reference();
      if (!r.ok) {
        std::fprintf(stderr, "%s run failed\n", client_turn ? "client" : "reference");
        return false;
      }
      RunResult& best = client_turn ? out->client : out->reference;
      long rss = std::max(best.peak_rss_kib, r.peak_rss_kib);
      bool first = best.seconds == 0;
      double cpu = first ? r.cpu_seconds : std::min(best.cpu_seconds, r.cpu_seconds);
      double total =
          first ? r.total_cpu_seconds : std::min(best.total_cpu_seconds, r.total_cpu_seconds);
      if (first || r.seconds < best.seconds) best = r;
      best.peak_rss_kib = rss;
      best.cpu_seconds = cpu;
      best.total_cpu_seconds = total;
    }
  }
  return true;
}

inline void PrintHeader() {
  std::printf("%-8s %-10s %12s %12s %14s %10s %12s\n", "size", "client", "best s", "MiB/s",
              "peak RSS KiB", "cpu s", "+server s");
}

// Two rows, the throughput ratio client/reference of the same run and the ratios of their
// processor times (reference/client: above 1 when the client spends less).
inline void PrintComparison(size_t mib, const char* client_name, const char* reference_name,
                            const Comparison& c, const char* goal) {
  std::string size = std::to_string(mib) + "MiB";
  for (const auto& [name, r] : {std::pair{client_name, c.client}, {reference_name, c.reference}}) {
    std::printf("%-8s %-10s %12.3f %12.1f %14ld %10.3f %12.3f\n", size.c_str(), name, r.seconds,
                MiBPerSecond(r), r.peak_rss_kib, r.cpu_seconds, r.total_cpu_seconds);
  }
  std::printf("%-8s throughput %s/%s: %.2fx%s\n", size.c_str(), client_name, reference_name,
              MiBPerSecond(c.client) / MiBPerSecond(c.reference), goal);
  std::printf("%-8s cpu %s/%s: %.2fx, with the server: %.2fx\n", size.c_str(), reference_name,
              client_name, c.reference.cpu_seconds / c.client.cpu_seconds,
              c.reference.total_cpu_seconds / c.client.total_cpu_seconds);
  auto perByte = [](double seconds, size_t bytes) {
    return seconds * 1e9 / static_cast<double>(bytes);
  };
  std::printf("%-8s cpu per byte: %s %.2f ns (%.2f with the server), %s %.2f ns (%.2f)\n",
              size.c_str(), client_name, perByte(c.client.cpu_seconds, c.client.bytes),
              perByte(c.client.total_cpu_seconds, c.client.bytes), reference_name,
              perByte(c.reference.cpu_seconds, c.reference.bytes),
              perByte(c.reference.total_cpu_seconds, c.reference.bytes));
}

}  // namespace zorvex::bench
