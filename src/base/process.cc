/*
 * Runs outside programs through posix_spawn and reports how they ended, next to PATH lookup and
 * two process queries. Run resolves argv[0] with LookPath, points the child's standard streams at
 * /dev/null, a log file or a pipe, builds its environment with BuildEnv, spawns it, drains the
 * pipe and only then waits for it.
 */
#include "base/process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <map>

#include "base/format.h"
#include "base/oserror.h"
#include "base/strings.h"

// The inherited environment, the base of every child's environment in BuildEnv.
extern char** environ;

namespace zorvex::base {

std::string CommandResult::StatusText() const {
  // A signal decides the text whatever exit_code holds; glibc's "Killed" for SIGKILL becomes
  // "signal: killed".
  if (term_signal != 0) {
    const char* name = strsignal(term_signal);
    std::string text = name ? name : ("signal " + std::to_string(term_signal));
    if (!text.empty())
      text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return "signal: " + text;
  }
  return "exit status " + std::to_string(exit_code);
}

Result<std::string> LookPath(const std::string& file) {
  // 0 when `p` is a file this process may run, otherwise the reason it is not, read at once
  // so that no later call can change errno first.
  auto whyNotExecutable = [](const std::string& p) -> int {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return errno;
    // access(X_OK) succeeds on a searchable directory, so directories are turned down first.
    if (S_ISDIR(st.st_mode)) return EISDIR;
    if (::access(p.c_str(), X_OK) != 0) return errno;
    return 0;
  };
  if (file.find('/') != std::string::npos) {
    const int err = whyNotExecutable(file);
    if (err == 0) return file;
    return Errorf("exec: %q: %s", file, ErrnoText(err))
        .WithKind(err == ENOENT ? ErrorKind::kNotFound : ErrorKind::kIo);
  }
  // An unset or empty PATH splits into one empty entry, which means the current directory, so
  // LookPath("ls") tries "./ls"; a candidate's own failure is not reported.
  for (const auto& dir : Split(Getenv("PATH"), ":")) {
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + file;
    if (whyNotExecutable(candidate) == 0) return candidate;
  }
  return Errorf("exec: %q: executable file not found in $PATH", file)
      .WithKind(ErrorKind::kNotFound);
}

namespace {

// Holders that destroy the spawn file actions and attributes on every return path, early errors
// included.
struct FileActions {
  posix_spawn_file_actions_t fa;
  FileActions() { posix_spawn_file_actions_init(&fa); }
  ~FileActions() { posix_spawn_file_actions_destroy(&fa); }
};
struct SpawnAttr {
  posix_spawnattr_t attr;
  SpawnAttr() { posix_spawnattr_init(&attr); }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr); }
};

// A name keeps the position it first had and its last value wins: PATH=/bin, HOME=/root inherited
// plus HOME=/tmp, LANG=C extra gives PATH=/bin, HOME=/tmp, LANG=C.
std::vector<std::string> BuildEnv(const std::vector<std::string>& extra) {
  std::map<std::string, std::string> vars;
  std::vector<std::string> order;
  for (char** e = environ; e && *e; ++e) {
    std::string kv(*e);
    std::string name = kv.substr(0, kv.find('='));
    if (!vars.count(name)) order.push_back(name);
    vars[name] = kv;
  }
  for (const auto& kv : extra) {
    std::string name = kv.substr(0, kv.find('='));
    if (!vars.count(name)) order.push_back(name);
    vars[name] = kv;
  }
  std::vector<std::string> out;
  out.reserve(order.size());
  for (const auto& n : order) out.push_back(vars[n]);
  return out;
}

}  // namespace

Result<CommandResult> SystemCommandRunner::Run(const CommandSpec& spec) {
  if (spec.argv.empty()) return Error("exec: no command", ErrorKind::kInvalidArgument);
  auto path = LookPath(spec.argv[0]);
  if (!path.ok()) return path.error();

  FileActions actions;
  SpawnAttr attr;
  int pipe_fds[2] = {-1, -1};
  posix_spawn_file_actions_addopen(&actions.fa, 0, "/dev/null", O_RDONLY, 0);
  if (!spec.output_path.empty()) {
    posix_spawn_file_actions_addopen(&actions.fa, 1, spec.output_path.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0644);
    // Standard error is a duplicate of the just-opened standard output, so both share one
    // append-mode file.
    posix_spawn_file_actions_adddup2(&actions.fa, 1, 2);
  } else if (spec.capture_output) {
    // O_CLOEXEC keeps both pipe ends out of the program; the dup2 copies on descriptors 1 and 2
    // are not close-on-exec.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
      return Errorf("pipe: %s", ErrnoText(errno)).WithKind(ErrorKind::kIo);
    }
    posix_spawn_file_actions_adddup2(&actions.fa, pipe_fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions.fa, pipe_fds[1], 2);
  } else {
    posix_spawn_file_actions_addopen(&actions.fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions.fa, 1, 2);
  }
  // Nothing else of this process reaches the command: libcurl's pooled sockets are not
  // close-on-exec, and an installer can start daemons that live for years.
  posix_spawn_file_actions_addclosefrom_np(&actions.fa, 3);
  // The child starts with no signal blocked and each signal at its default action, whatever this
  // process blocks or ignores.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (spec.new_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr.attr, 0);
  }
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr.attr, &none);
  posix_spawnattr_setsigdefault(&attr.attr, &all);
  posix_spawnattr_setflags(&attr.attr, flags);

  std::vector<std::string> env = BuildEnv(spec.extra_env);
  std::vector<char*> argv_c, env_c;
  for (const auto& a : spec.argv) argv_c.push_back(const_cast<char*>(a.c_str()));
  argv_c.push_back(nullptr);
  for (const auto& e : env) env_c.push_back(const_cast<char*>(e.c_str()));
  env_c.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, path->c_str(), &actions.fa, &attr.attr, argv_c.data(), env_c.data());
  // The parent's write end is closed whether or not the spawn worked; left open, the read loop
  // below would never see end of file.
  if (pipe_fds[1] >= 0) ::close(pipe_fds[1]);
  if (rc != 0) {
    if (pipe_fds[0] >= 0) ::close(pipe_fds[0]);
    return Errorf("fork/exec %s: %s", *path, ErrnoText(rc)).WithKind(ErrorKind::kIo);
  }
  CommandResult result;
  result.pid = pid;
  // Draining before waitpid matters: a child that fills the pipe buffer blocks on its writes and
  // never exits. Reading stops once every holder of the write end has closed it.
  if (pipe_fds[0] >= 0) {
    char buf[4096];
    while (true) {
      ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
      if (n > 0) {
        result.output.append(buf, static_cast<size_t>(n));
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        break;
      }
    }
    ::close(pipe_fds[0]);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Errorf("wait: %s", ErrnoText(errno)).WithKind(ErrorKind::kIo);
  }
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.exit_code = -1;
    result.term_signal = WTERMSIG(status);
  }
  return result;
}

// One runner for the whole process, made on the first call; the local static's initialisation is
// thread-safe.
std::shared_ptr<CommandRunner> DefaultCommandRunner() {
  static const auto runner = std::make_shared<SystemCommandRunner>();
  return runner;
}

Result<std::string> Getwd() {
  std::string buf(4096, '\0');
  // getcwd fails with ERANGE when the path needs more than 4096 bytes; on success the buffer is
  // cut at the terminating null.
  if (::getcwd(buf.data(), buf.size()) == nullptr) {
    return Errorf("getwd: %s", ErrnoText(errno)).WithKind(ErrorKind::kIo);
  }
  buf.resize(std::strlen(buf.c_str()));
  return buf;
}

Result<std::string> Executable() {
  std::string buf(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  // readlink adds no null and truncates without error, so a result filling the whole buffer counts
  // as too long.
  if (n < 0 || static_cast<size_t>(n) >= buf.size()) {
    return Errorf("readlink /proc/self/exe: %s", ErrnoText(n < 0 ? errno : ENAMETOOLONG))
        .WithKind(ErrorKind::kIo);
  }
  buf.resize(static_cast<size_t>(n));
  return buf;
}

}  // namespace zorvex::base
