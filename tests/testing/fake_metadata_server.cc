/*
 * Serves HTTP on loopback from a table of routes keyed by method and path, and builds the metadata
 * service on top by turning a version and a relative path into such routes. Each request is
 * recorded and its route copied out under the mutex, then the reply is chosen and written without
 * the lock, so tests may change routes while requests are in flight. A route's header and body
 * rules can swap its normal reply for its refusal; a delay waits on the stop signal, and a
 * declared length longer than the body drops the connection mid-body. Stop raises that signal
 * before stopping the server and runs at most once.
 */
#include "testing/fake_metadata_server.h"

#include <httplib.h>

#include <thread>
#include <utility>

#include "base/clock.h"
#include "base/strings.h"

namespace zorvex::testing {

// Header names are compared with base::EqualFold, so any casing the client sends matches.
bool RecordedRequest::HasHeader(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (base::EqualFold(k, name)) return true;
  }
  return false;
}

// Returns the first match in multimap order, or empty; an empty value and an absent header look
// alike here, which is why Handle checks HasHeader first.
std::string RecordedRequest::Header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (base::EqualFold(k, name)) return v;
  }
  return {};
}

struct LoopbackHttpServer::Impl {
  httplib::Server server;
  std::thread thread;
  base::StopSignal stopping;
  mutable std::mutex mu;
  // Lookup is exact on the (method, path) pair: no patterns, and one path may hold a different
  // route per method.
  std::map<std::pair<std::string, std::string>, Route> routes;
  std::vector<RecordedRequest> requests;
  bool stopped = false;

  void Handle(const httplib::Request& req, httplib::Response& res) {
    // Recorded before the route lookup, so requests that end in 404 are counted as well.
    RecordedRequest recorded{req.method, req.path, {}, req.body};
    for (const auto& [k, v] : req.headers) recorded.headers.emplace(k, v);
    std::optional<Route> route;
    {
      std::lock_guard lock(mu);
      requests.push_back(recorded);
      auto it = routes.find({req.method, req.path});
      // Copied by value so the lock can be dropped; a SetRoute or RemoveRoute arriving meanwhile
      // does not change this reply.
      if (it != routes.end()) route = it->second;
    }
    if (!route) {
      res.status = 404;
      res.set_content("{\"code\":\"NotFound\"}", "application/json");
      return;
    }
    // Each violated rule switches to the refusal and no later rule switches back. Example: on a
    // version 2 route, a request with "Authorization: Bearer other" fails the required-header
    // check and gets 401 NotAuthenticated.
    const HttpReply* reply = &route->reply;
    for (const auto& name : route->refused_headers) {
      if (recorded.HasHeader(name)) reply = &route->refusal;
    }
    for (const auto& [name, value] : route->required_headers) {
      if (!recorded.HasHeader(name) || recorded.Header(name) != value) reply = &route->refusal;
    }
    for (const auto& text : route->refused_body_texts) {
      if (recorded.body.find(text) != std::string::npos) reply = &route->refusal;
    }
    // The delay is a wait on the stop signal, so Stop cuts it short; when WaitFor reports true the
    // handler returns with the response left unset.
    if (reply->delay.count() > 0 && stopping.WaitFor(reply->delay)) return;
    res.status = reply->status;
    for (const auto& [k, v] : reply->headers) res.set_header(k, v);
    // Only a declared length larger than the body takes this path. Example: a 10-byte body
    // declared as 100 announces 100, writes the 10 bytes at offset 0, then at offset 10 returns
    // false and the client is left 90 bytes short.
    if (reply->declared_length && *reply->declared_length > reply->body.size()) {
      // The provider runs after Handle returns and the route copy is gone, so the body is kept
      // alive by the lambda's shared_ptr.
      auto body = std::make_shared<std::string>(reply->body);
      res.set_content_provider(*reply->declared_length, reply->content_type,
                               [body](size_t offset, size_t, httplib::DataSink& sink) {
                                 if (offset >= body->size())
                                   return false;  // drop the connection mid-body
                                 sink.write(body->data() + offset, body->size() - offset);
                                 return true;
                               });
      return;
    }
    res.set_content(reply->body, reply->content_type);
  }
};

LoopbackHttpServer::LoopbackHttpServer() : impl_(std::make_unique<Impl>()) {
  // Every method is registered with the catch-all ".*", leaving all routing to Impl's table; the
  // handler uses `this`, so the thread must be joined before destruction, which the destructor's
  // Stop does.
  auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    impl_->Handle(req, res);
  };
  impl_->server.Get(".*", handler);
  impl_->server.Post(".*", handler);
  impl_->server.Put(".*", handler);
  impl_->server.Delete(".*", handler);
  impl_->server.Patch(".*", handler);
  // Binding before the thread starts makes port_ known when the constructor returns; the loop
  // below then waits until the server is listening.
  port_ = impl_->server.bind_to_any_port("127.0.0.1");
  impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
  while (!impl_->server.is_running()) std::this_thread::yield();
}

LoopbackHttpServer::~LoopbackHttpServer() { Stop(); }

std::string LoopbackHttpServer::host() const { return "127.0.0.1:" + std::to_string(port_); }

void LoopbackHttpServer::SetRoute(Route route) {
  std::lock_guard lock(impl_->mu);
  // The key is copied out first because `route` is moved into the map on the next line.
  auto key = std::make_pair(route.method, route.path);
  impl_->routes.insert_or_assign(std::move(key), std::move(route));
}

void LoopbackHttpServer::RemoveRoute(const std::string& method, const std::string& path) {
  std::lock_guard lock(impl_->mu);
  impl_->routes.erase({method, path});
}

void LoopbackHttpServer::ClearRoutes() {
  std::lock_guard lock(impl_->mu);
  impl_->routes.clear();
}

std::vector<RecordedRequest> LoopbackHttpServer::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

size_t LoopbackHttpServer::RequestCount() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests.size();
}

size_t LoopbackHttpServer::RequestCount(const std::string& path) const {
  std::lock_guard lock(impl_->mu);
  size_t n = 0;
  for (const auto& r : impl_->requests) n += r.path == path ? 1 : 0;
  return n;
}

void LoopbackHttpServer::ClearRequests() {
  std::lock_guard lock(impl_->mu);
  impl_->requests.clear();
}

void LoopbackHttpServer::Stop() {
  {
    std::lock_guard lock(impl_->mu);
    // The flag makes a second Stop, such as the destructor's after an explicit one, return at
    // once.
    if (impl_->stopped) return;
    impl_->stopped = true;
  }
  // Raised before server.stop() so delayed handlers return and the join below is not held up.
  impl_->stopping.Raise();
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string FakeMetadataServer::Prefix(Version version) {
  return version == Version::kV2 ? "/wmk/v2/" : "/wmk/v1/";
}

// Only version 2 routes require the header; Route's default method is GET, which Remove relies on.
void FakeMetadataServer::Serve(Version version, const std::string& path, HttpReply reply) {
  Route route;
  route.path = Prefix(version) + path;
  route.reply = std::move(reply);
  if (version == Version::kV2) route.required_headers = {{"Authorization", "Bearer Zorvex"}};
  http_.SetRoute(std::move(route));
}

void FakeMetadataServer::ServeBoth(const std::string& path, const std::string& body,
                                   const std::string& content_type) {
  HttpReply reply;
  reply.body = body;
  reply.content_type = content_type;
  Serve(Version::kV1, path, reply);
  Serve(Version::kV2, path, reply);
}

void FakeMetadataServer::Remove(Version version, const std::string& path) {
  http_.RemoveRoute("GET", Prefix(version) + path);
}

// Shares the key with Serve(kV2, path) and so replaces that route: requests without an
// Authorization header get the default reply (200, empty body), those with one get `status`.
void FakeMetadataServer::RefuseAuthorization(const std::string& path, int status) {
  Route route;
  route.path = Prefix(Version::kV2) + path;
  route.refused_headers = {"Authorization"};
  route.refusal = HttpReply{status, "{\"code\":\"InvalidParameter\"}"};
  http_.SetRoute(std::move(route));
}

// Counts by full path, whatever the method.
size_t FakeMetadataServer::RequestCount(Version version, const std::string& path) const {
  return http_.RequestCount(Prefix(version) + path);
}

}  // namespace zorvex::testing
