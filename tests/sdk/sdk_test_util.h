// Helpers of the SDK core tests: a logger that keeps every line, a fixed key provider and the
// committed test key.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sdk/core/log.h"
#include "sdk/signing/configuration.h"
#include "testing/temp_dir.h"

namespace zorvex::sdk::testutil {

// Installs itself as the SDK logger at `level` for its lifetime.
class CapturingLogger final : public SDKLogger,
                              public std::enable_shared_from_this<CapturingLogger> {
 public:
  explicit CapturingLogger(int level) : level_(level) {}
  int LogLevel() const override { return level_; }
  // Messages whose level is above the level given at construction are dropped, so a larger level
  // keeps more. File and line are ignored and only the text is stored, under the mutex so that
  // concurrent Log and All calls do not race.
  void Log(int level, const char*, int, std::string_view message) override {
    if (level > level_) return;
    std::lock_guard<std::mutex> lock(mu_);
    lines_.emplace_back(message);
  }
  // Each stored line is followed by a newline, so lines "a" and "b" give "a\nb\n"; with nothing
  // logged the result is empty.
  std::string All() const {
    std::lock_guard<std::mutex> lock(mu_);
    std::string out;
    for (const auto& l : lines_) out += l + "\n";
    return out;
  }

 private:
  int level_;
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// Installs a new CapturingLogger on construction and restores whatever SetSDKLogger returned as
// the previous logger on destruction, so nested scopes undo each other in reverse order.
class ScopedLogger {
 public:
  explicit ScopedLogger(int level) : logger_(std::make_shared<CapturingLogger>(level)) {
    previous_ = SetSDKLogger(logger_);
  }
  ~ScopedLogger() { SetSDKLogger(previous_); }
  std::string All() const { return logger_->All(); }

 private:
  std::shared_ptr<CapturingLogger> logger_;
  std::shared_ptr<SDKLogger> previous_;
};

// Returns the fixed key ID and key unless the matching public error field is set, in which case
// that getter fails with the stored error. Each field is checked on its own, so a test can fail
// just one step of signing.
class FixedKeyProvider final : public KeyProvider {
 public:
  FixedKeyProvider(std::string key_id, std::shared_ptr<const RSAPrivateKey> key)
      : key_id_(std::move(key_id)), key_(std::move(key)) {}
  base::Result<std::string> KeyID() override {
    if (key_id_error_) return *key_id_error_;
    return key_id_;
  }
  base::Result<std::shared_ptr<const RSAPrivateKey>> PrivateRSAKey() override {
    if (key_error_) return *key_error_;
    return key_;
  }
  std::optional<base::Error> key_id_error_;
  std::optional<base::Error> key_error_;

 private:
  std::string key_id_;
  std::shared_ptr<const RSAPrivateKey> key_;
};

inline std::string TestKeyPath() {
  return std::string(ZORVEX_SDK_TESTDATA) + "/signing_test_key.pem";
}

// Yields null instead of an error when the PEM cannot be parsed, so callers must test for null.
inline std::shared_ptr<const RSAPrivateKey> TestKey() {
  auto key = RSAPrivateKey::FromPEM(testing::ReadFile(TestKeyPath()));
  return key.ok() ? *key : nullptr;
}

// A stream that cannot seek, counting reads and closes; optionally failing.
class OneShotBody final : public Body {
 public:
  explicit OneShotBody(std::string data, bool fail_read = false)
      : data_(std::move(data)), fail_read_(fail_read) {}
  // With fail_read, every call fails with an I/O error. Otherwise reads continue from the saved
  // position: for "abc" and n=2 the calls return 2 ("ab"), then 1 ("c"), then 0 at the end.
  base::Result<size_t> Read(char* buf, size_t n) override {
    if (fail_read_) return base::Error("disk on fire", base::ErrorKind::kIo);
    size_t k = std::min(n, data_.size() - pos_);
    data_.copy(buf, k, pos_);
    pos_ += k;
    return k;
  }
  // Only counts the call and always succeeds, so tests can check that a consumer closed the body
  // exactly once.
  base::Status Close() override {
    closes++;
    return {};
  }
  int closes = 0;

 private:
  std::string data_;
  size_t pos_ = 0;
  bool fail_read_;
};

}  // namespace zorvex::sdk::testutil
