/*
 * Runs the HTTP transport against servers inside the test process. It covers the curl-based
 * dispatcher's sending, streaming, pooling and error classification, and the HTTPClient limits on
 * waiting for headers and for a streamed body. It also covers proxy choice from environment
 * variables, TLS trust, client certificates and cipher suites, and the wrapper that rebuilds its
 * dispatcher when the certificate bundle changes. LocalHTTPServer gives well-behaved httplib
 * answers, RawTCPServer hands each connection to a function, and ServePaced writes answers by hand
 * with pauses that end when the client leaves. Environment lookups are passed in as functions, and
 * dispatchers from NewDispatcher see an empty environment.
 */
#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <atomic>
#include <functional>
#include <thread>

#include "base/clock.h"
#include "sdk/core/context.h"
#include "sdk/core/transport_error.h"
#include "sdk/transport/curl_dispatcher.h"
#include "sdk/transport/transport.h"
#include "testing/fake_clock.h"
#include "testing/local_http_server.h"
#include "testing/temp_dir.h"
#include "testing/test_pki.h"

namespace zorvex::sdk {
namespace {

using ::testing::HasSubstr;
using testing::LocalHTTPServer;
using testing::RawTCPServer;
using testing::TestCA;

// Answers every variable with an empty string, so dispatchers built with TestSettings see no proxy
// or other environment setting.
std::string NoEnv(std::string_view) { return ""; }

TransportSettings TestSettings() {
  TransportSettings s;
  s.getenv = NoEnv;
  return s;
}

// A default TLSConfig carries no bundle, which leaves only the platform's trust store, as
// TrustsExactlyTheConfiguredBundle shows.
std::shared_ptr<CurlDispatcher> NewDispatcher(TLSConfig tls = {}) {
  auto d = CurlDispatcher::Create(std::move(tls), TestSettings());
  EXPECT_TRUE(d.ok());
  return *d;
}

// Only method and URL are set; headers, body, context and stream_body keep their defaults until a
// test changes them.
Request Get(const std::string& url) {
  Request r;
  r.method = "GET";
  r.url = *URL::Parse(url);
  return r;
}

// Null when the error carries no TransportErrorDetail, which is why tests assert non-null before
// reading its flags.
const TransportErrorDetail* DetailOf(const base::Error& e) { return e.As<TransportErrorDetail>(); }

// A body that can only be read forwards, handing out small pieces.
class TrickleBody final : public Body {
 public:
  explicit TrickleBody(std::string data) : data_(std::move(data)) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    // At most 777 bytes per call, so the 200000-byte POST body takes 258 reads with data (257 full
    // ones and a last one of 311 bytes) before the read that returns 0.
    size_t k = std::min({n, size_t{777}, data_.size() - pos_});
    data_.copy(buf, k, pos_);
    pos_ += k;
    return k;
  }

 private:
  std::string data_;
  size_t pos_ = 0;
};

TEST(CurlDispatcherTest, StreamsResponseBodyAndKeepsHeaders) {
  // This gives 3145745 bytes in a pattern that repeats every 23 bytes, so a piece lost, repeated
  // or reordered anywhere breaks the comparison. The odd size is no multiple of the read buffer.
  std::string payload(3 * 1024 * 1024 + 17, '\0');
  for (size_t i = 0; i < payload.size(); i++) payload[i] = static_cast<char>('a' + i % 23);
  LocalHTTPServer server;
  server.server().Get("/object", [&](const httplib::Request&, httplib::Response& res) {
    res.set_header("wmk-request-id", "rid-1");
    res.set_content(payload, "application/octet-stream");
  });
  server.Start();
  auto d = NewDispatcher();
  Request req = Get(server.base_url() + "/object");
  auto resp = d->Do(req);
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ((*resp)->status_code, 200);
  EXPECT_EQ((*resp)->status, "200 OK");
  // The server sent the name in lower case, so this checks that header lookup ignores case.
  EXPECT_EQ((*resp)->header.Get("Wmk-Request-Id"), "rid-1");
  EXPECT_EQ((*resp)->content_length, static_cast<int64_t>(payload.size()));
  std::string got;
  char buf[10000];  // smaller than the receive buffer: the rest waits in the transfer
  while (true) {
    auto n = (*resp)->body->Read(buf, sizeof buf);
    ASSERT_TRUE(n.ok()) << n.error().message();
    if (*n == 0) break;
    got.append(buf, *n);
  }
  // EXPECT_TRUE on the comparison avoids printing both 3 MB strings on a mismatch.
  EXPECT_TRUE(got == payload);
  EXPECT_TRUE((*resp)->body->Close().ok());
}

TEST(CurlDispatcherTest, SendsStreamedAndInMemoryBodiesWithTheirHeaders) {
  LocalHTTPServer server;
  server.server().Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.get_header_value("Content-Length") + "|" +
                        req.get_header_value("Content-Type") + "|" +
                        req.get_header_value("X-Multi") + "|" +
                        std::to_string(req.get_header_value_count("X-Multi")) + "|" + req.body,
                    "text/plain");
  });
  server.server().Put("/echo", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.method + ":" + req.body, "text/plain");
  });
  server.Start();
  auto d = NewDispatcher();

  Request post = Get(server.base_url() + "/echo");
  post.method = "POST";
  std::string body(200000, 'x');
  post.body = std::make_shared<TrickleBody>(body);
  post.content_length = static_cast<int64_t>(body.size());
  post.header.Set("Content-Type", "application/json");
  // The echo shows 200000, so a Content-Length header set by the caller gives way to the length in
  // content_length.
  post.header.Set("Content-Length", "999");  // the transport states the real length itself
  post.header.Add("x-multi", "a");
  // The two Add calls must reach the server as two header lines, so the echo reports the first
  // value a and a count of 2.
  post.header.Add("x-multi", "b");
  auto resp = d->Do(post);
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  auto text = ReadAll(*(*resp)->body);
  // Echo layout: length|type|first X-Multi value|X-Multi count|body.
  EXPECT_EQ(*text, "200000|application/json|a|2|" + body);

  Request put = Get(server.base_url() + "/echo");
  put.method = "PUT";
  put.body = MakeStringBody("hello");
  put.content_length = 5;
  auto put_resp = d->Do(put);
  ASSERT_TRUE(put_resp.ok()) << put_resp.error().message();
  EXPECT_EQ(*ReadAll(*(*put_resp)->body), "PUT:hello");
}

TEST(CurlDispatcherTest, ReusesConnections) {
  LocalHTTPServer server;
  server.server().Get("/port", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(std::to_string(req.remote_port), "text/plain");
  });
  server.Start();
  auto d = NewDispatcher();
  // The server answers with the client's port, so equal ports for both requests mean the second
  // went over the first one's TCP connection.
  std::string ports[2];
  for (auto& port : ports) {
    Request req = Get(server.base_url() + "/port");
    auto resp = d->Do(req);
    ASSERT_TRUE(resp.ok());
    // Reading the body to its end and closing it leaves the connection idle for the second request
    // to take.
    port = *ReadAll(*(*resp)->body);
    (void)(*resp)->body->Close();
  }
  EXPECT_EQ(ports[0], ports[1]);
}

TEST(CurlDispatcherTest, CancellingTheContextEndsAWaitingExchange) {
  base::StopSignal release;
  base::StopSignal arrived;
  LocalHTTPServer server;
  // arrived tells the canceller the request is being served, so the cancel lands while the
  // dispatcher waits for headers. release lets the handler return so the server can shut down.
  // Each wait is capped at 20 s.
  server.server().Get("/hang", [&](const httplib::Request&, httplib::Response& res) {
    arrived.Raise();
    release.WaitFor(std::chrono::seconds(20));
    res.set_content("late", "text/plain");
  });
  server.Start();
  auto d = NewDispatcher();
  auto ctx = Context::WithCancel(Context::Background());
  Request req = Get(server.base_url() + "/hang");
  req.context = ctx;
  std::thread canceller([&] {
    arrived.WaitFor(std::chrono::seconds(20));
    ctx->Cancel();
  });
  auto resp = d->Do(req);
  canceller.join();
  // Raised only after the call returned, so the handler stays blocked while the client is
  // cancelled.
  release.Raise();
  ASSERT_FALSE(resp.ok());
  // A cancelled exchange carries both the canceled and the transport kind, and its message names
  // the cancelled context.
  EXPECT_TRUE(resp.error().Is(base::ErrorKind::kCanceled)) << resp.error().message();
  EXPECT_TRUE(resp.error().Is(base::ErrorKind::kTransport));
  EXPECT_THAT(resp.error().message(), HasSubstr("context canceled"));
}

TEST(CurlDispatcherTest, AnExpiredContextSendsNothing) {
  testing::FakeClock clock;
  // The deadline is the fake clock's current time, so the context has already expired; the no-op
  // deleter keeps the shared pointer from deleting the stack clock.
  auto ctx = Context::WithDeadline(Context::Background(), clock.Monotonic(),
                                   std::shared_ptr<base::Clock>(&clock, [](base::Clock*) {}));
  RawTCPServer server(RawTCPServer::CloseAfterRequest);
  Request req = Get(server.base_url() + "/x");
  req.context = ctx;
  auto resp = NewDispatcher()->Do(req);
  ASSERT_FALSE(resp.ok());
  EXPECT_TRUE(resp.error().Is(base::ErrorKind::kTimeout));
  // No accepted connection shows the deadline is checked before anything is sent.
  EXPECT_EQ(server.accepted(), 0);
}

TEST(CurlDispatcherTest, ClassifiesBrokenConnections) {
  struct Case {
    const char* name;
    void (*handler)(int);
    bool reset;
    bool broken;
  };
  // A reset after the request must set only connection_reset, a plain close only
  // connection_broken, and neither counts as TLS.
  const Case cases[] = {
      {"reset", RawTCPServer::ResetAfterRequest, true, false},
      {"hang-up", RawTCPServer::CloseAfterRequest, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawTCPServer server(c.handler);
    Request req = Get(server.base_url() + "/x");
    auto resp = NewDispatcher()->Do(req);
    ASSERT_FALSE(resp.ok());
    const auto* detail = DetailOf(resp.error());
    ASSERT_NE(detail, nullptr) << resp.error().message();
    EXPECT_EQ(detail->connection_reset, c.reset) << resp.error().message();
    EXPECT_EQ(detail->connection_broken, c.broken) << resp.error().message();
    EXPECT_FALSE(detail->tls);
    EXPECT_THAT(resp.error().message(), HasSubstr("Get \"" + server.base_url() + "/x\": "));
  }
}

// A server that paces its answer: the headers after `before_headers`, then `pieces` bytes one
// at a time `gap` apart, then (with `hang`) nothing more while it announced one byte more.
// Every pause ends early when the client goes away.
struct PacedAnswer {
  std::chrono::milliseconds before_headers{0};
  int pieces = 0;
  std::chrono::milliseconds gap{0};
  bool hang = false;
  // Runs after the pieces even when the client has gone, and before any hang.
  std::function<void()> after_pieces;
};

// Waits up to `d` unless the peer closes or sends; false when the peer is gone.
bool Pause(int fd, std::chrono::milliseconds d) {
  pollfd p{fd, POLLIN, 0};
  // A timeout (0) or a poll error (-1) counts as the peer still being there.
  if (::poll(&p, 1, static_cast<int>(d.count())) <= 0) return true;
  char c;
  // Peeks without consuming: a pending byte means the peer is alive, while 0 from an orderly
  // close, or an error, means it left.
  return ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

void ServePaced(int fd, const PacedAnswer& a) {
  httplib::Request head;
  if (RawTCPServer::ReadRequestHead(fd, &head) && Pause(fd, a.before_headers)) {
    // When hanging, the announced length is one more than is sent; pieces 3 with hang announces 4,
    // so the client keeps waiting for a byte that never comes.
    std::string headers =
        "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
        "Content-Length: " +
        std::to_string(a.pieces + (a.hang ? 1 : 0)) + "\r\n\r\n";
    // MSG_NOSIGNAL makes a send to a departed peer fail with an error instead of raising SIGPIPE
    // in the test process.
    bool live = ::send(fd, headers.data(), headers.size(), MSG_NOSIGNAL) > 0;
    for (int i = 0; live && i < a.pieces; i++) {
      // No pause follows the last piece, so an answer without hang ends right after its last byte
      // and the socket is closed.
      live = ::send(fd, "x", 1, MSG_NOSIGNAL) == 1 && (i + 1 == a.pieces || Pause(fd, a.gap));
    }
    if (a.after_pieces) a.after_pieces();
    if (live && a.hang) Pause(fd, std::chrono::seconds(10));
  }
  ::close(fd);
}

// A streamed GET read to its end; a call that got no headers fails with "no headers: ".
base::Result<std::string> ReadStreamed(HTTPClient& client, const std::string& url) {
  Request req = Get(url);
  req.stream_body = true;
  auto resp = client.Do(req);
  // Only a failure before the headers gets the prefix; body errors from ReadAll are returned
  // unchanged.
  if (!resp.ok()) return base::Error("no headers: " + resp.error().message());
  auto body = ReadAll(*(*resp)->body);
  (void)(*resp)->body->Close();
  return body;
}

TEST(StreamedBodyTest, TheOverallLimitEndsAtTheHeadersSoATricklingBodyArrivesWhole) {
  using std::chrono::milliseconds;
  RawTCPServer server([](int fd) { ServePaced(fd, {milliseconds(0), 8, milliseconds(100)}); });
  // The body takes about 700 ms; the overall limit is 150 ms, the stall limit 2 s.
  HTTPClient client(NewDispatcher(), milliseconds(150), base::RealClock(), std::chrono::seconds(2));
  for (bool streamed : {true, false}) {
    SCOPED_TRACE(streamed ? "streamed" : "not streamed");
    Request req = Get(server.base_url() + "/object");
    req.stream_body = streamed;
    // The headers come at once, so both modes get a response within 150 ms; they differ only while
    // the body is read.
    auto resp = client.Do(req);
    ASSERT_TRUE(resp.ok()) << resp.error().message();
    auto body = ReadAll(*(*resp)->body);
    (void)(*resp)->body->Close();
    if (streamed) {
      ASSERT_TRUE(body.ok()) << body.error().message();
      EXPECT_EQ(*body, "xxxxxxxx");
    } else {
      // Any other answer stays bounded as a whole.
      ASSERT_FALSE(body.ok());
      EXPECT_TRUE(body.error().Is(base::ErrorKind::kTimeout)) << body.error().message();
    }
  }
}

TEST(StreamedBodyTest, AStalledBodyOrLateHeadersFailWithATimeout) {
  using std::chrono::milliseconds;
  HTTPClient client(NewDispatcher(), milliseconds(150), base::RealClock(), milliseconds(300));
  {
    RawTCPServer server([](int fd) {
      // Three bytes are sent out of four announced, then silence, so after 300 ms without data the
      // read fails as a stalled body with the timeout flag set.
      ServePaced(fd, {milliseconds(0), 3, milliseconds(0), true});
    });
    auto body = ReadStreamed(client, server.base_url() + "/object");
    ASSERT_FALSE(body.ok());
    EXPECT_TRUE(body.error().Is(base::ErrorKind::kTimeout)) << body.error().message();
    EXPECT_THAT(body.error().message(), HasSubstr("the body stalled: no data for"));
    ASSERT_NE(DetailOf(body.error()), nullptr);
    EXPECT_TRUE(DetailOf(body.error())->timeout);
  }
  {
    // Headers held back 5 s exceed the 150 ms overall limit, which still applies until the headers
    // arrive, even for a streamed body.
    RawTCPServer server([](int fd) { ServePaced(fd, {std::chrono::seconds(5), 1}); });
    Request req = Get(server.base_url() + "/object");
    req.stream_body = true;
    auto resp = client.Do(req);
    ASSERT_FALSE(resp.ok());
    EXPECT_TRUE(resp.error().Is(base::ErrorKind::kTimeout)) << resp.error().message();
    EXPECT_THAT(resp.error().message(), HasSubstr("awaiting the response headers"));
  }
}

// A peer that never stalls long enough for the stall limit but sends next to nothing is given
// up once a window of waiting brought less than the floor; a body that keeps the floor arrives.
TEST(StreamedBodyTest, ATricklingBodyBelowTheRateFloorFailsLikeAStall) {
  using std::chrono::milliseconds;
  struct Case {
    const char* what;
    int pieces;
    milliseconds gap;
    bool fails;
  };
  // The floor: 10 bytes/s over 400 ms of waiting (4 bytes); the stall limit 300 ms.
  for (const Case& c : {Case{"one byte every 200 ms", 12, milliseconds(200), true},
                        Case{"one byte every 20 ms", 40, milliseconds(20), false}}) {
    SCOPED_TRACE(c.what);
    RawTCPServer server([c](int fd) { ServePaced(fd, {milliseconds(0), c.pieces, c.gap}); });
    HTTPClient client(NewDispatcher(), milliseconds(150), base::RealClock(), milliseconds(300),
                      HTTPClient::RateFloor{10, milliseconds(400)});
    auto body = ReadStreamed(client, server.base_url() + "/object");
    if (!c.fails) {
      ASSERT_TRUE(body.ok()) << body.error().message();
      EXPECT_EQ(body->size(), static_cast<size_t>(c.pieces));
      continue;
    }
    ASSERT_FALSE(body.ok());
    EXPECT_TRUE(body.error().Is(base::ErrorKind::kTimeout)) << body.error().message();
    EXPECT_THAT(body.error().message(),
                HasSubstr("the body is too slow: less than 10 bytes/s over 400ms"));
    ASSERT_NE(DetailOf(body.error()), nullptr);
    EXPECT_TRUE(DetailOf(body.error())->timeout);
  }
}

TEST(StreamedBodyTest, ACancelledContextEndsTheBodyAtOnce) {
  using std::chrono::milliseconds;
  auto ctx = Context::WithCancel(Context::Background());
  // The server cancels the call itself once its bytes are out, while the client waits for more;
  // with the default 60 s stall limit only the cancellation can end the wait.
  RawTCPServer server([ctx](int fd) {
    ServePaced(fd, {milliseconds(0), 2, milliseconds(0), true, [ctx, fd] {
                      // The 100 ms pause, cut short if the client leaves, gives the client time to
                      // block waiting for the third announced byte before the cancel.
                      Pause(fd, milliseconds(100));
                      ctx->Cancel();
                    }});
  });
  HTTPClient client(NewDispatcher());
  Request req = Get(server.base_url() + "/object");
  req.stream_body = true;
  req.context = ctx;
  auto resp = client.Do(req);
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  auto body = ReadAll(*(*resp)->body);
  (void)(*resp)->body->Close();
  ASSERT_FALSE(body.ok());
  // The body read ends with the canceled kind rather than a timeout.
  EXPECT_TRUE(body.error().Is(base::ErrorKind::kCanceled)) << body.error().message();
}

TEST(ProxyFromEnvironmentTest, FollowsTheProxyVariables) {
  struct Case {
    std::string url;
    std::map<std::string, std::string> env;
    std::string want;
  };
  // In these cases the upper-case variable wins over the lower-case one, and each scheme uses only
  // its own variable. The value is returned as written, even without a scheme. NO_PROXY entries
  // match the host or any subdomain, with or without a leading dot and whatever the URL's port,
  // but not a longer name such as notexample.com. A * turns proxying off, and loopback addresses
  // and localhost are never proxied.
  const std::vector<Case> cases = {
      {"https://svc.example.com/x", {}, ""},
      {"https://svc.example.com/x", {{"https_proxy", "http://p:3128"}}, "http://p:3128"},
      {"https://svc.example.com/x",
       {{"HTTPS_PROXY", "http://upper:1"}, {"https_proxy", "http://lower:2"}},
       "http://upper:1"},
      {"http://svc.example.com/x", {{"https_proxy", "http://p:3128"}}, ""},
      {"http://svc.example.com/x", {{"http_proxy", "p:8080"}}, "p:8080"},
      {"https://svc.example.com/x",
       {{"https_proxy", "http://p:3128"}, {"NO_PROXY", "other.com, .example.com"}},
       ""},
      {"https://svc.example.com:443/x",
       {{"https_proxy", "http://p"}, {"no_proxy", "example.com"}},
       ""},
      {"https://notexample.com/x",
       {{"https_proxy", "http://p"}, {"no_proxy", "example.com"}},
       "http://p"},
      {"https://a.b/x", {{"https_proxy", "http://p"}, {"no_proxy", "*"}}, ""},
      {"http://127.0.0.1:8080/x", {{"http_proxy", "http://p"}}, ""},
      {"http://localhost/x", {{"http_proxy", "http://p"}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // Looks names up in the case's map, answering empty for any other name.
    auto env = [&](std::string_view name) {
      auto it = c.env.find(std::string(name));
      return it == c.env.end() ? std::string() : it->second;
    };
    EXPECT_EQ(ProxyFromEnvironment(*URL::Parse(c.url), env), c.want);
  }
}

// TLS: trust comes only from the configured bundle; clients may be asked for a certificate.
class TLSTransportTest : public ::testing::Test {
 protected:
  TestCA ca_;
  // A second root that did not issue the server's certificate, used to build clients that must
  // refuse the server.
  TestCA other_ca_{"Other Root"};
  testing::TempDir dir_;

  // A non-empty client_ca makes the server ask for a client certificate issued by that root.
  std::unique_ptr<LocalHTTPServer> Serve(const std::string& client_ca = "") {
    auto server = std::make_unique<LocalHTTPServer>(ca_.IssueServer(), client_ca);
    server->server().Get("/hello", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("hello", "text/plain");
    });
    server->Start();
    return server;
  }

  // Returns the dispatcher's error unchanged, or else the body read to its end.
  base::Result<std::string> Fetch(HTTPRequestDispatcher& d, const LocalHTTPServer& server) {
    Request req = Get(server.base_url() + "/hello");
    auto resp = d.Do(req);
    if (!resp.ok()) return resp.error();
    return ReadAll(*(*resp)->body);
  }
};

TEST_F(TLSTransportTest, TrustsExactlyTheConfiguredBundle) {
  auto server = Serve();
  EXPECT_EQ(*Fetch(*NewDispatcher(TLSConfig{ca_.cert_pem()}), *server), "hello");

  auto refused = Fetch(*NewDispatcher(TLSConfig{other_ca_.cert_pem()}), *server);
  ASSERT_FALSE(refused.ok());
  ASSERT_NE(DetailOf(refused.error()), nullptr);
  // A server the bundle does not trust fails with the tls flag set.
  EXPECT_TRUE(DetailOf(refused.error())->tls) << refused.error().message();

  // The system trust store does not know the test root either.
  EXPECT_FALSE(Fetch(*NewDispatcher(TLSConfig{}), *server).ok());
}

TEST_F(TLSTransportTest, MutualTLSPresentsTheClientCertificate) {
  auto server = Serve(ca_.cert_pem());
  auto client = ca_.IssueClient();
  std::string ca_path = dir_.WriteFile("ca.pem", ca_.cert_pem());
  std::string cert_path = dir_.WriteFile("client.pem", client.cert_pem);
  std::string key_path = dir_.WriteFile("client.key", client.key_pem, 0600);

  // Each of the three KYV_DEFAULT_* variables points at a file written above; every other name is
  // empty.
  auto env = [&](std::string_view name) -> std::string {
    if (name == "KYV_DEFAULT_CERTS_PATH") return ca_path;
    if (name == "KYV_DEFAULT_CLIENT_CERTS_PATH") return cert_path;
    if (name == "KYV_DEFAULT_CLIENT_CERTS_PRIVATE_KEY_PATH") return key_path;
    return "";
  };
  auto provider = GetTLSConfigProviderFromEnvironment(env);
  auto tls = provider->NewOrDefault();
  ASSERT_TRUE(tls.ok()) << tls.error().message();
  EXPECT_EQ(*Fetch(*NewDispatcher(*tls), *server), "hello");

  // Without the client certificate the server refuses the handshake.
  EXPECT_FALSE(Fetch(*NewDispatcher(TLSConfig{ca_.cert_pem()}), *server).ok());

  // A key that does not belong to the certificate is refused when the configuration is read.
  dir_.WriteFile("client.key", other_ca_.IssueClient().key_pem, 0600);
  // The key file was overwritten in place with a key from another root, so this read fails, and
  // its message names the certificate path.
  auto mismatched = provider->NewOrDefault();
  ASSERT_FALSE(mismatched.ok());
  EXPECT_THAT(mismatched.error().message(), HasSubstr(cert_path));
}

// Large downloads decrypt every byte: the client prefers the cheapest TLS 1.3 suite with
// processor support, AES-128-GCM, yet still agrees with a server that allows only another one.
TEST_F(TLSTransportTest, PrefersAes128GcmAndStillMeetsServersWithOtherSuites) {
  // An empty string leaves the server's default suites, so the client's preference decides. Each
  // named suite restricts the server to that one, and the client must still agree to it.
  for (const char* server_suites : {"", "TLS_AES_256_GCM_SHA384", "TLS_CHACHA20_POLY1305_SHA256"}) {
    SCOPED_TRACE(server_suites);
    auto server = std::make_unique<LocalHTTPServer>(ca_.IssueServer());
    // The server answers with the suite it agreed to (the answer is the only channel between
    // the two threads).
    server->server().Get("/suite", [](const httplib::Request& req, httplib::Response& res) {
      // Reports the negotiated suite name, or empty for a connection without TLS.
      res.set_content(req.ssl != nullptr ? SSL_get_cipher_name(req.ssl) : "", "text/plain");
    });
    // Built with a certificate, the server wraps an httplib SSLServer, whose SSL context is
    // narrowed before Start so every connection uses it.
    SSL_CTX* ctx = static_cast<httplib::SSLServer&>(server->server()).ssl_context();
    if (*server_suites != '\0') {
      ASSERT_EQ(SSL_CTX_set_ciphersuites(ctx, server_suites), 1);
    }
    server->Start();

    Request req = Get(server->base_url() + "/suite");
    auto resp = NewDispatcher(TLSConfig{ca_.cert_pem()})->Do(req);
    ASSERT_TRUE(resp.ok()) << resp.error().message();
    EXPECT_EQ(*ReadAll(*(*resp)->body),
              *server_suites != '\0' ? server_suites : "TLS_AES_128_GCM_SHA256");
  }
}

// The TCP sockets of this process whose local port is `port` (a client's side of a connection).
int SocketsWithLocalPort(int port) {
  int found = 0;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  while (dirent* e = readdir(dir)) {
    int fd = atoi(e->d_name);
    if (fd <= 2 || fd == dirfd(dir)) continue;
    sockaddr_storage addr{};
    socklen_t len = sizeof(addr);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) continue;
    if (addr.ss_family == AF_INET &&
        ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port) == port) {
      found++;
    }
  }
  closedir(dir);
  return found;
}

// The end of a job run closes the pooled connections but keeps the TLS sessions: the first
// exchange after it connects again and resumes its session, while an exchange in flight at that
// moment (the other job's download) keeps its connection and arrives whole.
TEST_F(TLSTransportTest, ClosingIdleConnectionsKeepsSessionsAndSparesExchangesInFlight) {
  auto server = std::make_unique<LocalHTTPServer>(ca_.IssueServer());
  // Each answer says whether its connection's handshake resumed a session, and the client port.
  server->server().Get("/handshake", [](const httplib::Request& req, httplib::Response& res) {
    bool resumed = req.ssl != nullptr && SSL_session_reused(req.ssl) == 1;
    res.set_content(std::string(resumed ? "resumed " : "full ") + std::to_string(req.remote_port),
                    "text/plain");
  });
  server->Start();
  // The other job's download, from another host (a connection of its own).
  auto storage = std::make_unique<LocalHTTPServer>(ca_.IssueServer());
  // 4 << 20 is 4194304 bytes, enough for the body to be still unread in the transfer when the idle
  // connections are closed.
  const std::string big(4 << 20, 'x');
  storage->server().Get("/big", [&big](const httplib::Request&, httplib::Response& res) {
    res.set_content(big, "application/octet-stream");
  });
  storage->Start();
  auto d = NewDispatcher(TLSConfig{ca_.cert_pem()});
  auto handshake = [&]() -> std::pair<std::string, int> {
    Request req = Get(server->base_url() + "/handshake");
    auto resp = d->Do(req);
    if (!resp.ok()) return {resp.error().message(), 0};
    std::string text = *ReadAll(*(*resp)->body);
    (void)(*resp)->body->Close();
    size_t sp = text.find(' ');
    // Splits "resumed 51234" into ("resumed", 51234); a failed call gives the error message with
    // port 0.
    return {text.substr(0, sp), sp == std::string::npos ? 0 : std::stoi(text.substr(sp + 1))};
  };

  // A run: the second exchange reuses the first one's connection.
  auto first = handshake();
  EXPECT_EQ(first.first, "full");
  // The same label and port as the first answer mean the second exchange reused the connection
  // without a new handshake.
  EXPECT_EQ(handshake(), first);
  // Exactly one open socket of this process has the first connection's local port.
  EXPECT_EQ(SocketsWithLocalPort(first.second), 1);

  // The run ends while another exchange is in flight (its body not yet read).
  Request download = Get(storage->base_url() + "/big");
  auto in_flight = d->Do(download);
  ASSERT_TRUE(in_flight.ok()) << in_flight.error().message();
  // The process-wide call closes the idle connection to the first server, while the download's
  // connection, still in use, stays open.
  CloseIdleConnections();
  EXPECT_EQ(SocketsWithLocalPort(first.second), 0) << "an idle connection stayed open";
  auto body = ReadAll(*(*in_flight)->body);
  ASSERT_TRUE(body.ok()) << body.error().message();
  EXPECT_EQ(body->size(), big.size());
  (void)(*in_flight)->body->Close();

  // The next run connects again and resumes the session instead of a full handshake.
  d->CloseIdleConnections();
  auto next = handshake();
  EXPECT_EQ(next.first, "resumed");
  // A different client port shows a new connection, whose handshake resumed the cached session.
  EXPECT_NE(next.second, first.second);
  d->CloseIdleConnections();
  EXPECT_EQ(SocketsWithLocalPort(next.second), 0);
}

TEST_F(TLSTransportTest, BundleErrorsNameThePath) {
  std::string missing = dir_.Join("missing.pem");
  EXPECT_FALSE(DefaultTLSConfigProvider(missing).NewOrDefault().ok());
  std::string junk = dir_.WriteFile("junk.pem", "not a certificate\n");
  auto r = DefaultTLSConfigProvider(junk).NewOrDefault();
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().message(), HasSubstr(junk));
  // A bundle that cannot be parsed fails with its path and a message that no certificates were
  // added.
  EXPECT_THAT(r.error().message(), HasSubstr("no certificates were added"));
  // No bundle: the platform's trust store.
  auto def = DefaultTLSConfigProvider("").NewOrDefault();
  ASSERT_TRUE(def.ok());
  // An empty path means no bundle: success with an empty ca_pem, leaving trust to the platform's
  // store.
  EXPECT_TRUE(def->ca_pem.empty());
}

TEST_F(TLSTransportTest, WrapperPicksUpAChangedBundleAtTheNextRefresh) {
  auto server = Serve();
  std::string bundle = dir_.WriteFile("bundle.pem", other_ca_.cert_pem());
  testing::FakeClock clock;
  // Counts how often the wrapper calls the template, that is, how often it builds a new
  // dispatcher.
  std::atomic<int> built{0};
  KyvHTTPTransportWrapper::Options options;
  options.refresh_rate = std::chrono::minutes(30);
  options.tls_provider = std::make_shared<DefaultTLSConfigProvider>(bundle);
  // The no-op deleter keeps the shared pointer from deleting the stack clock.
  options.clock = std::shared_ptr<base::Clock>(&clock, [](base::Clock*) {});
  options.transport_template =
      [&](const TLSConfig& tls) -> base::Result<std::shared_ptr<HTTPRequestDispatcher>> {
    built++;
    return std::shared_ptr<HTTPRequestDispatcher>(NewDispatcher(tls));
  };
  KyvHTTPTransportWrapper wrapper(options);

  EXPECT_FALSE(Fetch(wrapper, *server).ok());  // trusts the other root only
  // The first request builds the dispatcher once, from the bundle that holds only the other root.
  EXPECT_EQ(built, 1);

  // The bundle now holds the right root (different size, so seen as changed).
  dir_.WriteFile("bundle.pem", ca_.cert_pem() + other_ca_.cert_pem());
  // No time has passed on the fake clock, so the 30-minute interval has not run out and the old
  // dispatcher is still used.
  EXPECT_FALSE(Fetch(wrapper, *server).ok()) << "refreshed before the interval passed";
  clock.Advance(std::chrono::minutes(31));
  // After 31 minutes the refresh reads the changed bundle and builds a second dispatcher that
  // trusts the server.
  EXPECT_EQ(*Fetch(wrapper, *server), "hello");
  EXPECT_EQ(built, 2);

  // An unchanged bundle keeps the transport at the next refresh.
  clock.Advance(std::chrono::minutes(31));
  EXPECT_EQ(*Fetch(wrapper, *server), "hello");
  // Another 31 minutes with the bundle unchanged: the refresh builds nothing new, so the count
  // stays at 2.
  EXPECT_EQ(built, 2);
}

TEST(TransportWrapperTest, RefreshFailuresSayWhichStepFailed) {
  testing::TempDir dir;
  KyvHTTPTransportWrapper::Options bad_bundle;
  bad_bundle.tls_provider = std::make_shared<DefaultTLSConfigProvider>(dir.Join("none.pem"));
  Request req = Get("https://127.0.0.1:1/x");
  auto r1 = KyvHTTPTransportWrapper(bad_bundle).Do(req);
  ASSERT_FALSE(r1.ok());
  // A bundle that cannot be read fails the request with a message naming the TLS configuration
  // step.
  EXPECT_THAT(r1.error().message(), HasSubstr("TLS configuration"));

  KyvHTTPTransportWrapper::Options bad_template;
  bad_template.transport_template =
      [](const TLSConfig&) -> base::Result<std::shared_ptr<HTTPRequestDispatcher>> {
    return base::Error("no transport today");
  };
  auto r2 = KyvHTTPTransportWrapper(bad_template).Do(req);
  ASSERT_FALSE(r2.ok());
  // A failing template is reported with the step name and the template's own message.
  EXPECT_THAT(r2.error().message(), HasSubstr("transport template"));
  EXPECT_THAT(r2.error().message(), HasSubstr("no transport today"));
}

TEST(TransportSettingsTest, RefreshRateAndExpectWaitFromTheEnvironment) {
  struct Case {
    std::string value;
    std::chrono::minutes want;
  };
  // Empty, negative or non-numeric values fall back to 30 minutes, while 0 is taken as given.
  for (const auto& c : std::vector<Case>{{"", std::chrono::minutes(30)},
                                         {"5", std::chrono::minutes(5)},
                                         {"0", std::chrono::minutes(0)},
                                         {"-3", std::chrono::minutes(30)},
                                         {"ten", std::chrono::minutes(30)}}) {
    SCOPED_TRACE(c.value);
    auto env = [&](std::string_view name) {
      return name == "KYV_DEFAULT_REFRESH_INTERVAL_FOR_CUSTOM_CERTS" ? c.value : std::string();
    };
    EXPECT_EQ(GetRefreshRate(env), c.want);
  }
  // The process-wide 7 set here wins over the environment's 5, and the global is set back to -1
  // once checked.
  SetGlobalRefreshIntervalForCustomCerts(7);
  EXPECT_EQ(GetRefreshRate([](std::string_view) { return std::string("5"); }),
            std::chrono::minutes(7));
  SetGlobalRefreshIntervalForCustomCerts(-1);

  // Expect-continue waits 3 s by default and 1 s when KYV_LUMSDK_USING_EXPECT_HEADER is FALSE.
  EXPECT_EQ(DefaultTransportSettings(NoEnv).expect_continue_timeout, std::chrono::seconds(3));
  auto off = [](std::string_view name) {
    return name == "KYV_LUMSDK_USING_EXPECT_HEADER" ? std::string("FALSE") : std::string();
  };
  EXPECT_EQ(DefaultTransportSettings(off).expect_continue_timeout, std::chrono::seconds(1));
}

}  // namespace
}  // namespace zorvex::sdk
