// Helpers of the call-pipeline and retry tests: a scripted dispatcher, a provider with a fresh
// signing key, a typed response and an SDK log sink that keeps every line.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sdk/call/base_client.h"
#include "sdk/call/retry.h"
#include "sdk/core/context.h"
#include "sdk/core/http.h"
#include "sdk/core/log.h"
#include "sdk/core/transport_error.h"
#include "sdk/records/marshal.h"
#include "sdk/sdk_test_util.h"
#include "sdk/signing/configuration.h"
#include "sdk/signing/rsa_key.h"
#include "testing/fake_clock.h"

namespace zorvex::sdk::pipetest {

// Answers from a script, one entry per request; records what it was sent (bodies read whole).
class ScriptedDispatcher final : public HTTPRequestDispatcher {
 public:
  struct Sent {
    Request request;
    std::string body;
  };
  using Answer = std::function<base::Result<std::shared_ptr<Response>>(const Request&)>;

  void Then(Answer a) { answers_.push_back(std::move(a)); }
  void ThenStatus(int status, std::string body = "",
                  std::string content_type = "application/json") {
    Then([=](const Request&) -> base::Result<std::shared_ptr<Response>> {
      auto r = std::make_shared<Response>();
      r->status_code = status;
      r->status = std::to_string(status);
      r->header.Set("Content-Type", content_type);
      r->body = MakeStringBody(body);
      r->content_length = static_cast<int64_t>(body.size());
      return r;
    });
  }
  void ThenError(base::Error e) {
    Then([e](const Request&) -> base::Result<std::shared_ptr<Response>> { return e; });
  }

  base::Result<std::shared_ptr<Response>> Do(Request& request) override {
    std::lock_guard lock(mu_);
    Sent s{request, ""};
    if (request.body && !IsNoBody(request.body)) {
      auto all = ReadAll(*request.body);
      if (all.ok()) s.body = *all;
    }
    sent_.push_back(std::move(s));
    if (answers_.empty()) return base::Error("script exhausted");
    auto a = std::move(answers_.front());
    answers_.pop_front();
    return a(request);
  }
  std::vector<Sent> sent() const {
    std::lock_guard lock(mu_);
    return sent_;
  }

 private:
  mutable std::mutex mu_;
  std::deque<Answer> answers_;
  std::vector<Sent> sent_;
};

inline std::shared_ptr<const RSAPrivateKey> SharedTestKey() {
  static const std::shared_ptr<const RSAPrivateKey> key = *RSAPrivateKey::Generate(2048);
  return key;
}

// A configuration provider with fixed answers; records the order of questions.
class TestProvider final : public ConfigurationProvider, public RefreshableConfigurationProvider {
 public:
  bool refreshable = false;
  std::optional<std::string> obo_token;
  std::string fail_on;  // name of the operation that fails
  std::vector<std::string> asked;
  std::string key_id = "ZT$secret-security-token";

  base::Result<std::string> KeyID() override { return Answer("KeyID", key_id); }
  base::Result<std::shared_ptr<const RSAPrivateKey>> PrivateRSAKey() override {
    asked.emplace_back("PrivateRSAKey");
    if (fail_on == "PrivateRSAKey") return base::Error("no key for you");
    return SharedTestKey();
  }
  base::Result<AuthConfig> AuthType() override {
    if (!obo_token) return base::Error("unsupported auth type");
    return AuthConfig{"user_principal", false, obo_token};
  }
  base::Result<std::string> KeyFingerprint() override { return Answer("KeyFingerprint", "fp"); }
  base::Result<std::string> Region() override { return Answer("Region", "xx-test-1"); }
  base::Result<std::string> TenancyKYVID() override { return Answer("TenancyKYVID", "tenancy"); }
  base::Result<std::string> UserKYVID() override { return Answer("UserKYVID", "user"); }
  bool Refreshable() const override { return refreshable; }

 private:
  base::Result<std::string> Answer(const std::string& name, const std::string& value) {
    asked.push_back(name);
    if (fail_on == name) return base::Errorf("%s unavailable", name);
    return value;
  }
};

// A request record that builds a plain request for the given method and path, with the extra
// headers; its binary body (if any) is `body`.
class PlainRequest : public KYVRetryableRequest {
 public:
  std::shared_ptr<KYVReadSeekCloser> body;
  std::shared_ptr<KYVReadSeekCloser> BinaryRequestBody() const override { return body; }
  base::Status HTTPRequest(std::string_view method, std::string_view path,
                           const std::shared_ptr<KYVReadSeekCloser>&,
                           const std::map<std::string, std::string>& extra,
                           Request& out) const override {
    out = MakeDefaultHTTPRequest(method, path);
    for (const auto& [k, v] : extra) out.header.Set(k, v);
    return base::OkStatus();
  }
};

class HTTPResponseHolder final : public KYVResponse {
 public:
  explicit HTTPResponseHolder(std::shared_ptr<Response> r) : r_(std::move(r)) {}
  std::shared_ptr<Response> HTTPResponse() const override { return r_; }

 private:
  std::shared_ptr<Response> r_;
};

// Keeps every line the SDK logger writes (after its redaction).
class KeepingSink final : public SDKLogSink {
 public:
  void Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    text_.append(line);
  }
  std::string All() const {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

// Installs a DefaultSDKLogger at `level` writing to a KeepingSink for its lifetime.
class ScopedSDKLog {
 public:
  explicit ScopedSDKLog(int level) : sink_(std::make_shared<KeepingSink>()) {
    previous_ = SetSDKLogger(std::make_shared<DefaultSDKLogger>(level, sink_));
  }
  ~ScopedSDKLog() { SetSDKLogger(previous_); }
  std::string All() const { return sink_->All(); }

 private:
  std::shared_ptr<KeepingSink> sink_;
  std::shared_ptr<SDKLogger> previous_;
};

// A forward-only stream; counts closes.
using ForwardBody = testutil::OneShotBody;

inline base::Error TransportFailure(std::string text, TransportErrorDetail d) {
  return base::Error(std::move(text), base::ErrorKind::kTransport)
      .WithDetail(std::make_shared<TransportErrorDetail>(d));
}

// A context-aware sleeper that records the waits. By default it advances an optional fake clock
// and returns at once (the context's error when it has ended); a blocking one waits for real on
// the context, so a test can end the context while a call is inside the wait (AwaitWaits tells
// when it is).
class RecordingContextSleeper final : public ContextSleeper {
 public:
  explicit RecordingContextSleeper(testing::FakeClock* clock = nullptr, bool blocking = false)
      : clock_(clock), blocking_(blocking) {}

  base::Status Sleep(const Context& ctx, std::chrono::nanoseconds d) override {
    {
      std::lock_guard lock(mu_);
      waits_.push_back(d);
    }
    started_.notify_all();
    if (blocking_) return RealContextSleeper().Sleep(ctx, d);
    if (clock_) clock_->Advance(d);
    return ctx.Err();
  }
  std::vector<std::chrono::nanoseconds> waits() const {
    std::lock_guard lock(mu_);
    return waits_;
  }
  // Blocks until `n` waits have started.
  void AwaitWaits(size_t n) const {
    std::unique_lock lock(mu_);
    started_.wait(lock, [&] { return waits_.size() >= n; });
  }

 private:
  testing::FakeClock* clock_;
  bool blocking_;
  mutable std::mutex mu_;
  mutable std::condition_variable started_;
  std::vector<std::chrono::nanoseconds> waits_;
};

}  // namespace zorvex::sdk::pipetest
