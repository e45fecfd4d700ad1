#include "sdk/auth/settings.h"

#include <mutex>

#include "base/env.h"
#include "base/process_wide.h"
#include "sdk/config/region.h"

namespace zorvex::sdk::auth {
namespace {

// One value seeded from its environment variable the first time it is read or written.
class Setting {
 public:
  explicit Setting(std::string_view env_name) : env_name_(env_name) {}

  std::optional<std::string> Get() {
    std::lock_guard<std::mutex> lock(mu_);
    SeedLocked();
    return value_;
  }
  void Set(std::optional<std::string> value) {
    std::lock_guard<std::mutex> lock(mu_);
    seeded_ = true;
    value_ = std::move(value);
  }

 private:
  void SeedLocked() {
    if (seeded_) return;
    seeded_ = true;
    value_ = base::LookupEnv(env_name_);
  }

  std::string_view env_name_;
  std::mutex mu_;
  bool seeded_ = false;               // guarded by mu_
  std::optional<std::string> value_;  // guarded by mu_
};

base::ProcessWide<Setting>& AuthRegionUrl() {
  static base::ProcessWide<Setting> setting(
      [] { return std::make_shared<Setting>(kAuthClientRegionUrlEnv); });
  return setting;
}

}  // namespace

// The metadata base is shared with the SDK's region look-up, so it lives in the SDK core.
std::optional<std::string> MetadataBaseUrl() { return sdk::MetadataBaseURLSetting(); }
void SetMetadataBaseUrl(std::optional<std::string> value) {
  sdk::SetMetadataBaseURLSetting(std::move(value));
}

std::optional<std::string> AuthClientRegionUrl() { return AuthRegionUrl().Get()->Get(); }
void SetAuthClientRegionUrl(std::optional<std::string> value) {
  AuthRegionUrl().Get()->Set(std::move(value));
}

}  // namespace zorvex::sdk::auth
