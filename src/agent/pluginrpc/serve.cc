#include "agent/pluginrpc/serve.h"

#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/signalfd.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include "agent/pluginrpc/handshake.h"
#include "base/format.h"
#include "base/strings.h"

namespace zorvex::pluginrpc {

namespace {

void PrintError(const std::string& text) { fprintf(stderr, "plugin: %s\n", text.c_str()); }

std::string SysErrorText(const char* what) {
  return base::Sprintf("%s: %s", what, std::strerror(errno));
}

// The private directory holding the socket; removed with the socket on destruction.
class SocketDir {
 public:
  ~SocketDir() {
    if (!socket_.empty()) unlink(socket_.c_str());
    if (!dir_.empty()) rmdir(dir_.c_str());
  }

  base::Status Create() {
    std::string tmp = base::Getenv("TMPDIR");
    if (tmp.empty()) tmp = "/tmp";
    std::string pattern = tmp + "/zorvex-plugin-XXXXXX";
    // mkdtemp creates the directory with mode 0700: only this user can reach the socket.
    if (mkdtemp(pattern.data()) == nullptr) return base::Error(SysErrorText("mkdtemp"));
    dir_ = pattern;
    std::string socket = dir_ + "/plugin.sock";
    if (socket.size() >= sizeof(sockaddr_un{}.sun_path)) {
      return base::Errorf("socket path %q is too long for a Unix socket", socket);
    }
    socket_ = std::move(socket);
    return base::OkStatus();
  }

  const std::string& socket() const { return socket_; }

  void Remove() {
    if (!socket_.empty()) unlink(socket_.c_str());
    if (!dir_.empty()) rmdir(dir_.c_str());
    socket_.clear();
    dir_.clear();
  }

 private:
  std::string dir_;
  std::string socket_;
};

// Blocks until the host closes our standard input or SIGTERM or SIGINT arrives.
void WaitForEnd(int signal_fd) {
  pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {signal_fd, POLLIN, 0}};
  char buf[256];
  for (;;) {
    int n = poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if (fds[0].revents & POLLNVAL) {
      // No standard input to watch: only a signal ends the plugin.
      fds[0].fd = -1;
      continue;
    }
    if (fds[0].revents != 0) {
      ssize_t r = read(STDIN_FILENO, buf, sizeof buf);
      if (r == 0 || (r < 0 && errno != EINTR && errno != EAGAIN)) return;
    }
  }
}

}  // namespace

int Serve(const ServeConfig& config) {
  const HandshakeConfig& hc = config.Handshake;
  if (hc.MagicCookieKey.empty() || base::Getenv(hc.MagicCookieKey) != hc.MagicCookieValue) {
    fprintf(stderr,
            "This program is a plugin. It is not meant to be run directly: it is started by the "
            "program that uses it.\n");
    return 1;
  }

  if (config.Plugins.empty()) {
    PrintError("no plugins to serve");
    return 1;
  }

  // Before gRPC starts its threads, so that they inherit the mask and the signals reach only
  // the signal descriptor.
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGTERM);
  sigaddset(&mask, SIGINT);
  if (pthread_sigmask(SIG_BLOCK, &mask, nullptr) != 0) {
    PrintError("cannot block SIGTERM and SIGINT");
    return 1;
  }
  int signal_fd = signalfd(-1, &mask, SFD_CLOEXEC);
  if (signal_fd < 0) {
    PrintError(SysErrorText("signalfd"));
    return 1;
  }

  SocketDir dir;
  if (base::Status st = dir.Create(); !st.ok()) {
    PrintError(st.error().message());
    close(signal_fd);
    return 1;
  }

  GRPCBroker broker;
  RPCServer rpc;
  for (const auto& [name, plugin] : config.Plugins) {
    if (base::Status st = plugin->GRPCServer(broker, rpc); !st.ok()) {
      PrintError(base::Sprintf("plugin %q: %s", name, st.error().message()));
      close(signal_fd);
      return 1;
    }
  }
  grpc::ServerBuilder builder;
  builder.AddListeningPort("unix:" + dir.socket(), grpc::InsecureServerCredentials());
  for (const auto& service : rpc.services()) builder.RegisterService(service.get());
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (server == nullptr) {
    PrintError(base::Sprintf("cannot serve on %s", dir.socket()));
    close(signal_fd);
    return 1;
  }

  Handshake h;
  h.AppVersion = hc.ProtocolVersion;
  h.Address = dir.socket();
  const std::string line = FormatHandshake(h) + "\n";
  fputs(line.c_str(), stdout);
  fflush(stdout);
  dup2(STDERR_FILENO, STDOUT_FILENO);

  WaitForEnd(signal_fd);
  close(signal_fd);
  // The listening socket outlives its name; removing the name first leaves nothing behind
  // should the host have to kill us while a call still hangs.
  dir.Remove();
  // The host has let go of us; calls still running are ones it gave up on. Ending them at once
  // also drops the host's connection, which a graceful shutdown would wait for.
  server->Shutdown(std::chrono::system_clock::now());
  return 0;
}

}  // namespace zorvex::pluginrpc
