// API-key configuration for runs outside a compute instance: one profile of a configuration
// file, environment variables with a prefix, and a provider that asks a list of providers in
// turn. DefaultConfigProvider composes the usual three.
//
// No provider renders its password or the profile's passphrase: String() leaves them out.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/env.h"
#include "base/process_wide.h"
#include "base/result.h"
#include "sdk/signing/configuration.h"

namespace zorvex::sdk {

// Which keys a profile holds.
inline constexpr uint32_t kHasTenancy = 1 << 0;
inline constexpr uint32_t kHasUser = 1 << 1;
inline constexpr uint32_t kHasFingerprint = 1 << 2;
inline constexpr uint32_t kHasRegion = 1 << 3;
inline constexpr uint32_t kHasKeyFile = 1 << 4;
inline constexpr uint32_t kHasPassphrase = 1 << 5;
inline constexpr uint32_t kHasSecurityTokenPath = 1 << 6;
inline constexpr uint32_t kHasDelegationTokenPath = 1 << 7;
inline constexpr uint32_t kHasAuthenticationType = 1 << 8;

// One parsed profile.
struct configFileInfo {
  std::string UserKyvid;
  std::string Fingerprint;
  std::string KeyFilePath;
  std::string TenancyKyvid;
  std::string Region;
  std::string Passphrase;  // a secret
  std::string SecurityTokenFilePath;
  std::string DelegationTokenFilePath;
  std::string AuthenticationType;
  uint32_t PresentConfiguration = 0;
};

// The configuration file format: "[name]" opens a profile; "key = value" lines inside it, the
// key lower-cased, the value everything after the first "=", trimmed.
base::Result<configFileInfo> parseConfigFile(std::string_view content, std::string_view profile);

// The bytes of configuration and key files, each read once and then kept by path.
class ConfigFileCache {
 public:
  base::Result<std::string> Read(const std::string& path);

 private:
  std::mutex mu_;
  std::map<std::string, std::string> files_;  // guarded by mu_
};

// The process-wide cache and its accessor.
base::ProcessWide<ConfigFileCache>& ProcessConfigFileCache();
inline base::Result<std::string> ReadConfigFileCached(const std::string& path) {
  return ProcessConfigFileCache().Get()->Read(path);
}

// Cleans the path and puts the home folder in place of a leading "~".
std::string ExpandConfigPath(std::string_view path, const std::function<std::string()>& home);

class fileConfigurationProvider final : public ConfigurationProvider {
 public:
  std::string ConfigPath;
  std::string PrivateKeyPassword;  // a secret
  std::string Profile;
  // Seams: the home folder of "~" paths, and the environment (KYV_REGION, the home variables).
  std::function<std::string()> home_folder;
  base::EnvLookup env = base::LookupEnv;

  base::Result<AuthConfig> AuthType() override;
  base::Result<std::string> KeyFingerprint() override;
  base::Result<std::string> KeyID() override;
  base::Result<std::shared_ptr<const RSAPrivateKey>> PrivateRSAKey() override;
  base::Result<std::string> Region() override;
  base::Result<std::string> TenancyKYVID() override;
  base::Result<std::string> UserKYVID() override;

  std::string String() const;

 private:
  // The parsed profile; read once under the lock, reused afterwards.
  base::Result<configFileInfo> FileInfo();
  base::Result<std::string> tenancy();
  base::Result<std::string> fingerprint();

  std::mutex mu_;
  std::optional<configFileInfo> file_info_;  // guarded by mu_
};

class environmentConfigurationProvider final : public ConfigurationProvider {
 public:
  std::string PrivateKeyPassword;  // a secret
  std::string EnvironmentVariablePrefix;
  std::function<std::string()> home_folder;
  base::EnvLookup env = base::LookupEnv;  // where the variables are read

  base::Result<AuthConfig> AuthType() override;
  base::Result<std::string> KeyFingerprint() override;
  base::Result<std::string> KeyID() override;
  base::Result<std::shared_ptr<const RSAPrivateKey>> PrivateRSAKey() override;
  base::Result<std::string> Region() override;
  base::Result<std::string> TenancyKYVID() override;
  base::Result<std::string> UserKYVID() override;

  std::string String() const;

 private:
  // The variable <prefix><suffix>; unset, a not-found error saying that `what` can not be read;
  // set empty, an error naming `empty_name` unless that is empty (any value is then returned).
  base::Result<std::string> Variable(std::string_view suffix, std::string_view what,
                                     std::string_view empty_name = {}) const;
};

class composingConfigurationProvider final : public ConfigurationProvider {
 public:
  std::vector<std::shared_ptr<ConfigurationProvider>> Providers;
  base::EnvLookup env = base::LookupEnv;  // KYV_REGION, the last word on the region

  base::Result<AuthConfig> AuthType() override;
  base::Result<std::string> KeyFingerprint() override;
  base::Result<std::string> KeyID() override;
  base::Result<std::shared_ptr<const RSAPrivateKey>> PrivateRSAKey() override;
  base::Result<std::string> Region() override;
  base::Result<std::string> TenancyKYVID() override;
  base::Result<std::string> UserKYVID() override;

  std::string String() const;
};

// The provider of one profile of a configuration file; `private_key_password` (else the
// profile's passphrase) opens an encrypted key.
std::shared_ptr<fileConfigurationProvider> ConfigurationProviderFromFileWithProfile(
    std::string config_path, std::string profile, std::string private_key_password,
    std::function<std::string()> home_folder = {});

// Reads <prefix>_tenancy_kyvid, _user_kyvid, _fingerprint, _private_key_path and _region.
std::shared_ptr<environmentConfigurationProvider> ConfigurationProviderEnvironmentVariables(
    std::string prefix, std::string private_key_password,
    std::function<std::string()> home_folder = {});

base::Result<std::shared_ptr<composingConfigurationProvider>> ComposingConfigurationProvider(
    std::vector<std::shared_ptr<ConfigurationProvider>> providers);

// ~/.kyv/config, else the existing file named by KYV_CONFIG_FILE, else ~/.kyv/config anyway.
std::string DefaultConfigFilePath(const std::function<std::string()>& home_folder,
                                  const base::EnvLookup& env = base::LookupEnv);

// The default config file's DEFAULT profile, ~/.zorvexbmc/config's DEFAULT profile, and the
// TF_VAR_ variables, asked in that order.
std::shared_ptr<ConfigurationProvider> DefaultConfigProvider(
    std::function<std::string()> home_folder = {}, const base::EnvLookup& env = base::LookupEnv);

}  // namespace zorvex::sdk
