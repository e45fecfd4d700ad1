/*
 * Keeps two process-wide optional settings, the metadata base URL and the auth client region URL.
 * Each is read from its environment variable the first time it is read, and can be overridden or
 * cleared (nullopt) by its setter. Every Setting has its own mutex guarding its seeded flag and
 * value. If Set runs before any Get, the environment is never consulted for that setting.
 */
#include "sdk/common/auth/settings.h"

#include <cstdlib>
#include <mutex>

namespace zorvex::sdk::auth {
namespace {

// One value seeded from its environment variable the first time it is read or written.
class Setting {
 public:
  // The name is kept as a view, so the string it refers to must outlive the setting.
  explicit Setting(std::string_view env_name) : env_name_(env_name) {}

  std::optional<std::string> Get() {
    std::lock_guard<std::mutex> lock(mu_);
    SeedLocked();
    return value_;
  }
  void Set(std::optional<std::string> value) {
    std::lock_guard<std::mutex> lock(mu_);
    // Marking the value as seeded here stops a later Get from replacing the explicit value,
    // nullopt included, with the environment's.
    seeded_ = true;
    value_ = std::move(value);
  }

 private:
  void SeedLocked() {
    if (seeded_) return;
    seeded_ = true;
    value_ = LookupEnv(env_name_);
  }

  std::string_view env_name_;
  std::mutex mu_;
  bool seeded_ = false;               // guarded by mu_
  std::optional<std::string> value_;  // guarded by mu_
};

Setting& MetadataBase() {
  static Setting setting(kMetadataBaseUrlEnv);
  return setting;
}

Setting& AuthRegionUrl() {
  static Setting setting(kAuthClientRegionUrlEnv);
  return setting;
}

}  // namespace

std::optional<std::string> LookupEnv(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> MetadataBaseUrl() { return MetadataBase().Get(); }
void SetMetadataBaseUrl(std::optional<std::string> value) { MetadataBase().Set(std::move(value)); }

std::optional<std::string> AuthClientRegionUrl() { return AuthRegionUrl().Get(); }
void SetAuthClientRegionUrl(std::optional<std::string> value) {
  AuthRegionUrl().Set(std::move(value));
}

}  // namespace zorvex::sdk::auth
