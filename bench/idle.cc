// What the updater costs while it waits between runs. Starts the binary on a sample
// configuration whose jobs wait minutes (in private mount and network namespaces, with the
// fixed configuration directory hidden, so nothing outside a temporary directory is touched),
// lets start-up settle, then reports over a window (60 s, or the seconds given as the first
// argument) its resident memory, the voluntary context switches of all its threads and the TCP
// sockets it holds, from /proc. Goals: no wake-up during the window, RssAnon at most 4 MiB, no
// socket open.
//
//   idle_bench [seconds]             starts the updater as above and measures it
//   idle_bench --pid PID [seconds]   measures a running updater (bench/upgrade_bench uses it
//                                    after a whole upgrade run), leaving it running
//   idle_bench --startup [runs]      start-up: the time from starting the updater (as above,
//                                    both jobs' first runs an hour away) until both jobs wait
//                                    for their first run, against the same start of /bin/true
//                                    (namespaces, shell, exec: what is not the updater's)
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The number after "<key>:" in a /proc status file, or -1.
long statusField(const std::string& status, const std::string& key) {
  size_t at = status.find("\n" + key + ":");
  if (at == std::string::npos) return -1;
  return std::strtol(status.c_str() + at + key.size() + 2, nullptr, 10);
}

// Voluntary context switches per thread id.
std::map<std::string, long> switchesByThread(pid_t pid) {
  std::map<std::string, long> out;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::string status = readFile(task.path().string() + "/status");
    std::string name = task.path().filename().string();
    size_t n = status.find("Name:\t");
    if (n != std::string::npos)
      name += " (" + status.substr(n + 6, status.find('\n', n) - n - 6) + ")";
    out[name] = statusField(status, "voluntary_ctxt_switches");
  }
  return out;
}

// The TCP sockets `pid` holds: its socket descriptors that its network namespace lists as TCP.
long tcpSockets(pid_t pid) {
  std::string base = "/proc/" + std::to_string(pid);
  std::vector<std::string> inodes;
  for (const char* table : {"/net/tcp", "/net/tcp6"}) {
    std::istringstream lines(readFile(base + table));
    std::string line;
    std::getline(lines, line);  // the heading
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      std::string field;
      for (int i = 0; i < 10 && (fields >> field); ++i) {
      }
      inodes.push_back("socket:[" + field + "]");
    }
  }
  long count = 0;
  std::error_code ec;
  for (const auto& fd : fs::directory_iterator(base + "/fd", ec)) {
    std::string link = fs::read_symlink(fd.path(), ec).string();
    if (!ec && std::find(inodes.begin(), inodes.end(), link) != inodes.end()) count++;
  }
  return count;
}

// Reports the memory, the wake-ups and the open TCP sockets of `pid` over `window` seconds.
void measure(pid_t pid, int window) {
  std::string proc = "/proc/" + std::to_string(pid) + "/status";
  std::string before = readFile(proc);
  auto switchesBefore = switchesByThread(pid);
  std::printf("idle: window %d s, %zu threads\n", window, switchesBefore.size());
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::seconds(window));
  std::string after = readFile(proc);
  auto switchesAfter = switchesByThread(pid);

  long total = 0;
  for (const auto& [thread, n] : switchesAfter) {
    auto was = switchesBefore.find(thread);
    long delta = n - (was == switchesBefore.end() ? 0 : was->second);
    total += delta;
    std::printf("  thread %-32s voluntary switches %ld\n", thread.c_str(), delta);
  }
  std::printf("VmRSS   %ld kB -> %ld kB\n", statusField(before, "VmRSS"),
              statusField(after, "VmRSS"));
  std::printf("RssAnon %ld kB -> %ld kB (goal <= 4096 kB)\n", statusField(before, "RssAnon"),
              statusField(after, "RssAnon"));
  std::printf("voluntary context switches during the window: %ld (goal 0)\n", total);
  std::printf("TCP sockets open while idle: %ld (goal 0)\n", tcpSockets(pid));
}

// Writes a configuration into `dir` whose heartbeat first runs after `heartbeatDelay` seconds.
std::string writeConfig(const std::string& dir, int heartbeatDelay) {
  std::string config = dir + "/updater.yml";
  std::ofstream(config) << "agent:\n"
                        << "  log_dir:\n    linux: " << dir << "/log\n"
                        << "  heartbeat_interval: 600\n"
                        << "  heartbeat_init_delay: " << heartbeatDelay << "\n"
                        << "  heartbeat_init_jitter: 1\n"
                        << "  upgrade_interval: 3600\n"
                        << "  upgrade_init_delay: 3600\n"
                        << "  upgrade_init_jitter: 120\n"
                        << "  cache_dir:\n    linux: " << dir << "/cache\n";
  return config;
}

// Starts `program` (its arguments after it) in private mount and network namespaces with the
// fixed configuration directory hidden, its standard error into `dir`/output.
pid_t startIsolated(const std::string& dir, const std::vector<std::string>& program) {
  pid_t pid = ::fork();
  if (pid == 0) {
    std::freopen((dir + "/output").c_str(), "w", stderr);
    std::vector<const char*> argv = {"unshare",
                                     "-m",
                                     "-n",
                                     "sh",
                                     "-c",
                                     "if [ -d /etc/zorvex-cloud-agent ]; then mount -t tmpfs "
                                     "tmpfs /etc/zorvex-cloud-agent; fi; exec \"$@\"",
                                     "sh"};
    for (const auto& arg : program) argv.push_back(arg.c_str());
    argv.push_back(nullptr);
    ::execvp("unshare", const_cast<char* const*>(argv.data()));
    ::_exit(127);
  }
  return pid;
}

double millisecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Start-up time over `runs` starts: until both jobs log that they wait for their first run,
// against the isolated start of /bin/true until it ends.
int startup(int runs) {
  std::vector<double> updater, reference;
  for (int run = 0; run < runs; ++run) {
    char tmpl[] = "/tmp/zorvex-startup-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return 1;
    std::string dir = tmpl;
    std::string config = writeConfig(dir, 3600);

    auto start = std::chrono::steady_clock::now();
    pid_t pid = startIsolated(dir, {"/bin/true"});
    int status = 0;
    ::waitpid(pid, &status, 0);
    reference.push_back(millisecondsSince(start));

    std::string logPath = dir + "/log/updater.log";
    start = std::chrono::steady_clock::now();
    pid = startIsolated(dir, {ZORVEX_UPDATER_BINARY, "-agent-config=" + config});
    bool waiting = false;
    while (!waiting && millisecondsSince(start) < 10000) {
      std::string log = readFile(logPath);
      waiting = log.find("before scheduling heartbeater") != std::string::npos &&
                log.find("before scheduling upgrader") != std::string::npos;
      if (!waiting) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    double took = millisecondsSince(start);
    ::kill(pid, SIGTERM);
    ::waitpid(pid, &status, 0);
    fs::remove_all(dir);
    if (!waiting) {
      std::printf("startup: the updater did not reach its first wait within 10 s\n");
      return 1;
    }
    updater.push_back(took);
  }
  double u = median(updater), r = median(reference);
  std::printf(
      "startup (median of %d): updater until both jobs wait %.1f ms, /bin/true %.1f ms, "
      "updater's own %.1f ms (ratio %.2fx)\n",
      runs, u, r, u - r, u / r);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 && std::string(argv[1]) == "--pid") {
    int window = argc > 3 ? std::atoi(argv[3]) : 60;
    measure(static_cast<pid_t>(std::atoi(argv[2])), window > 0 ? window : 60);
    return 0;
  }
  if (argc > 1 && std::string(argv[1]) == "--startup") {
    int runs = argc > 2 ? std::atoi(argv[2]) : 20;
    return startup(runs > 0 ? runs : 20);
  }
  int window = argc > 1 ? std::atoi(argv[1]) : 60;
  if (window <= 0) window = 60;

  char tmpl[] = "/tmp/zorvex-idle-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  std::string dir = tmpl;
  std::string config = writeConfig(dir, 0);
  pid_t pid = startIsolated(dir, {ZORVEX_UPDATER_BINARY, "-agent-config=" + config});

  // Start-up: both jobs registered or waiting, then a moment for the first heartbeat run.
  std::string logPath = dir + "/log/updater.log";
  for (int i = 0; i < 500; ++i) {
    std::string log = readFile(logPath);
    if (log.find("Scheduling heartbeater") != std::string::npos &&
        log.find("before scheduling upgrader") != std::string::npos) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));

  measure(pid, window);

  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  std::printf("exit status after SIGTERM: %d\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  fs::remove_all(dir);
  return 0;
}
