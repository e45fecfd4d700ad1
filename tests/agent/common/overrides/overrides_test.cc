/*
 * Tests EndpointOverrides, which loads client-endpoint-overrides.yml from a fixed path, the
 * working directory and the executable's directory, and exposes the decoded fields through Config
 * and the object storage accessors. CandidatePaths builds the list in that order, leaving out any
 * directory whose lookup fails. Load takes the first file that decodes, treating an empty file as
 * missing, and logs the searched paths when none is found. A file that fails part way keeps the
 * fields decoded before the failure, and the search goes on. The object storage pair counts only
 * when the prefix starts with ${namespace}; otherwise calling either accessor clears both in the
 * stored record.
 */
#include "agent/common/overrides/overrides.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace zorvex::overrides {
namespace {

using ::testing::ElementsAre;

// A fixed location, a working directory and an executable's directory, all below a temporary
// directory and initially without any overrides file.
class OverridesFiles : public ::testing::Test {
 protected:
  // The working directory and the executable are callbacks, so a test can make either lookup fail.
  // The executable's candidate sits in its directory, bin.
  OverridesLocations Where() const {
    OverridesLocations where;
    where.fixed_path = dir_.Join("etc/client-endpoint-overrides.yml");
    where.working_dir = [this]() -> base::Result<std::string> { return dir_.Join("cwd"); };
    where.executable = [this]() -> base::Result<std::string> { return dir_.Join("bin/updater"); };
    return where;
  }
  // Each helper writes the overrides file at one of the three candidate locations that Where
  // describes.
  void WriteFixed(const std::string& yaml) {
    dir_.WriteFile("etc/client-endpoint-overrides.yml", yaml);
  }
  void WriteWorkingDir(const std::string& yaml) {
    dir_.WriteFile("cwd/client-endpoint-overrides.yml", yaml);
  }
  void WriteBesideExecutable(const std::string& yaml) {
    dir_.WriteFile("bin/client-endpoint-overrides.yml", yaml);
  }

  testing::TempDir dir_;
};

TEST_F(OverridesFiles, NoFileLogsTheLocationsInOrderAndLeavesEverythingEmpty) {
  testing::LogCapture log;
  auto overrides = EndpointOverrides::Load(Where());

  // One line lists the three paths in search order inside brackets, separated by single spaces.
  EXPECT_THAT(log.Messages(), ElementsAre("client-endpoint-overrides.yml file not at locations: [" +
                                          dir_.Join("etc/client-endpoint-overrides.yml") + " " +
                                          dir_.Join("cwd/client-endpoint-overrides.yml") + " " +
                                          dir_.Join("bin/client-endpoint-overrides.yml") +
                                          "]. That's fine using the usual default endpoints."));
  // With no file, every field keeps its default: empty strings and SingleStack false.
  ClientEndpointOverridesConfig c = overrides->Config();
  EXPECT_EQ(c.MetadataIp, "");
  EXPECT_EQ(c.InstanceAgentEndpointPrefix, "");
  EXPECT_FALSE(c.SingleStack);
  EXPECT_EQ(overrides->GetObjectStorageEndpointPrefix(), "");
  EXPECT_EQ(overrides->GetObjectStorageEndpointSuffix(), "");
}

TEST_F(OverridesFiles, DirectoriesThatCannotBeFoundAreLeftOut) {
  OverridesLocations where = Where();
  where.working_dir = []() -> base::Result<std::string> { return base::Error("getwd: gone"); };
  // A failing working-directory lookup drops only that candidate; failing both lookups leaves the
  // fixed path alone.
  EXPECT_THAT(CandidatePaths(where), ElementsAre(dir_.Join("etc/client-endpoint-overrides.yml"),
                                                 dir_.Join("bin/client-endpoint-overrides.yml")));
  where.executable = []() -> base::Result<std::string> { return base::Error("readlink: gone"); };
  EXPECT_THAT(CandidatePaths(where), ElementsAre(dir_.Join("etc/client-endpoint-overrides.yml")));
}

TEST_F(OverridesFiles, WorkingDirectoryFileWinsOverTheExecutablesOne) {
  WriteWorkingDir("metadataIp: 10.0.0.1\n");
  WriteBesideExecutable("metadataIp: 10.0.0.2\nauthEndpointPrefix: auth-exe\n");
  testing::LogCapture log;
  auto c = EndpointOverrides::Load(Where())->Config();
  EXPECT_EQ(c.MetadataIp, "10.0.0.1");
  // Once the working-directory file decodes, the search stops: the executable's file is not used,
  // so its authEndpointPrefix is not merged in.
  EXPECT_EQ(c.AuthEndpointPrefix, "");
  // A found file logs nothing.
  EXPECT_TRUE(log.Messages().empty());
}

TEST_F(OverridesFiles, FixedLocationWinsAndAnEmptyFileCountsAsMissing) {
  WriteFixed("metadataIp: 10.0.0.9\n");
  WriteWorkingDir("metadataIp: 10.0.0.1\n");
  EXPECT_EQ(EndpointOverrides::Load(Where())->Config().MetadataIp, "10.0.0.9");

  // An empty fixed file counts as missing, so the working-directory file decides.
  WriteFixed("");
  EXPECT_EQ(EndpointOverrides::Load(Where())->Config().MetadataIp, "10.0.0.1");
}

TEST_F(OverridesFiles, AFileThatFailsPartWayKeepsItsEarlierFields) {
  // metadataIp decodes before singleStack fails; the next candidate does not set metadataIp.
  WriteFixed("metadataIp: 192.0.2.7:8080\nsingleStack: [1, 2]\n");
  WriteWorkingDir("authEndpointPrefix: auth\n");
  auto c = EndpointOverrides::Load(Where())->Config();
  // The value is kept as written, port included.
  EXPECT_EQ(c.MetadataIp, "192.0.2.7:8080");
  // The search went on after the failing file, and the next candidate added its field.
  EXPECT_EQ(c.AuthEndpointPrefix, "auth");
}

TEST_F(OverridesFiles, EveryKeyDecodesAndUnknownKeysAreIgnored) {
  WriteFixed(
      "bmStatsEndpointPrefix: bm\n"
      "telemetryEndpointPrefix: tel\n"
      "instanceAgentEndpointPrefix: ia\n"
      "iaasEndpointPrefix: iaas2\n"
      "objectStorageEndpointPrefix: ${namespace}.os\n"
      "objectStorageEndpointSuffix: example.test\n"
      "computeEndpointPrefix: compute\n"
      "authEndpointPrefix: auth\n"
      "authEndpointSuffix: auth.example.test\n"
      "artifactRepoServiceEndpointPrefix: artifacts\n"
      "secretServiceEndpointPrefix: secrets\n"
      "metadataIp: 192.0.2.1\n"
      "singleStack: true\n"
      "somethingNew: 42\n");
  // Each of the thirteen known keys lands in its field, and the unknown key somethingNew does not
  // fail the load.
  auto c = EndpointOverrides::Load(Where())->Config();
  EXPECT_EQ(c.BmStatsEndpointPrefix, "bm");
  EXPECT_EQ(c.TelemetryEndpointPrefix, "tel");
  EXPECT_EQ(c.InstanceAgentEndpointPrefix, "ia");
  EXPECT_EQ(c.IaasEndpointPrefix, "iaas2");
  // This prefix starts with ${namespace}, so the pair survives the accessor-driven check.
  EXPECT_EQ(c.ObjectStorageEndpointPrefix, "${namespace}.os");
  EXPECT_EQ(c.ObjectStorageEndpointSuffix, "example.test");
  EXPECT_EQ(c.ComputeEndpointPrefix, "compute");
  EXPECT_EQ(c.AuthEndpointPrefix, "auth");
  EXPECT_EQ(c.AuthEndpointSuffix, "auth.example.test");
  EXPECT_EQ(c.ArtifactRepoServiceEndpointPrefix, "artifacts");
  EXPECT_EQ(c.SecretServiceEndpointPrefix, "secrets");
  EXPECT_EQ(c.MetadataIp, "192.0.2.1");
  EXPECT_TRUE(c.SingleStack);
}

struct ObjectStorageCase {
  std::string label;
  std::string prefix;
  std::string suffix;
  bool suffix_first;  // ask for the suffix before the prefix
  std::string want_prefix;
  std::string want_suffix;
};

TEST(ObjectStorageAccessorsTest, ThePairCountsOnlyWithTheNamespacePlaceholder) {
  // The pair is kept only when the prefix starts with ${namespace}. A placeholder later in the
  // prefix, a suffix without a prefix, or no placeholder at all clears both values, whichever
  // accessor is asked first.
  const ObjectStorageCase cases[] = {
      {"placeholder", "${namespace}.objectstorage", "example.test", false,
       "${namespace}.objectstorage", "example.test"},
      {"placeholder, suffix first", "${namespace}.objectstorage", "example.test", true,
       "${namespace}.objectstorage", "example.test"},
      {"no placeholder", "objectstorage", "example.test", false, "", ""},
      {"no placeholder, suffix first", "objectstorage", "example.test", true, "", ""},
      {"placeholder not at the start", "os.${namespace}", "example.test", true, "", ""},
      {"suffix alone", "", "example.test", true, "", ""},
      {"suffix alone, prefix first", "", "example.test", false, "", ""},
      {"nothing", "", "", false, "", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.label);
    ClientEndpointOverridesConfig config;
    config.ObjectStorageEndpointPrefix = tc.prefix;
    config.ObjectStorageEndpointSuffix = tc.suffix;
    // Built directly from a config, without Load, so only the accessor rules are exercised.
    EndpointOverrides overrides(config);
    std::string prefix, suffix;
    if (tc.suffix_first) {
      suffix = overrides.GetObjectStorageEndpointSuffix();
      prefix = overrides.GetObjectStorageEndpointPrefix();
    } else {
      prefix = overrides.GetObjectStorageEndpointPrefix();
      suffix = overrides.GetObjectStorageEndpointSuffix();
    }
    EXPECT_EQ(prefix, tc.want_prefix);
    EXPECT_EQ(suffix, tc.want_suffix);
    // A dropped pair stays dropped in the record itself.
    ClientEndpointOverridesConfig after = overrides.Config();
    EXPECT_EQ(after.ObjectStorageEndpointPrefix, tc.want_prefix);
    EXPECT_EQ(after.ObjectStorageEndpointSuffix, tc.want_suffix);
  }
}

TEST(ObjectStorageAccessorsTest, ReadersAndClearingOnManyThreadsAgree) {
  ClientEndpointOverridesConfig config;
  config.ObjectStorageEndpointPrefix = "objectstorage";
  config.ObjectStorageEndpointSuffix = "example.test";
  config.MetadataIp = "192.0.2.1";
  // The prefix has no placeholder, so the first accessor call on any thread clears the pair while
  // other threads take snapshots with Config.
  EndpointOverrides overrides(config);
  std::atomic<int> inconsistent{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        // (i + t) % 3 sends a third of the iterations to each accessor and leaves the rest reading
        // only, so clearing and reading interleave across threads.
        if ((i + t) % 3 == 0) (void)overrides.GetObjectStorageEndpointPrefix();
        if ((i + t) % 3 == 1) (void)overrides.GetObjectStorageEndpointSuffix();
        ClientEndpointOverridesConfig seen = overrides.Config();
        // The pair is cleared together: never one without the other.
        if (seen.ObjectStorageEndpointPrefix.empty() != seen.ObjectStorageEndpointSuffix.empty()) {
          ++inconsistent;
        }
        // MetadataIp is checked too, because clearing the pair must leave the snapshot's other
        // fields intact.
        if (seen.MetadataIp != "192.0.2.1") ++inconsistent;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(inconsistent.load(), 0);
  // By the end, the pair is cleared for good, whichever thread cleared it.
  EXPECT_EQ(overrides.GetObjectStorageEndpointPrefix(), "");
  EXPECT_EQ(overrides.GetObjectStorageEndpointSuffix(), "");
}

}  // namespace
}  // namespace zorvex::overrides
