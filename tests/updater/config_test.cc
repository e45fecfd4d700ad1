/*
 * Tests for loading the updater's configuration against a temporary tree laid out like a host. The
 * tests cover the order in which candidate files are tried and the errors that name the last one.
 * They check the size and node bounds that refuse alias-heavy YAML, and that fields decoded from
 * an earlier failed candidate carry into the next. They also check that an override file merges
 * into the fixed file, rewrites it with every schema key and keeps its mode. The remaining tests
 * cover single loading for concurrent callers and logger setup without a log directory.
 */
#include "updater/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "agent/common/logger/logger.h"
#include "base/format.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace zorvex::updater {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A file system laid out like a host: the fixed location, the override, the executable's
// directory and the working directory, all below one temporary directory.
class ConfigFixture : public ::testing::Test {
 protected:
  // Builds the locations for one load; an empty agent_config means none was given. The executable
  // and working-directory callbacks capture the paths by value, so the lambdas stay valid after
  // this returns. The loader looks for bin/updater.yml and cwd/updater.yml beside them.
  ConfigLocations Where(std::string agent_config = "") const {
    ConfigLocations where;
    where.agent_config = std::move(agent_config);
    where.fixed_path = dir_.Join("etc/updater.yml");
    where.override_path = dir_.Join("etc/overrides/updater_override.yml");
    std::string exe = dir_.Join("bin/zorvex-cloud-agent-updater");
    std::string cwd = dir_.Join("cwd");
    where.executable = [exe]() -> base::Result<std::string> { return exe; };
    where.working_dir = [cwd]() -> base::Result<std::string> { return cwd; };
    return where;
  }
  std::string Write(const std::string& name, const std::string& content) const {
    return dir_.WriteFile(name, content);
  }

  // Root of every path the fixture hands out; Where and Write both resolve names below it.
  testing::TempDir dir_;
};

// Each case shows the order: the given agent-config, then the fixed path, then beside the
// executable, then the working directory. A candidate that is missing, empty or whose agent is not
// a record falls through to the next.
TEST_F(ConfigFixture, CandidatesInOrder) {
  struct Case {
    std::string label;
    std::vector<std::pair<std::string, std::string>> files;
    bool with_agent_config;
    int64_t heartbeat;
  };
  const Case cases[] = {
      {"fixed location only", {{"etc/updater.yml", "agent: {heartbeat_interval: 1}"}}, false, 1},
      {"agent-config first",
       {{"given.yml", "agent: {heartbeat_interval: 2}"},
        {"etc/updater.yml", "agent: {heartbeat_interval: 1}"}},
       true,
       2},
      {"missing agent-config falls through",
       {{"etc/updater.yml", "agent: {heartbeat_interval: 1}"}},
       true,
       1},
      {"empty fixed file, file beside the executable",
       {{"etc/updater.yml", ""}, {"bin/updater.yml", "agent: {heartbeat_interval: 3}"}},
       false,
       3},
      {"working directory last",
       {{"bin/updater.yml", "agent: [not a record]"},
        {"cwd/updater.yml", "agent: {heartbeat_interval: 4}"}},
       false,
       4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case starts from an empty tree, so files written by an earlier case cannot satisfy a
    // later one.
    std::filesystem::remove_all(dir_.path());
    std::filesystem::create_directories(dir_.path());
    for (const auto& [name, content] : c.files) Write(name, content);
    auto cfg = LoadAgentConfig(Where(c.with_agent_config ? dir_.Join("given.yml") : ""));
    ASSERT_TRUE(cfg.ok()) << cfg.error().message();
    EXPECT_EQ((*cfg)->Agent.HeartbeatInterval, c.heartbeat);
  }
}

// With no candidate present, the error names the working-directory file, the last one tried, and
// nothing is logged.
TEST_F(ConfigFixture, NoFileAnywhereNamesTheLastCandidate) {
  testing::LogCapture log;
  auto cfg = LoadAgentConfig(Where(dir_.Join("given.yml")));
  ASSERT_FALSE(cfg.ok());
  EXPECT_EQ(cfg.error().message(),
            "open " + dir_.Join("cwd/updater.yml") + ": no such file or directory");
  EXPECT_TRUE(log.Lines().empty());
}

// A file holding only a comment is still chosen as the last candidate, and it fails to decode as
// an empty document.
TEST_F(ConfigFixture, EmptyLastCandidateIsEndOfInput) {
  std::string path = Write("cwd/updater.yml", "# nothing here\n");
  auto cfg = LoadAgentConfig(Where());
  ASSERT_FALSE(cfg.ok());
  EXPECT_EQ(cfg.error().message(),
            "decode " + path + ": no YAML document: the text is empty or only comments");
}

// A real file may be long with comments (200 KiB here, a comment block before every key) and
// list a couple of hundred repositories; one that would cost a tree many times its size is refused
// with the bound it passed.
TEST_F(ConfigFixture, LongCommentedFileIsReadAndHostileOnesAreRefused) {
  // Each block is 2 + 76 + 1 = 79 bytes. There are 400 + 400 + 250 * 4 + 900 = 2700 blocks, about
  // 213,300 bytes of comments, which clears the 204,800-byte check below.
  const std::string block = "# " + std::string(76, '-') + "\n";
  std::string commented;
  auto comment = [&](int lines) {
    for (int i = 0; i < lines; ++i) commented += block;
  };
  comment(400);
  commented += "agent:\n";
  comment(400);
  commented += "  heartbeat_interval: 600\n";
  commented += "  cache_dir:\n    linux: /var/cache/zorvex\n";
  commented += "  repos:\n";
  for (int i = 0; i < 250; ++i) {
    comment(4);
    commented += base::Sprintf(
        "    - id: repo-%d\n      url: https://objectstorage.region-%d.example/n/ns/b/b/o\n"
        "      region: region-%d\n",
        i, i, i);
  }
  comment(900);
  commented += "  upgrade_interval: 7200\n";
  // 200 << 10 is 204,800 bytes, so the file is past 200 KiB before any key text is counted.
  ASSERT_GT(commented.size(), size_t{200} << 10);
  Write("etc/updater.yml", commented);
  auto cfg = LoadAgentConfig(Where());
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  EXPECT_EQ((*cfg)->Agent.HeartbeatInterval, 600);
  EXPECT_EQ((*cfg)->Agent.UpgradeInterval, 7200);
  EXPECT_EQ((*cfg)->getCacheDir(), "/var/cache/zorvex");
  ASSERT_EQ((*cfg)->Agent.Repos.size(), 250u);
  EXPECT_EQ((*cfg)->Agent.Repos[249].Region, "region-249");

  // With the fixed file gone and nothing beside the executable, the loader reaches the hostile
  // text written to the working directory.
  std::filesystem::remove(dir_.Join("etc/updater.yml"));
  struct Case {
    std::string yaml;
    std::string refusal;
  } hostile[] = {
      {"r: &r {id: r, url: " + std::string(20000, 'u') + ", region: r}\nagent:\n  repos: [" +
           "*r, *r, *r, *r, *r, *r, *r, *r, *r, *r, *r, *r, *r, *r]\n",
       "YAML document with more than 131072 bytes of text (an alias counts the text it repeats)"},
      {"a: &a [x, x, x, x, x, x, x, x, x, x]\nb: &b [*a, *a, *a, *a, *a, *a, *a, *a, *a, *a]\n"
       "c: &c [*b, *b, *b, *b, *b, *b, *b, *b, *b, *b]\n"
       "d: &d [*c, *c, *c, *c, *c, *c, *c, *c, *c, *c]\nagent: {repos: *d}\n",
       "YAML document of more than 2048 nodes (an alias counts the nodes it repeats)"},
  };
  // The first document repeats a 20,000-byte anchor through 14 aliases, about 280,000 bytes
  // against the 131,072 cap. The second nests four levels of ten aliases, giving 10^4 = 10,000
  // nodes against 2,048.
  for (const auto& c : hostile) {
    std::string path = Write("cwd/updater.yml", c.yaml);
    cfg = LoadAgentConfig(Where());
    ASSERT_FALSE(cfg.ok());
    EXPECT_EQ(cfg.error().message(), "decode " + path + ": " + c.refusal);
  }
}

// The fixed file fails on heartbeat_interval "abc", yet its log_dir survives. The next candidate
// decodes into the same record and changes only upgrade_interval, from 99 to 5.
TEST_F(ConfigFixture, FieldsOfAFailedCandidateStay) {
  Write("etc/updater.yml", R"(agent:
  log_dir: {linux: /from/fixed}
  heartbeat_interval: "abc"
  upgrade_interval: 99
)");
  Write("bin/updater.yml", "agent:\n  upgrade_interval: 5\n");
  auto cfg = LoadAgentConfig(Where());
  ASSERT_TRUE(cfg.ok());
  EXPECT_EQ((*cfg)->getLogDir(), "/from/fixed");
  EXPECT_EQ((*cfg)->Agent.UpgradeInterval, 5);
}

// A failing working-directory callback fails the whole load even though the fixed file would
// decode, and its error message is passed through unchanged.
TEST_F(ConfigFixture, MissingExecutableOrWorkingDirectoryFails) {
  Write("etc/updater.yml", "agent: {}");
  auto where = Where();
  where.working_dir = []() -> base::Result<std::string> {
    return base::Error("getwd: no such file or directory");
  };
  auto cfg = LoadAgentConfig(where);
  ASSERT_FALSE(cfg.ok());
  EXPECT_EQ(cfg.error().message(), "getwd: no such file or directory");

  where = Where();
  where.executable = []() -> base::Result<std::string> { return base::Error("no executable"); };
  EXPECT_FALSE(LoadAgentConfig(where).ok());
}

// The values python3-yaml reads from a file, as JSON.
nlohmann::json ReadWithPython(const std::string& path) {
  std::string cmd =
      "python3 -c 'import yaml,sys,json; print(json.dumps(yaml.safe_load(open(sys.argv[1]))))' " +
      path;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return nullptr;
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  if (::pclose(p) != 0) return nullptr;
  return nlohmann::json::parse(out, nullptr, false);
}

// An override file makes the load merge into the fixed file and rewrite it, while the permission
// bits set just below are kept.
TEST_F(ConfigFixture, OverrideRewritesTheFixedFileWithEveryKey) {
  std::string fixed = Write("etc/updater.yml", R"(# comments and unknown keys go away
agent:
  log_dir:
    linux: $LOGBASE/updater
  heartbeat_interval: 10800
  upgrade_interval: 3600
  upgrade_init_delay: 60
  unknown_key: x
  cache_dir:
    linux: "yes"
  repos:
    - id: main
      url: https://repo.example.invalid/a
      region: "123"
    - url: https://repo.example.invalid/a
  debug:
    local_next_pkg:
      filename: agent.rpm
      version: "1.0"
)");
  ::chmod(fixed.c_str(), 0640);
  Write("etc/overrides/updater_override.yml",
        "agent:\n  upgrade_interval: 7200\n  upgrade_init_delay: 1\n  heartbeat_interval: 5\n");
  testing::LogCapture log;
  auto cfg = LoadAgentConfig(Where());
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  EXPECT_THAT(log.Messages(), ElementsAre("Loading config from updater.d directory",
                                          "Updating Upgrade Interval from the override yaml file"));
  const auto& a = (*cfg)->Agent;
  EXPECT_EQ(a.UpgradeInterval, 7200);
  // The init delay follows the override's upgrade interval rather than its own value of 1. The
  // override's heartbeat_interval of 5 is not applied.
  EXPECT_EQ(a.UpgradeInitDelay, 7200);
  EXPECT_EQ(a.HeartbeatInterval, 10800);
  ASSERT_EQ(a.Repos.size(), 2u);  // the same repository twice stays twice

  std::string text = testing::ReadFile(fixed);
  EXPECT_THAT(text, ::testing::Not(HasSubstr("unknown_key")));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("#")));
  struct stat st {};
  ASSERT_EQ(::stat(fixed.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  // The rewrite fills every schema key: missing platform entries become empty strings, missing
  // intervals 0, and missing repository fields null.
  auto expected = nlohmann::json::parse(R"({"agent": {
    "log_dir": {"linux": "$LOGBASE/updater", "windows": ""},
    "heartbeat_interval": 10800, "heartbeat_init_delay": 0, "heartbeat_init_jitter": 0,
    "upgrade_interval": 7200, "upgrade_init_delay": 7200, "upgrade_init_jitter": 0,
    "cache_dir": {"linux": "yes", "windows": ""},
    "repos": [{"id": "main", "url": "https://repo.example.invalid/a", "region": "123"},
              {"id": null, "url": "https://repo.example.invalid/a", "region": null}],
    "debug": {"local_next_pkg": {"filename": "agent.rpm", "version": "1.0"}}}})");
  EXPECT_EQ(ReadWithPython(fixed), expected) << text;

  // Keys in schema order.
  size_t pos = 0;
  // Each key is searched for from where the previous one was found, so a key written before its
  // predecessor fails the assertion.
  for (std::string key : {"agent:", "log_dir:", "linux:", "windows:", "heartbeat_interval:",
                          "heartbeat_init_delay:", "heartbeat_init_jitter:", "upgrade_interval:",
                          "upgrade_init_delay:", "upgrade_init_jitter:", "cache_dir:", "repos:",
                          "debug:", "local_next_pkg:", "filename:", "version:"}) {
    size_t at = text.find(key, pos);
    ASSERT_NE(at, std::string::npos) << key << " in\n" << text;
    pos = at;
  }

  // The program reads the same record back.
  UpdateConfig back;
  // Reading the rewritten file back through the program's own loader must give the merged values.
  ASSERT_TRUE(configutil::loadConfig(fixed, back, DescribeUpdateConfig).ok());
  EXPECT_EQ(back.Agent.UpgradeInitDelay, 7200);
  EXPECT_EQ(back.Agent.Repos[1].Id, std::nullopt);
  ASSERT_TRUE(back.Agent.Debug && back.Agent.Debug->LocalNextPkg);
  EXPECT_EQ(back.Agent.Debug->LocalNextPkg->Version, "1.0");
}

// An override that lacks upgrade_interval sets both upgrade_interval and upgrade_init_delay to 0,
// overwriting the fixed file's 60. The rewrite writes debug as null and repos as an empty list.
TEST_F(ConfigFixture, OverrideWithoutUpgradeIntervalZeroesBoth) {
  std::string fixed =
      Write("etc/updater.yml", "agent:\n  upgrade_interval: 60\n  upgrade_init_delay: 60\n");
  Write("etc/overrides/updater_override.yml", "agent:\n  heartbeat_interval: 5\n");
  testing::LogCapture log;
  auto cfg = LoadAgentConfig(Where());
  ASSERT_TRUE(cfg.ok());
  EXPECT_EQ((*cfg)->Agent.UpgradeInterval, 0);
  EXPECT_EQ((*cfg)->Agent.UpgradeInitDelay, 0);
  EXPECT_EQ((*cfg)->Agent.HeartbeatInterval, 0);
  auto json = ReadWithPython(fixed);
  EXPECT_EQ(json["agent"]["upgrade_interval"], 0);
  EXPECT_EQ(json["agent"]["upgrade_init_delay"], 0);
  EXPECT_EQ(json["agent"]["debug"], nullptr);
  EXPECT_EQ(json["agent"]["repos"], nlohmann::json::array());
}

// When the override is present but the fixed file is missing, the load fails naming the fixed
// path. It creates no file there and leaves the given agent-config untouched.
TEST_F(ConfigFixture, OverrideNeedsTheFixedFile) {
  std::string given = Write("given.yml", "agent: {upgrade_interval: 60}");
  Write("etc/overrides/updater_override.yml", "agent: {upgrade_interval: 7200}");
  testing::LogCapture log;
  auto cfg = LoadAgentConfig(Where(given));
  ASSERT_FALSE(cfg.ok());
  EXPECT_EQ(cfg.error().message(),
            "open " + dir_.Join("etc/updater.yml") + ": no such file or directory");
  EXPECT_FALSE(std::filesystem::exists(dir_.Join("etc/updater.yml")));
  EXPECT_EQ(testing::ReadFile(given), "agent: {upgrade_interval: 60}");
}

// An override with a wrong type, no content, or broken syntax is skipped. Nothing is logged and
// the fixed file stays byte for byte the same.
TEST_F(ConfigFixture, UndecodableOverrideIsIgnoredSilently) {
  std::string original = "agent: {upgrade_interval: 60}\n";
  std::string fixed = Write("etc/updater.yml", original);
  for (std::string content : {"agent: {upgrade_interval: soon}", "", "agent: [1"}) {
    SCOPED_TRACE(content);
    Write("etc/overrides/updater_override.yml", content);
    testing::LogCapture log;
    auto cfg = LoadAgentConfig(Where());
    ASSERT_TRUE(cfg.ok());
    EXPECT_EQ((*cfg)->Agent.UpgradeInterval, 60);
    EXPECT_TRUE(log.Lines().empty());
    EXPECT_EQ(testing::ReadFile(fixed), original);
  }
}

// Eight threads call Get at once, and all of them must see the same record. The two log messages
// show one load and merge, and after that the object never reads the files again.
TEST_F(ConfigFixture, LoadsOnceForConcurrentCallers) {
  Write("etc/updater.yml", "agent: {upgrade_interval: 60}\n");
  Write("etc/overrides/updater_override.yml", "agent: {upgrade_interval: 120}\n");
  AgentConfigOnce once(Where());
  testing::LogCapture log;
  std::vector<const UpdateConfig*> seen(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&, i] {
      auto cfg = once.Get();
      seen[i] = cfg.ok() ? cfg->get() : nullptr;
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_NE(seen[0], nullptr);
  for (auto* p : seen) EXPECT_EQ(p, seen[0]);
  EXPECT_EQ(seen[0]->Agent.UpgradeInterval, 120);
  // Loaded (and merged) exactly once.
  EXPECT_EQ(log.Messages().size(), 2u);
  // A later change is not seen.
  Write("etc/overrides/updater_override.yml", "agent: {upgrade_interval: 999}\n");
  EXPECT_EQ(once.Get().value().get(), seen[0]);
}

TEST(InitLoggerTest, NoLogDirectoryKeepsStandardError) {
  // SetOutput returns the output it replaces, so setting null and restoring it at once reads the
  // current output.
  auto before = logger::SetOutput(nullptr);
  logger::SetOutput(before);
  UpdateConfig cfg;
  initLogger(&cfg);
  initLogger(nullptr);
  EXPECT_EQ(logger::RotatingWriterInstance(), nullptr);
  // Getting before back as the replaced output shows neither initLogger call changed the output.
  EXPECT_EQ(logger::SetOutput(before), before);
}

}  // namespace
}  // namespace zorvex::updater
