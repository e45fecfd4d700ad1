/*
 * Starts a plugin process and connects the host to it over gRPC. Start makes two close-on-exec
 * pipes and spawns the command with them as the child's standard input and output, with the magic
 * cookie in its environment. It then reads one handshake line, checks the socket's directory and
 * connects, all within one StartTimeout deadline. The Client keeps the write end of the child's
 * standard input; Kill closes it to ask the plugin to end, reaps the process (sending SIGKILL
 * after KillGrace) and records how it ended. Dispense hands each contract the client's done
 * signal, broker and channel.
 */
#include "agent/pluginrpc/client.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include "base/file.h"
#include "base/process.h"
#include "base/strings.h"

extern char** environ;

namespace zorvex::pluginrpc {

namespace {

// A handshake line is short; anything longer is not one.
constexpr size_t kMaxHandshakeLine = 4096;

// The error number is passed in rather than read from errno, because posix_spawnp returns its
// error instead of setting errno.
base::Error SysError(const std::string& what, int err) {
  return base::Errorf("%s: %s", what, std::strerror(err)).WithKind(base::ErrorKind::kIo);
}

// Reuses CommandResult only for its wording: a death by signal gives exit code -1 and the signal
// number, a normal end gives the exit status.
std::string ExitText(int status) {
  base::CommandResult r;
  if (WIFSIGNALED(status)) {
    r.exit_code = -1;
    r.term_signal = WTERMSIG(status);
  } else {
    r.exit_code = WEXITSTATUS(status);
  }
  return r.StatusText();
}

// The environment of the plugin: ours with the magic cookie set.
std::vector<std::string> PluginEnv(const HandshakeConfig& hc) {
  std::vector<std::string> env;
  // The prefix includes '=', so key "K" drops an inherited "K=old" but keeps "K2=x"; exactly one
  // cookie entry remains, holding the host's value.
  const std::string prefix = hc.MagicCookieKey + "=";
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (!base::HasPrefix(*e, prefix)) env.emplace_back(*e);
  }
  env.push_back(prefix + hc.MagicCookieValue);
  return env;
}

// Reads one line from `fd` until `deadline`. An end of file before the newline is an error that
// the caller completes with the plugin's exit status.
base::Result<std::string> ReadLine(int fd, std::chrono::steady_clock::time_point deadline,
                                   bool* eof) {
  std::string line;
  char buf[512];
  *eof = false;
  for (;;) {
    // The time left is recomputed on every pass, so EINTR retries and partial reads all share the
    // one deadline.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return base::Error("timed out waiting for the plugin's handshake", base::ErrorKind::kTimeout);
    }
    pollfd p = {fd, POLLIN, 0};
    int n = poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError("poll", errno);
    }
    // A poll that returns 0 has used up the time left; the next pass then returns the timeout.
    if (n == 0) continue;
    ssize_t r = read(fd, buf, sizeof buf);
    if (r < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return SysError("read", errno);
    }
    if (r == 0) {
      *eof = true;
      return base::Error("plugin exited before its handshake", base::ErrorKind::kIo);
    }
    line.append(buf, static_cast<size_t>(r));
    // Text after the first newline in the same read is discarded; the caller closes the pipe right
    // after.
    if (size_t nl = line.find('\n'); nl != std::string::npos) return line.substr(0, nl);
    // Checked only after the newline search, so a line that ends within the current read is still
    // accepted.
    if (line.size() > kMaxHandshakeLine) {
      return base::Error("plugin's handshake line is too long", base::ErrorKind::kDecode);
    }
  }
}

// The socket must sit in a directory only this user can enter, so that no other user can have
// put it there or talk to the plugin through it.
base::Status CheckSocketIsPrivate(const std::string& socket) {
  struct stat st;
  const std::string dir = base::DirName(socket);
  if (lstat(dir.c_str(), &st) != 0) return SysError("lstat " + dir, errno);
  // lstat means a symlink to a directory fails the check; mode 0700 passes, while 0755 fails on
  // its group and other bits.
  if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
    return base::Errorf("plugin socket directory %s is not private to this user", dir)
        .WithKind(base::ErrorKind::kInvalidArgument);
  }
  // lstat again, so a symlink at the socket path is refused rather than followed.
  if (lstat(socket.c_str(), &st) != 0) return SysError("lstat " + socket, errno);
  if (!S_ISSOCK(st.st_mode)) {
    return base::Errorf("plugin socket %s is not a socket", socket)
        .WithKind(base::ErrorKind::kInvalidArgument);
  }
  return base::OkStatus();
}

}  // namespace

Client::Client(ClientConfig config, pid_t pid, int stdin_fd)
    : config_(std::move(config)), pid_(pid), stdin_fd_(stdin_fd) {}

Client::~Client() { Kill(); }

base::Result<std::unique_ptr<Client>> Client::Start(ClientConfig config) {
  if (config.Cmd.empty()) {
    return base::Error("no plugin command", base::ErrorKind::kInvalidArgument);
  }
  int in[2];
  int out[2];
  // dup2 clears close-on-exec on the child's copies, so the plugin gets only its standard input
  // and output; the other pipe ends stay out of every spawned program.
  if (pipe2(in, O_CLOEXEC) != 0) return SysError("pipe", errno);
  base::UniqueFd in_read(in[0]), in_write(in[1]);
  if (pipe2(out, O_CLOEXEC) != 0) return SysError("pipe", errno);
  base::UniqueFd out_read(out[0]), out_write(out[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_read.get(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out_write.get(), STDOUT_FILENO);
  std::vector<std::string> env = PluginEnv(config.Handshake);
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  // data() points into env and config.Cmd, which must stay alive until posix_spawnp returns.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> argv;
  argv.reserve(config.Cmd.size() + 1);
  for (auto& a : config.Cmd) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The plugin starts with no blocked and no ignored signals, whatever the host's threads use.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  // With the full set, every signal the host handles or ignores starts in the plugin with its
  // default action.
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return SysError("start plugin " + config.Cmd[0], rc);
  // The parent must close its copy of the write end of the plugin's output, or ReadLine would
  // never see end of file when the plugin exits.
  in_read.reset();
  out_write.reset();

  const auto deadline = std::chrono::steady_clock::now() + config.StartTimeout;
  // From here on, every failing return destroys the Client, and its destructor kills and reaps the
  // plugin.
  std::unique_ptr<Client> client(new Client(std::move(config), pid, in_write.release()));
  bool eof = false;
  base::Result<std::string> line = ReadLine(out_read.get(), deadline, &eof);
  out_read.reset();
  if (!line.ok()) {
    if (!eof) return std::move(line).error();
    // Reaping first lets the error carry how the plugin ended, e.g. "plugin exited before its
    // handshake (exit status 1)".
    client->Kill();
    return base::Errorf("%s (%s)", line.error().message(), client->exit_text_)
        .WithKind(line.error().kind());
  }
  base::Result<Handshake> h =
      ParseHandshake(line.value(), client->config_.Handshake.ProtocolVersion);
  if (!h.ok()) return std::move(h).error();
  client->handshake_ = std::move(h).value();
  if (base::Status st = CheckSocketIsPrivate(client->handshake_.Address); !st.ok()) {
    return st.error();
  }

  client->channel_ =
      grpc::CreateChannel("unix:" + client->handshake_.Address, grpc::InsecureChannelCredentials());
  // WaitForConnected takes a system_clock deadline, so the time left on the steady deadline is
  // carried over.
  const auto system_deadline =
      std::chrono::system_clock::now() + (deadline - std::chrono::steady_clock::now());
  if (!client->channel_->WaitForConnected(system_deadline)) {
    return base::Errorf("cannot connect to plugin at %s", client->handshake_.Address)
        .WithKind(base::ErrorKind::kTransport);
  }
  return client;
}

base::Result<std::any> Client::Dispense(const std::string& name) {
  auto it = config_.Plugins.find(name);
  if (it == config_.Plugins.end()) {
    return base::Errorf("unknown plugin type: %s", name).WithKind(base::ErrorKind::kNotFound);
  }
  return it->second->GRPCClient(done_, broker_, channel_);
}

void Client::Kill() {
  // The lock is held through the whole wait, so a concurrent caller blocks until the first Kill
  // finishes and then returns at once.
  std::lock_guard<std::mutex> lock(mu_);
  if (exited_) return;
  // Raised first so that host views waiting on it can stop before the process is gone.
  done_.Raise();
  if (stdin_fd_ >= 0) close(stdin_fd_);
  stdin_fd_ = -1;
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + config_.KillGrace;
  for (;;) {
    pid_t r = waitpid(pid_, &status, WNOHANG);
    // A waitpid error other than EINTR (such as ECHILD) stops the wait with status still 0.
    if (r == pid_ || (r < 0 && errno != EINTR)) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid_, SIGKILL);
      // After SIGKILL, a blocking waitpid, retried on EINTR, reaps the process.
      while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  exit_text_ = ExitText(status);
  exited_ = true;
}

}  // namespace zorvex::pluginrpc
