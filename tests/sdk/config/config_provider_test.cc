#include "sdk/config/config_provider.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "base/process.h"
#include "base/strings.h"
#include "sdk/call/base_client.h"
#include "sdk/signing/pem_key.h"
#include "sdk/signing/signer.h"
#include "testing/fake_env.h"
#include "testing/scoped_env.h"
#include "testing/scoped_process_wide.h"
#include "testing/temp_dir.h"

namespace zorvex::sdk {
namespace {

using ::testing::EndsWith;
using testing::FakeEnv;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::TempDir;

constexpr char kDocLine[] =
    "\nFor more info about config file and how to get required information, see "
    "https://docs.kyv.zorvex.com/iaas/Content/API/Concepts/sdkconfig.htm";

template <typename T>
base::Status St(const base::Result<T>& r) {
  return r.ok() ? base::OkStatus() : base::Status(r.error());
}

// ---- PEM keys of every form, made with OpenSSL at test time ----

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

EVP_PKEY* TestRSAKey() {
  static EVP_PKEY* key = EVP_RSA_gen(2048);
  return key;
}

enum class Form { kPKCS1, kPKCS8, kEncryptedPKCS8, kLegacyEncrypted };

std::string Pem(EVP_PKEY* key, Form form, const std::string& pass = "s3cret") {
  BIO* bio = BIO_new(BIO_s_mem());
  auto* p = reinterpret_cast<unsigned char*>(const_cast<char*>(pass.data()));
  int n = static_cast<int>(pass.size());
  switch (form) {
    case Form::kPKCS1:
      PEM_write_bio_PrivateKey_traditional(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
      break;
    case Form::kPKCS8:
      PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
      break;
    case Form::kEncryptedPKCS8:
      PEM_write_bio_PKCS8PrivateKey(bio, key, EVP_aes_256_cbc(), const_cast<char*>(pass.data()), n,
                                    nullptr, nullptr);
      break;
    case Form::kLegacyEncrypted:
      PEM_write_bio_PrivateKey_traditional(bio, key, EVP_aes_128_cbc(), p, n, nullptr, nullptr);
      break;
  }
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(len));
  BIO_free(bio);
  return out;
}

std::string PublicPem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, key);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(len));
  BIO_free(bio);
  return out;
}

TEST(PrivateKeyFromBytes, EveryFormOfAnRSAKey) {
  const std::string want = PublicPem(TestRSAKey());
  struct Case {
    const char* name;
    Form form;
    const char* pass;
  } cases[] = {
      {"pkcs1", Form::kPKCS1, ""},
      {"pkcs8", Form::kPKCS8, ""},
      {"pkcs8 with an unneeded passphrase", Form::kPKCS8, "ignored"},
      {"encrypted pkcs8", Form::kEncryptedPKCS8, "s3cret"},
      {"legacy encrypted", Form::kLegacyEncrypted, "s3cret"},
  };
  for (const auto& c : cases) {
    std::string pem = "leading text\n" + Pem(TestRSAKey(), c.form) + "trailing text\n";
    auto key = PrivateKeyFromBytesWithPassword(pem, c.pass);
    ASSERT_TRUE(key.ok()) << c.name << ": " << key.error().message();
    EXPECT_EQ((*key)->PublicKeyPEM().value(), want) << c.name;
  }
  EXPECT_THAT(Pem(TestRSAKey(), Form::kLegacyEncrypted), HasSubstr("DEK-Info:"));
}

TEST(PrivateKeyFromBytes, BadInputGivesItsErrorText) {
  PkeyPtr ec(EVP_EC_gen("P-256"));
  ASSERT_TRUE(ec);
  std::string pkcs1 = Pem(TestRSAKey(), Form::kPKCS1);
  struct Case {
    const char* name;
    std::string pem;
    std::string pass;
    std::string error;  // whole text, or a prefix when it ends with "..."
  } cases[] = {
      {"empty", "", "", "PEM data was not found in buffer"},
      {"not pem", "tenancy=abc\n", "", "PEM data was not found in buffer"},
      {"cut short", pkcs1.substr(0, pkcs1.size() / 2), "", "PEM data was not found in buffer"},
      {"encrypted pkcs8 without passphrase", Pem(TestRSAKey(), Form::kEncryptedPKCS8), "",
       "private key password is required for encrypted private keys"},
      {"legacy without passphrase", Pem(TestRSAKey(), Form::kLegacyEncrypted), "",
       "private key password is required for encrypted private keys"},
      {"encrypted pkcs8 wrong passphrase", Pem(TestRSAKey(), Form::kEncryptedPKCS8), "wrong",
       "the password of the private key is incorrect, or the key is invalid..."},
      {"ec in pkcs8", Pem(ec.get(), Form::kPKCS8), "",
       "unsupportesd private key type in PKCS8 wrapping"},
      {"ec in encrypted pkcs8", Pem(ec.get(), Form::kEncryptedPKCS8), "s3cret",
       "unsupportesd private key type in PKCS8 wrapping"},
      {"ec traditional", Pem(ec.get(), Form::kPKCS1), "", "failed to parse private key"},
      {"public key", PublicPem(TestRSAKey()), "", "failed to parse private key"},
      {"garbage body", "-----BEGIN RSA PRIVATE KEY-----\nAAAA\n-----END RSA PRIVATE KEY-----\n", "",
       "failed to parse private key"},
  };
  for (const auto& c : cases) {
    auto key = PrivateKeyFromBytesWithPassword(c.pem, c.pass);
    ASSERT_FALSE(key.ok()) << c.name;
    if (base::HasSuffix(c.error, "...")) {
      EXPECT_THAT(key.error().message(), StartsWith(c.error.substr(0, c.error.size() - 3)))
          << c.name;
    } else {
      EXPECT_EQ(key.error().message(), c.error) << c.name;
    }
  }
}

// ---- configuration file format ----

TEST(ConfigFileParser, ProfilesKeysAndValues) {
  const std::string content =
      "[DEV]\r\n"
      "tenancy = dev-tenancy\r\n"
      "[DEFAULT]\r\n"
      "# a comment line\r\n"
      "  TENANCY =  t1 \r\n"
      "user=u1\r\n"
      "fingerprint = aa:bb\r\n"
      "key_file = ~/k.pem\r\n"
      "pass_phrase = pa=ss==\r\n"
      "region=re-vovuved-1\r\n"
      "unknown_key = x\r\n"
      "line without equals\r\n"
      "security_token_file=/t\n"
      "delegation_token_file=/d\n"
      "authentication_type=instance_principal\n"
      "[OTHER]\n"
      "user = other\n";
  auto info = parseConfigFile(content, "DEFAULT");
  ASSERT_TRUE(info.ok()) << info.error().message();
  EXPECT_EQ(info->TenancyKyvid, "t1");
  EXPECT_EQ(info->UserKyvid, "u1");
  EXPECT_EQ(info->Fingerprint, "aa:bb");
  EXPECT_EQ(info->KeyFilePath, "~/k.pem");
  EXPECT_EQ(info->Passphrase, "pa=ss==");
  EXPECT_EQ(info->Region, "re-vovuved-1");
  EXPECT_EQ(info->SecurityTokenFilePath, "/t");
  EXPECT_EQ(info->DelegationTokenFilePath, "/d");
  EXPECT_EQ(info->AuthenticationType, "instance_principal");
  EXPECT_EQ(info->PresentConfiguration, 0x1FFu);

  auto dev = parseConfigFile(content, "DEV");
  ASSERT_TRUE(dev.ok());
  EXPECT_EQ(dev->PresentConfiguration, kHasTenancy);

  auto missing = parseConfigFile("[DEV]\ntenancy=x\n", "DEFAULT");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "configuration file did not contain profile: DEFAULT");
}

// ---- file provider ----

class FileProviderTest : public ::testing::Test {
 protected:
  // A configuration file below the home folder with the given profile body (one per test, so
  // the process-wide file cache never hands out another test's content).
  std::shared_ptr<fileConfigurationProvider> Provider(const std::string& body,
                                                      const std::string& password = "") {
    std::string name = "config-" + std::to_string(files_++);
    home_.WriteFile(name, body);
    auto p = ConfigurationProviderFromFileWithProfile("~/" + name, "DEFAULT", password,
                                                      [this] { return home_.path(); });
    p->env = env_.Lookup();
    return p;
  }

  TempDir home_;
  FakeEnv env_;
  int files_ = 0;
};

TEST_F(FileProviderTest, ApiKeyProfileSignsAndOpenSSLVerifies) {
  home_.WriteFile("k.pem", Pem(TestRSAKey(), Form::kEncryptedPKCS8, "pass=word"));
  auto p = Provider(
      "[DEFAULT]\ntenancy = t1\nuser = u1\nfingerprint = 11:22\nkey_file = ~/k.pem\n"
      "passphrase = pass=word\nregion = re-vovuved-1\n");
  EXPECT_EQ(p->TenancyKYVID().value(), "t1");
  EXPECT_EQ(p->KeyID().value(), "t1/u1/11:22");
  EXPECT_EQ(p->Region().value(), "re-vovuved-1");
  auto auth = p->AuthType();
  ASSERT_TRUE(auth.ok());
  EXPECT_EQ(auth->AuthType, kUserPrincipal);
  EXPECT_TRUE(auth->IsFromConfigFile);
  ASSERT_TRUE(IsConfigurationProviderValid(*p).ok());

  Request r;
  r.method = "GET";
  r.url.scheme = "https";
  r.url.host = "instance-agent.re-vovuved-1.kyv.zorvexcloud.com";
  r.url.path = "/20180530/instanceagent/updateinfo/abc";
  r.header.Set("Date", "Wed, 01 May 2024 13:45:10 GMT");
  ASSERT_TRUE(DefaultRequestSigner(p)->Sign(r).ok());
  const std::string auth_header = r.header.Get("Authorization");
  EXPECT_THAT(auth_header, HasSubstr("keyId=\"t1/u1/11:22\""));
  const std::string marker = "signature=\"";
  auto at = auth_header.find(marker) + marker.size();
  std::string signature = auth_header.substr(at, auth_header.find('"', at) - at);

  TempDir dir;
  dir.WriteFile("pub.pem", PublicPem(TestRSAKey()));
  dir.WriteFile("signed.txt", SigningString(r, kDefaultGenericHeaders));
  dir.WriteFile("sig.b64", signature);
  base::SystemCommandRunner runner;
  auto res = runner.Run({{"sh", "-c",
                          "cd \"$1\" && openssl base64 -d -A -in sig.b64 -out sig.bin && "
                          "openssl dgst -sha256 -verify pub.pem -signature sig.bin signed.txt",
                          "sh", dir.path()}});
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_TRUE(res->Success()) << res->output;
  EXPECT_THAT(res->output, HasSubstr("Verified OK"));
}

TEST_F(FileProviderTest, ProviderPasswordWinsOverProfilePassphrase) {
  home_.WriteFile("k.pem", Pem(TestRSAKey(), Form::kLegacyEncrypted, "right"));
  EXPECT_TRUE(
      Provider("[DEFAULT]\nkey_file=~/k.pem\npassphrase=wrong\n", "right")->PrivateRSAKey().ok());
  auto no_pass = Provider("[DEFAULT]\nkey_file=~/k.pem\n")->PrivateRSAKey();
  ASSERT_FALSE(no_pass.ok());
  EXPECT_EQ(no_pass.error().message(),
            std::string("private key password is required for encrypted private keys") + kDocLine);
}

TEST_F(FileProviderTest, SecurityTokenProfileSignsWithTheToken) {
  home_.WriteFile("token", "header.payload.signature\n");
  auto p =
      Provider("[DEFAULT]\ntenancy=t1\nfingerprint=ff\nsecurity_token_file=~/token\nregion=iad\n");
  EXPECT_EQ(p->UserKYVID().value(), "");
  EXPECT_EQ(p->KeyID().value(), std::string(kSecurityTokenMarker) + "header.payload.signature");

  auto unreadable = Provider("[DEFAULT]\ntenancy=t1\nfingerprint=ff\nsecurity_token_file=~/none\n");
  EXPECT_THAT(unreadable->KeyID().error().message(),
              StartsWith("can not read token content from configuration file due to: "));
}

TEST_F(FileProviderTest, ErrorTexts) {
  struct Case {
    std::string body;  // "" writes no file at all
    std::function<base::Status(fileConfigurationProvider&)> op;
    std::string error;
  } cases[] = {
      {"[DEV]\ntenancy=t\n", [](auto& p) { return St(p.TenancyKYVID()); },
       "can not read tenancy configuration due to: configuration file did not contain profile: "
       "DEFAULT"},
      {"[DEFAULT]\nuser=u\n", [](auto& p) { return St(p.TenancyKYVID()); },
       "tenancy configuration is missing from file"},
      {"[DEFAULT]\ntenancy=\n", [](auto& p) { return St(p.TenancyKYVID()); },
       "tenancy KYVID can not be empty when reading from config file"},
      {"[DEFAULT]\ntenancy=t\n", [](auto& p) { return St(p.UserKYVID()); },
       "user configuration is missing from file"},
      {"[DEFAULT]\ntenancy=t\n", [](auto& p) { return St(p.KeyFingerprint()); },
       "fingerprint configuration is missing from file"},
      {"[DEFAULT]\nfingerprint=\n", [](auto& p) { return St(p.KeyFingerprint()); },
       "fingerprint can not be empty when reading from config file"},
      {"[DEFAULT]\nfingerprint=f\n", [](auto& p) { return St(p.KeyID()); },
       "tenancy configuration is missing from file"},
      {"[DEFAULT]\ntenancy=t\nfingerprint=f\nuser=\n", [](auto& p) { return St(p.KeyID()); },
       "user cannot be empty in the config file"},
      {"[DEFAULT]\ntenancy=t\nfingerprint=f\n", [](auto& p) { return St(p.KeyID()); },
       "can not read SecurityTokenFilePath from configuration file due to: "
       "securityTokenFilePath configuration is missing from file"},
      {"[DEFAULT]\ntenancy=t\n", [](auto& p) { return St(p.PrivateRSAKey()); },
       "can not read PrivateKey  from configuration file due to: key file path configuration is "
       "missing from file"},
      {"[DEFAULT]\nkey_file=~/absent.pem\n", [](auto& p) { return St(p.PrivateRSAKey()); },
       "can not read PrivateKey  from configuration file due to: open ..."},
      {"[DEFAULT]\nkey_file=~/not-a-key\n", [](auto& p) { return St(p.PrivateRSAKey()); },
       "PEM data was not found in buffer"},
      {"[DEFAULT]\ntenancy=t\n", [](auto& p) { return St(p.Region()); },
       "region configuration is missing from file, nor for KYV_REGION env var"},
      {"[DEFAULT]\nregion=re vovuved\n", [](auto& p) { return St(p.Region()); },
       "region can not be empty or have spaces"},
      {"[DEFAULT]\nregion=\n", [](auto& p) { return St(p.Region()); },
       "region can not be empty or have spaces"},
      {"[DEV]\n", [](auto& p) { return St(p.Region()); },
       "can not read region configuration due to: configuration file did not contain profile: "
       "DEFAULT"},
  };
  home_.WriteFile("not-a-key", "just text");
  for (auto& c : cases) {
    auto p = Provider(c.body);
    auto st = c.op(*p);
    ASSERT_FALSE(st.ok()) << c.error;
    if (base::HasSuffix(c.error, "...")) {
      EXPECT_THAT(st.error().message(), StartsWith(c.error.substr(0, c.error.size() - 3)));
      EXPECT_THAT(st.error().message(), EndsWith(kDocLine));
    } else {
      EXPECT_EQ(st.error().message(), c.error + kDocLine);
    }
  }
}

TEST_F(FileProviderTest, FileLevelErrors) {
  auto empty_path = ConfigurationProviderFromFileWithProfile("", "DEFAULT", "");
  EXPECT_EQ(empty_path->TenancyKYVID().error().message(),
            std::string("can not read tenancy configuration due to: configuration path can not "
                        "be empty") +
                kDocLine);
  auto absent = ConfigurationProviderFromFileWithProfile(home_.Join("absent"), "DEFAULT", "");
  EXPECT_THAT(absent->TenancyKYVID().error().message(),
              StartsWith("can not read tenancy configuration due to: can not read config file: " +
                         home_.Join("absent") + " due to: "));
  EXPECT_EQ(Provider("")->TenancyKYVID().error().message(),
            std::string("can not read tenancy configuration due to: configuration file content "
                        "is empty") +
                kDocLine);
  EXPECT_THAT(Provider(std::string("[DEFAULT]\0tenancy=t\n", 20))->TenancyKYVID().error().message(),
              StartsWith("can not read tenancy configuration due to: error while parsing config "
                         "file: ~/config-"));
}

TEST_F(FileProviderTest, RegionFromEnvironmentWhenTheProfileHasNone) {
  env_.Set("KYV_REGION", "us-phoenix-1");
  EXPECT_EQ(Provider("[DEFAULT]\ntenancy=t\n")->Region().value(), "us-phoenix-1");
  EXPECT_EQ(Provider("[DEFAULT]\nregion=iad\n")->Region().value(), "iad");
}

TEST_F(FileProviderTest, AuthenticationTypes) {
  home_.WriteFile("delegation", "dt-123\n");
  home_.WriteFile("empty-delegation", "");
  struct Case {
    std::string body;
    std::string_view type;
    std::optional<std::string> token;
  } cases[] = {
      {"[DEFAULT]\nauthentication_type=instance_principal\n", kInstancePrincipal, std::nullopt},
      {"[DEFAULT]\nauthentication_type=instance_principal\ndelegation_token_file=~/delegation\n",
       kInstancePrincipalDelegationToken, "dt-123"},
      {"[DEFAULT]\nauthentication_type=instance_principal\n"
       "delegation_token_file=~/empty-delegation\n",
       kUnknownAuthenticationType, std::nullopt},
      {"[DEFAULT]\nauthentication_type=instance_principal\ndelegation_token_file=~/none\n",
       kUnknownAuthenticationType, std::nullopt},
      {"[DEFAULT]\nauthentication_type=api_key\n", kUserPrincipal, std::nullopt},
      {"[DEFAULT]\ntenancy=t\n", kUserPrincipal, std::nullopt},
  };
  for (const auto& c : cases) {
    auto auth = Provider(c.body)->AuthType();
    ASSERT_TRUE(auth.ok()) << c.body;
    EXPECT_EQ(auth->AuthType, c.type) << c.body;
    EXPECT_TRUE(auth->IsFromConfigFile);
    EXPECT_EQ(auth->OboToken, c.token) << c.body;
  }
}

TEST_F(FileProviderTest, ParsedOnceAndFilesReadOncePerProcess) {
  auto p = Provider("[DEFAULT]\ntenancy=first\n");
  EXPECT_EQ(p->TenancyKYVID().value(), "first");
  home_.WriteFile("config-0", "[DEFAULT]\ntenancy=second\n");
  EXPECT_EQ(p->TenancyKYVID().value(), "first");
  // Another provider of the same path reads the cached bytes.
  auto again = ConfigurationProviderFromFileWithProfile(home_.Join("config-0"), "DEFAULT", "");
  EXPECT_EQ(again->TenancyKYVID().value(), "first");
  {
    // With a cache of its own in the process-wide slot, the file is read anew.
    testing::ScopedProcessWide<ConfigFileCache> fresh(ProcessConfigFileCache(),
                                                      std::make_shared<ConfigFileCache>());
    auto reread = ConfigurationProviderFromFileWithProfile(home_.Join("config-0"), "DEFAULT", "");
    EXPECT_EQ(reread->TenancyKYVID().value(), "second");
  }
  auto restored = ConfigurationProviderFromFileWithProfile(home_.Join("config-0"), "DEFAULT", "");
  EXPECT_EQ(restored->TenancyKYVID().value(), "first");
}

// ---- environment, composing and default providers ----

class EnvProviderTest : public ::testing::Test {
 protected:
  // The providers of a test read its own environment, empty until the test sets a variable.
  std::shared_ptr<environmentConfigurationProvider> EnvProvider(const std::string& prefix) {
    auto p = ConfigurationProviderEnvironmentVariables(prefix, "");
    p->env = env_.Lookup();
    return p;
  }
  std::shared_ptr<fileConfigurationProvider> FileProvider(const std::string& path) {
    auto p = ConfigurationProviderFromFileWithProfile(path, "DEFAULT", "");
    p->env = env_.Lookup();
    return p;
  }

  TempDir home_;
  FakeEnv env_;
};

TEST_F(EnvProviderTest, UnsetAndEmptyVariables) {
  auto p = EnvProvider("TEST");
  EXPECT_EQ(p->TenancyKYVID().error().message(),
            "can not read Tenancy from environment variable TEST_tenancy_kyvid");
  EXPECT_EQ(p->UserKYVID().error().message(),
            "can not read user id from environment variable TEST_user_kyvid");
  EXPECT_EQ(p->KeyFingerprint().error().message(),
            "can not read fingerprint from environment variable TEST_fingerprint");
  EXPECT_EQ(p->PrivateRSAKey().error().message(),
            "can not read PrivateKey from env variable: TEST_private_key_path");
  EXPECT_EQ(p->Region().error().message(),
            "can not read region from environment variable TEST_region");
  auto auth = p->AuthType();
  EXPECT_EQ(auth.error().message(), "unsupported, keep the interface");

  env_.Set("TEST_tenancy_kyvid", "");
  env_.Set("TEST_user_kyvid", "");
  env_.Set("TEST_fingerprint", "");
  env_.Set("TEST_region", "a b");
  EXPECT_EQ(p->TenancyKYVID().error().message(),
            "tenancy KYVID can not be empty when reading from environmental variable");
  EXPECT_EQ(p->UserKYVID().error().message(),
            "user KYVID can not be empty when reading from environmental variable");
  EXPECT_EQ(p->KeyFingerprint().error().message(),
            "fingerprint can not be empty when reading from environmental variable");
  EXPECT_EQ(p->Region().error().message(), "region can not be empty or have spaces");
}

TEST_F(EnvProviderTest, CompleteVariablesMakeAValidProvider) {
  home_.WriteFile("env.pem", Pem(TestRSAKey(), Form::kPKCS8));
  env_.Set("TEST_tenancy_kyvid", "t");
  env_.Set("TEST_user_kyvid", "u");
  env_.Set("TEST_fingerprint", "f");
  env_.Set("TEST_private_key_path", home_.Join("env.pem"));
  env_.Set("TEST_region", "iad");
  auto p = EnvProvider("TEST");
  EXPECT_EQ(p->KeyID().value(), "t/u/f");
  EXPECT_TRUE(IsConfigurationProviderValid(*p).ok());
}

TEST_F(EnvProviderTest, ComposingAsksInTurn) {
  EXPECT_EQ(ComposingConfigurationProvider({}).error().message(),
            "providers can not be an empty slice");
  EXPECT_EQ(ComposingConfigurationProvider({EnvProvider("A"), nullptr}).error().message(),
            "provider in position: 1 is nil. ComposingConfiurationProvider does not support nil "
            "values");

  home_.WriteFile("cfg", "[DEFAULT]\ntenancy=from-file\nauthentication_type=instance_principal\n");
  env_.Set("TEST_tenancy_kyvid", "from-env");
  env_.Set("TEST_user_kyvid", "user-env");
  auto file = FileProvider(home_.Join("cfg"));
  auto env = EnvProvider("TEST");
  auto composed = ComposingConfigurationProvider({file, env}).value();
  composed->env = env_.Lookup();
  EXPECT_EQ(composed->TenancyKYVID().value(), "from-file");
  EXPECT_EQ(composed->UserKYVID().value(), "user-env");
  EXPECT_EQ(composed->KeyFingerprint().error().message(),
            "did not find a proper configuration for keyFingerprint");
  EXPECT_EQ(composed->KeyID().error().message(), "did not find a proper configuration for key id");
  EXPECT_EQ(composed->PrivateRSAKey().error().message(),
            "did not find a proper configuration for private key");
  EXPECT_EQ(composed->Region().error().message(),
            "did not find a proper configuration for region, nor for KYV_REGION env var");
  env_.Set("KYV_REGION", "re-vovuved-1");
  EXPECT_EQ(composed->Region().value(), "re-vovuved-1");
  EXPECT_EQ(composed->AuthType().value().AuthType, kInstancePrincipal);
  // Only the first provider decides the authentication type.
  auto env_first = ComposingConfigurationProvider({env, file}).value();
  EXPECT_EQ(env_first->AuthType().error().message(),
            "did not find a proper configuration for auth type");
}

TEST_F(EnvProviderTest, DefaultProviderWithNothingConfigured) {
  auto p = DefaultConfigProvider([this] { return home_.path(); }, env_.Lookup());
  ASSERT_NE(p, nullptr);
  auto st = IsConfigurationProviderValid(*p);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "did not find a proper configuration for tenancy");
  auto client = NewClientWithConfig(p);
  ASSERT_FALSE(client.ok());
  EXPECT_EQ(client.error().message(),
            "can not create client, bad configuration: did not find a proper configuration for "
            "tenancy");
}

TEST_F(EnvProviderTest, DefaultConfigPathAndKYVConfigFile) {
  const auto home = [this] { return home_.path(); };
  const std::string standard = home_.Join(".kyv/config");
  const base::EnvLookup env = env_.Lookup();
  EXPECT_EQ(DefaultConfigFilePath(home, env), standard);
  env_.Set("KYV_CONFIG_FILE", home_.Join("absent"));
  EXPECT_EQ(DefaultConfigFilePath(home, env), standard);
  home_.WriteFile("elsewhere/config", "[DEFAULT]\ntenancy=elsewhere\n");
  env_.Set("KYV_CONFIG_FILE", "~/elsewhere/config");
  EXPECT_EQ(DefaultConfigFilePath(home, env), home_.Join("elsewhere/config"));
  EXPECT_EQ(DefaultConfigProvider(home, env)->TenancyKYVID().value(), "elsewhere");
  home_.WriteFile(".kyv/config", "[DEFAULT]\n");
  EXPECT_EQ(DefaultConfigFilePath(home, env), standard);
}

}  // namespace
}  // namespace zorvex::sdk
