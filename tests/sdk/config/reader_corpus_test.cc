// Every seed input of the readers gives a value or one of the reader's own error texts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "base/strings.h"
#include "sdk/config/config_provider.h"
#include "sdk/config/region.h"
#include "sdk/signing/pem_key.h"
#include "testing/temp_dir.h"

namespace zorvex::sdk {
namespace {

// The seed inputs of one reader: tests/sdk/<layer>/corpus/<reader>/.
std::vector<std::string> Files(const std::string& layer, const std::string& reader) {
  // directory_iterator lists entries in no set order and throws if the folder is missing; an empty
  // folder is only reported by the EXPECT below, and the empty list is still returned.
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(std::string(ZORVEX_SDK_TESTS) + "/" +
                                                           layer + "/corpus/" + reader)) {
    out.push_back(e.path().string());
  }
  EXPECT_FALSE(out.empty()) << reader;
  return out;
}

TEST(ReaderCorpus, PemKeys) {
  const std::set<std::string> known = {
      "PEM data was not found in buffer",
      "private key password is required for encrypted private keys",
      "unsupportesd private key type in PKCS8 wrapping", "failed to parse private key"};
  // Decryption failures, followed by OpenSSL's reason when it gives one.
  const std::string decryption[] = {"the password of the private key is incorrect",
                                    "the private key is encrypted by an unknown method"};
  // Counts successful parses over every file and passphrase; each file is tried three times, so an
  // unencrypted key adds three and an encrypted one adds one: 2×3 + 2×1 = 8.
  int keys = 0;
  for (const auto& path : Files("signing", "pem_key")) {
    const std::string pem = testing::ReadFile(path);
    for (const char* pass : {"", "s3cret", "wrong"}) {
      auto key = PrivateKeyFromBytesWithPassword(pem, pass);
      if (key.ok()) {
        keys++;
        EXPECT_EQ((*key)->Bits(), 1024) << path;
        continue;
      }
      const std::string& text = key.error().message();
      // A failure passes when its text equals a known message exactly, or starts with one of the
      // decryption texts, which may have a reason appended after them.
      EXPECT_TRUE(known.count(text) != 0 ||
                  std::any_of(std::begin(decryption), std::end(decryption),
                              [&](const std::string& p) { return base::HasPrefix(text, p); }))
          << path << " [" << pass << "]: " << text;
    }
  }
  // pkcs1 and pkcs8 with any passphrase, the two encrypted ones with theirs.
  EXPECT_EQ(keys, 8);
}

TEST(ReaderCorpus, ConfigFiles) {
  for (const auto& path : Files("config", "config_file")) {
    // Successful parses are not inspected; a failure must carry one of the two listed messages.
    auto info = parseConfigFile(testing::ReadFile(path), "DEFAULT");
    if (!info.ok()) {
      EXPECT_THAT(info.error().message(),
                  ::testing::AnyOf("configuration file did not contain profile: DEFAULT",
                                   "the configuration is not a text file"))
          << path;
    }
  }
}

TEST(ReaderCorpus, RegionMetadata) {
  for (const auto& path : Files("config", "region_metadata")) {
    auto record = RegionMetadataFromJSON(testing::ReadFile(path));
    // Rejected input passes silently; an accepted record must have a non-empty identifier that is
    // already lower case.
    if (record) {
      EXPECT_FALSE(record->RegionIdentifier.empty()) << path;
      EXPECT_EQ(record->RegionIdentifier, base::ToLower(record->RegionIdentifier));
    }
  }
}

}  // namespace
}  // namespace zorvex::sdk
