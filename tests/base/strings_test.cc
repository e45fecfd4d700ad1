#include "base/strings.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace zorvex::base {
namespace {

TEST(CleanPathTest, MatchesGo) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},          {"/", "/"},           {"a//b", "a/b"},     {"/a/./b/", "/a/b"},
      {"a/../b", "b"},    {"/../a", "/a"},      {"../../a", "../../a"},
      {"a/b/../../..", ".."}, {"/var/log//updater/./updater.log", "/var/log/updater/updater.log"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

TEST(JoinPathTest, JoinsAndCleans) {
  EXPECT_EQ(JoinPath({"/var/log/", "updater.log"}), "/var/log/updater.log");
  EXPECT_EQ(JoinPath({"", "a"}), "a");
  EXPECT_EQ(JoinPath({"", ""}), "");
  EXPECT_EQ(DirName("/usr/bin/prog"), "/usr/bin");
  EXPECT_EQ(DirName("prog"), ".");
  EXPECT_EQ(BaseName("/a/b.log"), "b.log");
}

TEST(ExpandEnvTest, DollarForms) {
  ::setenv("ZV_LOGBASE", "/var/log", 1);
  ::unsetenv("ZV_UNSET");
  EXPECT_EQ(ExpandEnv("$ZV_LOGBASE/updater"), "/var/log/updater");
  EXPECT_EQ(ExpandEnv("${ZV_LOGBASE}x"), "/var/logx");
  EXPECT_EQ(ExpandEnv("a$ZV_UNSET/b"), "a/b");
  EXPECT_EQ(ExpandEnv("cost$"), "cost$");
  EXPECT_EQ(ExpandEnv("${}x"), "x");
  EXPECT_EQ(ExpandEnv("${namespace}.objectstorage"), ".objectstorage");
  auto mapping = [](std::string_view n) { return "<" + std::string(n) + ">"; };
  EXPECT_EQ(Expand("${namespace}.os.$realm", mapping), "<namespace>.os.<realm>");
}

TEST(SplitTest, KeepsEmptyPieces) {
  EXPECT_EQ(Split("NAME=a=b", "="), (std::vector<std::string>{"NAME", "a", "b"}));
  EXPECT_EQ(Split("", ","), (std::vector<std::string>{""}));
  EXPECT_TRUE(EqualFold("UBUNTU", "ubuntu"));
  EXPECT_EQ(TrimSpace("  x \r\n"), "x");
}

TEST(ReplaceTest, AllOrFirstAndNeverLoopsOnItsOwnOutput) {
  EXPECT_EQ(ReplaceAll("{a}.{a}.{b}", "{a}", "x"), "x.x.{b}");
  EXPECT_EQ(ReplaceAll("aa", "a", "aa"), "aaaa");
  EXPECT_EQ(ReplaceAll("abc", "", "x"), "abc");
  EXPECT_EQ(ReplaceFirst("${namespace}.${namespace}", "${namespace}", "ns"), "ns.${namespace}");
  EXPECT_EQ(ReplaceFirst("abc", "z", "y"), "abc");
}

}  // namespace
}  // namespace zorvex::base
