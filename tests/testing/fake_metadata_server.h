// In-process HTTP services on the loopback interface for tests: a server whose routes are data
// (path, reply, header rules) and the platform's instance metadata service built on it.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace zorvex::testing {

struct HttpReply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::map<std::string, std::string> headers;
  // Waited before answering; cut short when the server stops.
  std::chrono::milliseconds delay{0};
  // When larger than the body: the length announced, after which the connection is dropped,
  // so the client sees a body cut short.
  std::optional<size_t> declared_length;
};

struct Route {
  std::string method = "GET";
  std::string path;  // matched exactly
  HttpReply reply;
  // Requests carrying one of these headers get `refusal` instead.
  std::vector<std::string> refused_headers;
  // Requests without these headers (name -> exact value) get `refusal` instead.
  std::map<std::string, std::string> required_headers;
  // Requests whose body contains one of these texts get `refusal` instead.
  std::vector<std::string> refused_body_texts;
  HttpReply refusal{401, "{\"code\":\"NotAuthenticated\"}"};
};

struct RecordedRequest {
  std::string method;
  std::string path;
  std::multimap<std::string, std::string> headers;
  std::string body;
  bool HasHeader(const std::string& name) const;
  std::string Header(const std::string& name) const;
};

// An HTTP server on 127.0.0.1 with an ephemeral port, answering from its route table; a
// request without a route gets 404. Every request is recorded.
class LoopbackHttpServer {
 public:
  LoopbackHttpServer();
  ~LoopbackHttpServer();
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  int port() const { return port_; }
  // "127.0.0.1:<port>"
  std::string host() const;

  // Adds the route, replacing one with the same method and path.
  void SetRoute(Route route);
  void RemoveRoute(const std::string& method, const std::string& path);
  void ClearRoutes();

  std::vector<RecordedRequest> Requests() const;
  size_t RequestCount() const;
  size_t RequestCount(const std::string& path) const;
  void ClearRequests();

  // Stops listening: later requests find no one at the port.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

// The instance metadata service: "/wmk/v2/..." expects "Authorization: Bearer Zorvex" (and
// answers 401 without it), "/wmk/v1/..." takes any request.
class FakeMetadataServer {
 public:
  enum class Version { kV1, kV2 };

  FakeMetadataServer() = default;

  LoopbackHttpServer& http() { return http_; }
  // The value for the metadataIp override: "127.0.0.1:<port>".
  std::string host() const { return http_.host(); }

  // Serves `reply` at the path below one version's prefix ("instance/", "identity/cert.pem").
  void Serve(Version version, const std::string& path, HttpReply reply);
  // Serves `body` with status 200 below both prefixes.
  void ServeBoth(const std::string& path, const std::string& body,
                 const std::string& content_type = "application/json");
  // Takes the path away from one version: requests get 404.
  void Remove(Version version, const std::string& path);
  // Version 2 refuses every request that carries an Authorization header, as a service that
  // does not know the header would.
  void RefuseAuthorization(const std::string& path, int status = 400);

  // The documents and files of the service, on both versions.
  void SetInstance(const std::string& json) { ServeBoth("instance/", json); }
  void SetIdentity(const std::string& json) { ServeBoth("identity/", json); }
  void SetRegion(const std::string& text) { ServeBoth("instance/region", text, "text/plain"); }
  void SetRegionInfo(const std::string& json) { ServeBoth("instance/regionInfo", json); }
  void SetCertPem(const std::string& pem) { ServeBoth("identity/cert.pem", pem, "text/plain"); }
  void SetKeyPem(const std::string& pem) { ServeBoth("identity/key.pem", pem, "text/plain"); }
  void SetIntermediatePem(const std::string& pem) {
    ServeBoth("identity/intermediate.pem", pem, "text/plain");
  }

  static std::string Prefix(Version version);
  // Requests that reached one version's path.
  size_t RequestCount(Version version, const std::string& path) const;
  size_t RequestCount() const { return http_.RequestCount(); }

  void Stop() { http_.Stop(); }

 private:
  LoopbackHttpServer http_;
};

}  // namespace zorvex::testing
