/*
 * Gives signing and region configuration from three kinds of provider: a profile in an INI-like
 * file, environment variables under a prefix, and a composing provider that asks a list of others
 * in order. The file provider parses its file once under its mutex and keeps the parsed profile;
 * the getters then check a presence bit before checking for an empty value. Key files go through
 * ReadConfigFileCached, while token files are read directly on every call. Paths starting with ~
 * are expanded by a home-folder function. DefaultConfigProvider composes the home config file (or
 * the file named by KYV_CONFIG_FILE), a second home file and TF_VAR variables.
 */
#include "sdk/config/config_provider.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "base/env.h"
#include "base/format.h"
#include "base/strings.h"
#include "sdk/config/region.h"
#include "sdk/core/log.h"
#include "sdk/signing/pem_key.h"

namespace zorvex::sdk {
namespace {

constexpr std::string_view kConfigDocLine =
    "For more info about config file and how to get required information, see "
    "https://docs.kyv.zorvex.com/iaas/Content/API/Concepts/sdkconfig.htm";
constexpr std::string_view kRegionEnvVar = "KYV_REGION";
constexpr std::string_view kConfigFileEnvVar = "KYV_CONFIG_FILE";

// Every error of the file provider refers the reader to the page on the configuration file.
base::Error FileProviderError(const base::Error& cause) {
  // The cause's kind is kept, so callers can still tell a missing value (kNotFound) from a bad
  // one; the cause is chained as well.
  return base::Error(cause.message() + "\n" + std::string(kConfigDocLine), cause.kind())
      .WithCause(cause);
}

base::Error Invalid(std::string text) {
  return base::Error(std::move(text), base::ErrorKind::kInvalidArgument);
}

bool FileExists(const std::string& path) {
  struct stat st;
  // Any successful stat counts, a directory included; an empty path counts as absent without a
  // system call.
  return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

base::Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // Any open failure is reported as kNotFound, so an unreadable file looks the same as a missing
  // one.
  if (!in) {
    return base::Error("open " + path + ": no such file or it can not be read",
                       base::ErrorKind::kNotFound);
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  // bad() catches a read failure after a successful open. Binary mode returns the bytes without
  // line-ending translation.
  if (in.bad()) return base::Error("read " + path + ": input/output error", base::ErrorKind::kIo);
  return ss.str();
}

// Rejects an empty value and ASCII whitespace anywhere, e.g. "a b"; no other character is checked.
bool ValidRegionText(std::string_view region) {
  if (region.empty()) return false;
  for (char c : region) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') return false;
  }
  return true;
}

std::function<std::string()> OrHomeFolder(std::function<std::string()> home,
                                          const base::EnvLookup& env) {
  // A caller's home function is kept as it is; otherwise the lookup is captured by value, so later
  // changes to a provider's env do not reach this function.
  if (home) return home;
  return [env] { return HomeFolder(env); };
}

}  // namespace

// Successes are kept per exact path string for the cache's lifetime; failures are not kept, so a
// file that appears later is found on the next read. The lock is held across the disk read, so
// concurrent reads wait on each other.
base::Result<std::string> ConfigFileCache::Read(const std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  if (auto it = files_.find(path); it != files_.end()) return it->second;
  auto content = ReadFile(path);
  if (!content.ok()) return content.error();
  files_[path] = *content;
  return content;
}

base::ProcessWide<ConfigFileCache>& ProcessConfigFileCache() {
  static base::ProcessWide<ConfigFileCache> cache(
      [] { return std::make_shared<ConfigFileCache>(); });
  return cache;
}

std::string ExpandConfigPath(std::string_view path, const std::function<std::string()>& home) {
  // The path is cleaned first, then only a leading ~ is replaced. For example, "~/.kyv/config"
  // with home "/h" gives "/h/.kyv/config". home() is called only when the path starts with ~.
  std::string cleaned = base::CleanPath(path);
  if (base::HasPrefix(cleaned, "~")) cleaned = home() + cleaned.substr(1);
  return cleaned;
}

base::Result<configFileInfo> parseConfigFile(std::string_view content, std::string_view profile) {
  // A NUL byte marks a file that is not text, and such a file is rejected before any line is
  // parsed.
  if (content.find('\0') != std::string_view::npos) {
    return Invalid("the configuration is not a text file");
  }
  configFileInfo info;
  bool in_profile = false;
  bool found = false;
  for (const std::string& line : base::Split(content, "\n")) {
    // A header is a line that starts with [ and contains ]; its name runs up to the last ]. So
    // "[DEFAULT]\r" from a CRLF file still names DEFAULT, but a line with spaces before [ is an
    // ordinary line.
    if (base::HasPrefix(line, "[") && line.find(']') != std::string::npos) {
      std::string name = line.substr(1, line.rfind(']') - 1);
      // Every header switches the profile in or out, so sections repeating the profile's name are
      // merged and later keys overwrite earlier ones. found stays true once set.
      in_profile = name == profile;
      found = found || in_profile;
      continue;
    }
    if (!in_profile) continue;
    // Only the first = splits the line, so a value may contain =. Lines without one are skipped,
    // and so are unknown keys. Keys compare without case; values keep their case.
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = base::ToLower(base::TrimSpace(std::string_view(line).substr(0, eq)));
    std::string value(base::TrimSpace(std::string_view(line).substr(eq + 1)));
    // The presence bit is set even for an empty value, which lets the getters return kNotFound for
    // an absent key and kInvalidArgument for an empty one.
    if (key == "user") {
      info.UserKyvid = value;
      info.PresentConfiguration |= kHasUser;
    } else if (key == "fingerprint") {
      info.Fingerprint = value;
      info.PresentConfiguration |= kHasFingerprint;
    } else if (key == "key_file") {
      info.KeyFilePath = value;
      info.PresentConfiguration |= kHasKeyFile;
    } else if (key == "tenancy") {
      info.TenancyKyvid = value;
      info.PresentConfiguration |= kHasTenancy;
    } else if (key == "region") {
      info.Region = value;
      info.PresentConfiguration |= kHasRegion;
    } else if (key == "passphrase" || key == "pass_phrase") {
      info.Passphrase = value;
      info.PresentConfiguration |= kHasPassphrase;
    } else if (key == "security_token_file") {
      info.SecurityTokenFilePath = value;
      info.PresentConfiguration |= kHasSecurityTokenPath;
    } else if (key == "delegation_token_file") {
      info.DelegationTokenFilePath = value;
      info.PresentConfiguration |= kHasDelegationTokenPath;
    } else if (key == "authentication_type") {
      info.AuthenticationType = value;
      info.PresentConfiguration |= kHasAuthenticationType;
    }
  }
  // Only a profile with no header at all is kNotFound; a header with no keys under it still
  // succeeds with no presence bits set.
  if (!found) {
    return base::Errorf("configuration file did not contain profile: %s", profile)
        .WithKind(base::ErrorKind::kNotFound);
  }
  return info;
}

// ---- file provider ----

std::shared_ptr<fileConfigurationProvider> ConfigurationProviderFromFileWithProfile(
    std::string config_path, std::string profile, std::string private_key_password,
    std::function<std::string()> home_folder) {
  auto p = std::make_shared<fileConfigurationProvider>();
  p->ConfigPath = std::move(config_path);
  p->Profile = std::move(profile);
  p->PrivateKeyPassword = std::move(private_key_password);
  // The home function is fixed here from the env as it is at construction.
  p->home_folder = OrHomeFolder(std::move(home_folder), p->env);
  return p;
}

std::string fileConfigurationProvider::String() const {
  return base::Sprintf("{ConfigPath=%s, Profile=%s}", ConfigPath, Profile);
}

base::Result<configFileInfo> fileConfigurationProvider::FileInfo() {
  std::lock_guard<std::mutex> lock(mu_);
  // A successful parse is stored and served from then on; every failure leaves file_info_ empty,
  // so the next call reads the file again.
  if (file_info_) return *file_info_;
  if (ConfigPath.empty()) return Invalid("configuration path can not be empty");
  auto home = OrHomeFolder(home_folder, env);
  std::string path = ExpandConfigPath(ConfigPath, home);
  auto content = ReadConfigFileCached(path);
  if (!content.ok()) {
    // The read error's kind is kept, so a missing file stays kNotFound for the getters and the
    // composing provider.
    return base::Errorf("can not read config file: %s due to: %s", ConfigPath,
                        content.error().message())
        .WithKind(content.error().kind());
  }
  if (content->empty()) return Invalid("configuration file content is empty");
  auto info = parseConfigFile(*content, Profile);
  if (!info.ok()) {
    // A missing profile keeps its own kNotFound error; any other parse failure becomes
    // kInvalidArgument naming the path.
    if (info.error().kind() == base::ErrorKind::kNotFound) return info.error();
    return Invalid(base::Sprintf("error while parsing config file: %s. Due to: %s", ConfigPath,
                                 info.error().message()));
  }
  file_info_ = *info;
  return info;
}

namespace {

// Prefixes a FileInfo failure with the name of the value being read and keeps its kind.
base::Error ReadFailure(std::string_view what, const base::Error& cause) {
  return base::Errorf("can not read %s configuration due to: %s", what, cause.message())
      .WithKind(cause.kind());
}

base::Error Missing(std::string_view label) {
  return base::Error(std::string(label) + " configuration is missing from file",
                     base::ErrorKind::kNotFound);
}

}  // namespace

// tenancy() and fingerprint() return errors without the documentation line. KeyID calls them and
// then wraps the error once, so the line is never appended twice.
base::Result<std::string> fileConfigurationProvider::tenancy() {
  auto info = FileInfo();
  if (!info.ok()) return ReadFailure("tenancy", info.error());
  // The key is absent (kNotFound); the next check rejects a key that is present but empty.
  if ((info->PresentConfiguration & kHasTenancy) == 0) return Missing("tenancy");
  if (info->TenancyKyvid.empty()) {
    return Invalid("tenancy KYVID can not be empty when reading from config file");
  }
  return info->TenancyKyvid;
}

base::Result<std::string> fileConfigurationProvider::fingerprint() {
  auto info = FileInfo();
  if (!info.ok()) return ReadFailure("tenancy", info.error());
  if ((info->PresentConfiguration & kHasFingerprint) == 0) return Missing("fingerprint");
  if (info->Fingerprint.empty()) {
    return Invalid("fingerprint can not be empty when reading from config file");
  }
  return info->Fingerprint;
}

base::Result<std::string> fileConfigurationProvider::TenancyKYVID() {
  auto v = tenancy();
  // The public getters add the documentation line to every error.
  if (!v.ok()) return FileProviderError(v.error());
  return v;
}

base::Result<std::string> fileConfigurationProvider::KeyFingerprint() {
  auto v = fingerprint();
  if (!v.ok()) return FileProviderError(v.error());
  return v;
}

base::Result<std::string> fileConfigurationProvider::UserKYVID() {
  auto info = FileInfo();
  if (!info.ok()) return FileProviderError(ReadFailure("tenancy", info.error()));
  if ((info->PresentConfiguration & kHasUser) == 0) {
    // A security-token profile signs without a user.
    if ((info->PresentConfiguration & kHasSecurityTokenPath) != 0) return std::string();
    return FileProviderError(Missing("user"));
  }
  // A user key that is present but empty is returned empty here, whereas KeyID rejects it.
  return info->UserKyvid;
}

// With a user key the result is tenancy/user/fingerprint; for example T, U and F give "T/U/F".
// Without one, it is the security-token marker followed by the trimmed token file, and
// security_token_file is then required. Tenancy and fingerprint are required in both cases.
base::Result<std::string> fileConfigurationProvider::KeyID() {
  auto t = tenancy();
  if (!t.ok()) return FileProviderError(t.error());
  auto f = fingerprint();
  if (!f.ok()) return FileProviderError(f.error());
  auto info = FileInfo();
  if (!info.ok()) return FileProviderError(ReadFailure("tenancy", info.error()));
  if ((info->PresentConfiguration & kHasUser) != 0) {
    if (info->UserKyvid.empty()) {
      return FileProviderError(Invalid("user cannot be empty in the config file"));
    }
    return *t + "/" + info->UserKyvid + "/" + *f;
  }
  if ((info->PresentConfiguration & kHasSecurityTokenPath) == 0) {
    return FileProviderError(
        base::Errorf("can not read SecurityTokenFilePath from configuration file due to: %s",
                     Missing("securityTokenFilePath").message()));
  }
  // The token file is read directly on every call and not through the cache.
  auto token =
      ReadFile(ExpandConfigPath(info->SecurityTokenFilePath, OrHomeFolder(home_folder, env)));
  if (!token.ok()) {
    return FileProviderError(base::Errorf(
        "can not read token content from configuration file due to: %s", token.error().message()));
  }
  // A token file ends with a line feed as text files do; it must not reach the header.
  return std::string(kSecurityTokenMarker) + std::string(base::TrimSpace(*token));
}

base::Result<std::shared_ptr<const RSAPrivateKey>> fileConfigurationProvider::PrivateRSAKey() {
  auto info = FileInfo();
  if (!info.ok()) return FileProviderError(ReadFailure("tenancy", info.error()));
  auto fail = [](const base::Error& cause) {
    return FileProviderError(
        base::Errorf("can not read PrivateKey  from configuration file due to: %s", cause.message())
            .WithKind(cause.kind()));
  };
  if ((info->PresentConfiguration & kHasKeyFile) == 0) return fail(Missing("key file path"));
  // The key file is read through ReadConfigFileCached, unlike the token files.
  auto pem =
      ReadConfigFileCached(ExpandConfigPath(info->KeyFilePath, OrHomeFolder(home_folder, env)));
  if (!pem.ok()) return fail(pem.error());
  std::string_view password = PrivateKeyPassword;
  // A password given to the provider wins; the profile's passphrase is used only when that
  // password is empty.
  if (password.empty()) password = info->Passphrase;
  auto key = PrivateKeyFromBytesWithPassword(*pem, password);
  if (!key.ok()) return FileProviderError(key.error());
  return key;
}

base::Result<std::string> fileConfigurationProvider::Region() {
  auto info = FileInfo();
  if (!info.ok()) {
    return FileProviderError(
        base::Errorf("can not read region configuration due to: %s", info.error().message()));
  }
  std::string region;
  // A region key in the profile is used even when empty, and ValidRegionText then rejects it.
  // KYV_REGION from this provider's env is read only when the key is absent.
  if ((info->PresentConfiguration & kHasRegion) != 0) {
    region = info->Region;
  } else if (auto from_env = env(kRegionEnvVar)) {
    region = *from_env;
  } else {
    return FileProviderError(
        base::Error("region configuration is missing from file, nor for KYV_REGION env var",
                    base::ErrorKind::kNotFound));
  }
  if (!ValidRegionText(region)) {
    return FileProviderError(Invalid("region can not be empty or have spaces"));
  }
  return region;
}

base::Result<AuthConfig> fileConfigurationProvider::AuthType() {
  auto info = FileInfo();
  if (!info.ok()) return FileProviderError(ReadFailure("tenancy", info.error()));
  AuthConfig config;
  config.IsFromConfigFile = true;
  config.AuthType = std::string(kUserPrincipal);
  // Any profile that does not name instance principal gets user principal, whether the key is
  // missing or holds another value.
  if ((info->PresentConfiguration & kHasAuthenticationType) == 0 ||
      info->AuthenticationType != kInstancePrincipal) {
    return config;
  }
  // Instance principal without a delegation_token_file key stays plain instance principal.
  if ((info->PresentConfiguration & kHasDelegationTokenPath) == 0) {
    config.AuthType = std::string(kInstancePrincipal);
    return config;
  }
  auto token =
      ReadFile(ExpandConfigPath(info->DelegationTokenFilePath, OrHomeFolder(home_folder, env)));
  // An unreadable token file and one holding only whitespace both give the unknown type, which the
  // composing provider treats as no answer.
  std::string_view value = token.ok() ? base::TrimSpace(*token) : std::string_view();
  if (value.empty()) {
    config.AuthType = std::string(kUnknownAuthenticationType);
    return config;
  }
  config.AuthType = std::string(kInstancePrincipalDelegationToken);
  config.OboToken = std::string(value);
  return config;
}

// ---- environment provider ----

std::shared_ptr<environmentConfigurationProvider> ConfigurationProviderEnvironmentVariables(
    std::string prefix, std::string private_key_password,
    std::function<std::string()> home_folder) {
  auto p = std::make_shared<environmentConfigurationProvider>();
  p->EnvironmentVariablePrefix = std::move(prefix);
  p->PrivateKeyPassword = std::move(private_key_password);
  // As with the file provider, the home function is built from the env as it is now.
  p->home_folder = OrHomeFolder(std::move(home_folder), p->env);
  return p;
}

std::string environmentConfigurationProvider::String() const {
  return base::Sprintf("{EnvironmentVariablePrefix=%s}", EnvironmentVariablePrefix);
}

base::Result<std::string> environmentConfigurationProvider::Variable(
    std::string_view suffix, std::string_view what, std::string_view empty_name) const {
  // The name is the prefix followed by the suffix, e.g. "TF_VAR" and "_region" give TF_VAR_region.
  // An unset variable is kNotFound.
  std::string name = EnvironmentVariablePrefix + std::string(suffix);
  auto v = env(name);
  if (!v) {
    return base::Error(base::Sprintf("can not read %s from environment variable %s", what, name),
                       base::ErrorKind::kNotFound);
  }
  // An empty value is rejected only when empty_name names it for the message.
  if (!empty_name.empty() && v->empty()) {
    return Invalid(
        base::Sprintf("%s can not be empty when reading from environmental variable", empty_name));
  }
  return *v;
}

base::Result<std::string> environmentConfigurationProvider::TenancyKYVID() {
  return Variable("_tenancy_kyvid", "Tenancy", "tenancy KYVID");
}

base::Result<std::string> environmentConfigurationProvider::UserKYVID() {
  return Variable("_user_kyvid", "user id", "user KYVID");
}

base::Result<std::string> environmentConfigurationProvider::KeyFingerprint() {
  return Variable("_fingerprint", "fingerprint", "fingerprint");
}

base::Result<std::string> environmentConfigurationProvider::KeyID() {
  auto t = TenancyKYVID();
  // The parts are read in the order tenancy, user, fingerprint, and the first failure is returned.
  // Errors from this provider carry no documentation line.
  if (!t.ok()) return t.error();
  auto u = UserKYVID();
  if (!u.ok()) return u.error();
  auto f = KeyFingerprint();
  if (!f.ok()) return f.error();
  return *t + "/" + *u + "/" + *f;
}

base::Result<std::shared_ptr<const RSAPrivateKey>>
environmentConfigurationProvider::PrivateRSAKey() {
  std::string name = EnvironmentVariablePrefix + "_private_key_path";
  auto v = env(name);
  if (!v) {
    return base::Error("can not read PrivateKey from env variable: " + name,
                       base::ErrorKind::kNotFound);
  }
  auto pem = ReadConfigFileCached(ExpandConfigPath(*v, OrHomeFolder(home_folder, env)));
  if (!pem.ok()) {
    return base::Errorf("can not read PrivateKey from file: %s due to: %s", *v,
                        pem.error().message())
        .WithKind(pem.error().kind());
  }
  // Only the provider's own password is used; no environment variable supplies one.
  return PrivateKeyFromBytesWithPassword(*pem, PrivateKeyPassword);
}

base::Result<std::string> environmentConfigurationProvider::Region() {
  auto v = Variable("_region", "region");
  if (!v.ok()) return v;
  // An empty value, or one with whitespace, is rejected here.
  if (!ValidRegionText(*v)) return Invalid("region can not be empty or have spaces");
  return v;
}

base::Result<AuthConfig> environmentConfigurationProvider::AuthType() {
  // This always fails, so a composing provider whose first member is an environment provider never
  // gives an auth type.
  return base::Error("unsupported, keep the interface");
}

// ---- composing provider ----

base::Result<std::shared_ptr<composingConfigurationProvider>> ComposingConfigurationProvider(
    std::vector<std::shared_ptr<ConfigurationProvider>> providers) {
  // Rejects an empty list and any null entry (naming its index), so every later loop can
  // dereference each provider and AuthType can use front().
  if (providers.empty()) return Invalid("providers can not be an empty slice");
  for (size_t i = 0; i < providers.size(); i++) {
    if (!providers[i]) {
      return Invalid(base::Sprintf(
          "provider in position: %d is nil. ComposingConfiurationProvider does not support nil "
          "values",
          i));
    }
  }
  auto p = std::make_shared<composingConfigurationProvider>();
  p->Providers = std::move(providers);
  return p;
}

std::string composingConfigurationProvider::String() const {
  std::string out = "{Providers=[";
  for (size_t i = 0; i < Providers.size(); i++) {
    if (i > 0) out += " ";
    // Known provider types print their own fields; any other type prints a fixed placeholder.
    if (auto* f = dynamic_cast<const fileConfigurationProvider*>(Providers[i].get())) {
      out += f->String();
    } else if (auto* e =
                   dynamic_cast<const environmentConfigurationProvider*>(Providers[i].get())) {
      out += e->String();
    } else {
      out += "{custom provider}";
    }
  }
  return out + "]}";
}

namespace {

// The first provider's answer that succeeds; each failure is logged on the way.
template <typename T, typename Ask>
base::Result<T> FirstSuccess(const std::vector<std::shared_ptr<ConfigurationProvider>>& providers,
                             std::string_view what, Ask ask) {
  // Providers are asked in list order and the first success is returned. Failures go only to the
  // debug log, and when all fail the single kNotFound drops their causes.
  for (const auto& p : providers) {
    auto v = ask(*p);
    if (v.ok()) return v;
    Debugf("did not find a proper configuration for %s, err: %v", what, v.error());
  }
  return base::Error("did not find a proper configuration for " + std::string(what),
                     base::ErrorKind::kNotFound);
}

}  // namespace

// Each value is sought on its own, so tenancy may come from one provider and user from another.
base::Result<std::string> composingConfigurationProvider::TenancyKYVID() {
  return FirstSuccess<std::string>(Providers, "tenancy",
                                   [](ConfigurationProvider& p) { return p.TenancyKYVID(); });
}

base::Result<std::string> composingConfigurationProvider::UserKYVID() {
  return FirstSuccess<std::string>(Providers, "user",
                                   [](ConfigurationProvider& p) { return p.UserKYVID(); });
}

base::Result<std::string> composingConfigurationProvider::KeyFingerprint() {
  return FirstSuccess<std::string>(Providers, "keyFingerprint",
                                   [](ConfigurationProvider& p) { return p.KeyFingerprint(); });
}

base::Result<std::string> composingConfigurationProvider::KeyID() {
  return FirstSuccess<std::string>(Providers, "key id",
                                   [](ConfigurationProvider& p) { return p.KeyID(); });
}

base::Result<std::shared_ptr<const RSAPrivateKey>> composingConfigurationProvider::PrivateRSAKey() {
  return FirstSuccess<std::shared_ptr<const RSAPrivateKey>>(
      Providers, "private key", [](ConfigurationProvider& p) { return p.PrivateRSAKey(); });
}

base::Result<std::string> composingConfigurationProvider::Region() {
  for (const auto& p : Providers) {
    auto v = p->Region();
    if (v.ok()) return v;
    Debugf("did not find a proper configuration for region, err: %v", v.error());
  }
  // After every provider fails, KYV_REGION from the composing provider's own env is returned as it
  // is, without the ValidRegionText check.
  if (auto from_env = env(kRegionEnvVar)) return *from_env;
  return base::Error("did not find a proper configuration for region, nor for KYV_REGION env var",
                     base::ErrorKind::kNotFound);
}

base::Result<AuthConfig> composingConfigurationProvider::AuthType() {
  // Only the first provider is asked. An unknown auth type counts as a failure, and both kinds of
  // failure end in the same kNotFound.
  auto v = Providers.front()->AuthType();
  if (v.ok() && v->AuthType != kUnknownAuthenticationType) return v;
  if (!v.ok()) Debugf("did not find a proper configuration for auth type, err: %v", v.error());
  return base::Error("did not find a proper configuration for auth type",
                     base::ErrorKind::kNotFound);
}

// ---- default provider ----

std::string DefaultConfigFilePath(const std::function<std::string()>& home_folder,
                                  const base::EnvLookup& env) {
  // Prefers the config file under the home folder, then the ~-expanded path named by
  // KYV_CONFIG_FILE. If neither exists, the home path is returned anyway, and reading it later
  // reports the file missing.
  std::string path = base::JoinPath({home_folder(), ".kyv", "config"});
  if (FileExists(path)) return path;
  Debugf("The %s does not exist, will check env var %s for file path.", path, kConfigFileEnvVar);
  if (auto named_path = env(kConfigFileEnvVar)) {
    std::string named = ExpandConfigPath(*named_path, home_folder);
    if (FileExists(named)) return named;
    Debugf("The specified cfg file path in the env var %s does not exist: %s", kConfigFileEnvVar,
           *named_path);
  } else {
    Debugf("The env var %s does not exist...", kConfigFileEnvVar);
  }
  return path;
}

std::shared_ptr<ConfigurationProvider> DefaultConfigProvider(
    std::function<std::string()> home_folder, const base::EnvLookup& env) {
  home_folder = OrHomeFolder(std::move(home_folder), env);
  auto from_default_file = ConfigurationProviderFromFileWithProfile(
      DefaultConfigFilePath(home_folder, env), "DEFAULT", "", home_folder);
  auto from_secondary_file = ConfigurationProviderFromFileWithProfile(
      base::JoinPath({home_folder(), ".zorvexbmc", "config"}), "DEFAULT", "", home_folder);
  auto from_environment = ConfigurationProviderEnvironmentVariables("TF_VAR", "", home_folder);
  // Setting env after construction makes each provider's own lookups use the given env; the home
  // function was already built from it at the top.
  from_default_file->env = env;
  from_secondary_file->env = env;
  from_environment->env = env;
  auto composed =
      ComposingConfigurationProvider({from_default_file, from_secondary_file, from_environment});
  // Three providers, none of them null: composing cannot fail here.
  auto provider = std::move(*composed);
  // The composing provider's env feeds its KYV_REGION fallback in Region.
  provider->env = env;
  Debugf("Configuration provided by: %s", provider->String());
  return provider;
}

}  // namespace zorvex::sdk
