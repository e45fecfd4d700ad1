/*
 * Runs httplib servers on loopback, plain or TLS, reading the TLS material from PEM with OpenSSL
 * and able to swap the server certificate while running, plus a raw TCP server whose handlers
 * misbehave at the socket level. A LocalHTTPServer is constructed, given handlers through
 * server(), started on a thread by Start, and stopped and joined by Stop or the destructor.
 * RawTCPServer accepts from its constructor on, polling every 20 ms so the stop flag is seen, and
 * runs the handler inline, so a slow handler delays the next accept. The request-head parser and
 * both closing handlers share a reader that collects bytes up to the blank line.
 */
#include "testing/local_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <stdexcept>

#include "testing/wait_until.h"

namespace zorvex::testing {

namespace {

// Null on unreadable PEM; the BIO is freed either way and the caller owns the certificate.
X509* ReadCert(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return cert;
}

EVP_PKEY* ReadKey(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return key;
}

}  // namespace

LocalHTTPServer::LocalHTTPServer() : tls_(false), server_(std::make_unique<httplib::Server>()) {}

LocalHTTPServer::LocalHTTPServer(const TestKeyPair& server_cert, const std::string& client_ca_pem)
    : tls_(true) {
  X509* cert = ReadCert(server_cert.cert_pem);
  EVP_PKEY* key = ReadKey(server_cert.key_pem);
  X509_STORE* store = nullptr;
  // With an empty `client_ca_pem` the store stays null and no client certificate is asked for.
  if (!client_ca_pem.empty()) {
    store = X509_STORE_new();
    X509* ca = ReadCert(client_ca_pem);
    X509_STORE_add_cert(store, ca);
    X509_free(ca);
  }
  // The server takes its own references to the certificate and key, and owns the store.
  server_ = std::make_unique<httplib::SSLServer>(cert, key, store);
  X509_free(cert);
  EVP_PKEY_free(key);
  // Throwing here makes a bad certificate or key fail the test at construction, not at the first
  // connection.
  if (!server_->is_valid()) throw std::runtime_error("test HTTPS server: invalid TLS setup");
}

LocalHTTPServer::~LocalHTTPServer() { Stop(); }

void LocalHTTPServer::ReplaceServerCertificate(const TestKeyPair& server_cert) {
  // Only the TLS constructor creates an SSLServer, so the cast tells the two kinds apart.
  auto* tls = dynamic_cast<httplib::SSLServer*>(server_.get());
  if (tls == nullptr) throw std::runtime_error("test HTTP server: no TLS to replace");
  X509* cert = ReadCert(server_cert.cert_pem);
  EVP_PKEY* key = ReadKey(server_cert.key_pem);
  // The key is set after the certificate because OpenSSL checks it against the certificate already
  // set; && skips the key when the certificate is refused. Only handshakes after this see the
  // change.
  bool ok = SSL_CTX_use_certificate(tls->ssl_context(), cert) == 1 &&
            SSL_CTX_use_PrivateKey(tls->ssl_context(), key) == 1;
  X509_free(cert);
  EVP_PKEY_free(key);
  if (!ok) throw std::runtime_error("test HTTPS server: invalid replacement certificate");
}

void LocalHTTPServer::Start() {
  port_ = server_->bind_to_any_port("127.0.0.1");
  // A port of zero or below means the bind failed.
  if (port_ <= 0) throw std::runtime_error("test HTTP server: can not bind");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  if (!WaitUntil([&] { return server_->is_running(); }, std::chrono::seconds(20))) {
    throw std::runtime_error("test HTTP server: not running 20 s after it was started");
  }
}

void LocalHTTPServer::Stop() {
  // The thread exists only after Start, so this makes Stop harmless before Start and on a second
  // call.
  if (thread_.joinable()) {
    server_->stop();
    thread_.join();
  }
}

std::string LocalHTTPServer::base_url() const {
  return std::string(tls_ ? "https://" : "http://") + host_port();
}

std::string LocalHTTPServer::host_port() const { return "127.0.0.1:" + std::to_string(port_); }

RawTCPServer::RawTCPServer(std::function<void(int)> handler) : handler_(std::move(handler)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The zeroed address leaves port 0, letting the kernel pick a free port that getsockname reads
  // back.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 16) != 0) {
    throw std::runtime_error("raw TCP server: can not listen");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { Loop(); });
}

RawTCPServer::~RawTCPServer() {
  // Loop sees the flag within one 20 ms poll, unless a handler is still running; the listening
  // socket is closed only after the join.
  stop_ = true;
  thread_.join();
  ::close(listen_fd_);
}

std::string RawTCPServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void RawTCPServer::Loop() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // A timeout (0) or an error loops back to recheck stop_.
    if (::poll(&p, 1, 20) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Counted before the handler runs, so a test sees the connection even while the handler hangs.
    accepted_++;
    handler_(fd);
  }
}

namespace {

// Each poll waits up to two seconds, so the limit is per chunk, not for the whole head; the result
// may include bytes past the blank line, and is empty on silence, error or peer close.
std::string ReadHead(int fd) {
  std::string head;
  char buf[4096];
  while (head.find("\r\n\r\n") == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 2000) <= 0) return "";
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return "";
    head.append(buf, static_cast<size_t>(n));
  }
  return head;
}

}  // namespace

bool RawTCPServer::ReadRequestHead(int fd, httplib::Request* out) {
  std::string head = ReadHead(fd);
  size_t end = head.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  // Keeps the last header line's CRLF, so the loop below finds an end for every line, and drops
  // any body bytes.
  head.resize(end + 2);
  size_t eol = head.find("\r\n");
  std::string line = head.substr(0, eol);
  size_t sp1 = line.find(' ');
  size_t sp2 = line.rfind(' ');
  // The request line is split at its first and last space. Example: "GET /a HTTP/1.1" gives method
  // GET and target "/a"; a line with a single space is rejected.
  if (sp1 == std::string::npos || sp2 == sp1) return false;
  out->method = line.substr(0, sp1);
  out->target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  for (size_t at = eol + 2; at < head.size();) {
    size_t next = head.find("\r\n", at);
    std::string field = head.substr(at, next - at);
    at = next + 2;
    size_t colon = field.find(':');
    if (colon == std::string::npos) continue;
    // Leading blanks and tabs are stripped from the value, trailing ones kept; a line without a
    // colon was skipped above.
    size_t v = field.find_first_not_of(" \t", colon + 1);
    out->headers.emplace(field.substr(0, colon),
                         v == std::string::npos ? std::string() : field.substr(v));
  }
  return true;
}

void RawTCPServer::ResetAfterRequest(int fd) {
  ReadHead(fd);
  // Lingering on with a zero timeout makes close() send a TCP reset instead of a normal FIN.
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
}

void RawTCPServer::CloseAfterRequest(int fd) {
  // A plain close sends FIN, so the client reads end of stream without any answer.
  ReadHead(fd);
  ::close(fd);
}

}  // namespace zorvex::testing
