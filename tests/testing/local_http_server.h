// In-process HTTP and HTTPS servers on 127.0.0.1 for tests of real exchanges, and a raw TCP
// server for misbehaving peers (a reset, a hang-up without an answer).
#pragma once

#include <httplib.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "testing/test_pki.h"

namespace zorvex::testing {

class LocalHTTPServer {
 public:
  // Plain HTTP.
  LocalHTTPServer();
  // HTTPS with the given server certificate; with `client_ca_pem`, clients must present a
  // certificate issued by it.
  explicit LocalHTTPServer(const TestKeyPair& server_cert, const std::string& client_ca_pem = "");
  ~LocalHTTPServer();
  LocalHTTPServer(const LocalHTTPServer&) = delete;
  LocalHTTPServer& operator=(const LocalHTTPServer&) = delete;

  // Register handlers before Start().
  httplib::Server& server() { return *server_; }
  // Binds to a free port on 127.0.0.1 and serves on a thread; returns when it accepts.
  void Start();
  void Stop();
  // A TLS server presents this certificate (and key) on the connections it accepts from now on.
  void ReplaceServerCertificate(const TestKeyPair& server_cert);

  int port() const { return port_; }
  // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT".
  std::string base_url() const;
  // "127.0.0.1:PORT"
  std::string host_port() const;

 private:
  bool tls_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
};

// Accepts connections on 127.0.0.1 and hands each accepted socket to `handler` on the server
// thread (one at a time); the handler owns the socket.
class RawTCPServer {
 public:
  explicit RawTCPServer(std::function<void(int fd)> handler);
  ~RawTCPServer();
  RawTCPServer(const RawTCPServer&) = delete;
  RawTCPServer& operator=(const RawTCPServer&) = delete;

  int port() const { return port_; }
  std::string base_url() const;
  int accepted() const { return accepted_.load(); }

  // Handlers: read the request head, then close with a TCP reset / close without answering.
  static void ResetAfterRequest(int fd);
  static void CloseAfterRequest(int fd);
  // Reads one request head as it arrived: method, the target exactly as on the request line,
  // and the headers. False when the peer closed or sent no complete head within two seconds.
  static bool ReadRequestHead(int fd, httplib::Request* out);

 private:
  void Loop();
  std::function<void(int)> handler_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

}  // namespace zorvex::testing
