/*
 * Tests for the path, environment and text helpers: lexical path cleaning and joining, dollar
 * expansion of variables, telling an unset variable from an empty one, splitting and replacing,
 * and cutting outside text to a byte bound. Each test feeds literal inputs and compares the exact
 * output, so the tables also fix the edge cases: empty input, separators at either end, and a cut
 * that lands inside a two-byte character.
 */
#include "base/strings.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/env.h"
#include "testing/scoped_env.h"

namespace zorvex::base {
namespace {

TEST(CleanPathTest, RemovesEmptyDotAndDotDotElementsLexically) {
  // Cleaning looks only at the text: "/../a" gives "/a" because nothing lies above the root, while
  // "../../a" keeps its ".." elements since no earlier element cancels them.
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},
      {"/", "/"},
      {"a//b", "a/b"},
      {"/a/./b/", "/a/b"},
      {"a/../b", "b"},
      {"/../a", "/a"},
      {"../../a", "../../a"},
      {"a/b/../../..", ".."},
      {"/var/log//updater/./updater.log", "/var/log/updater/updater.log"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

TEST(JoinPathTest, JoinsAndCleans) {
  EXPECT_EQ(JoinPath({"/var/log/", "updater.log"}), "/var/log/updater.log");
  // An empty element is dropped before cleaning, but a join of nothing but empty elements stays ""
  // instead of becoming "." as CleanPath("") does.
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
  // A "$" with no name after it stays as written, "${}" expands to nothing, and an unset name
  // expands to the empty text.
  EXPECT_EQ(ExpandEnv("cost$"), "cost$");
  EXPECT_EQ(ExpandEnv("${}x"), "x");
  EXPECT_EQ(ExpandEnv("${namespace}.objectstorage"), ".objectstorage");
  // Expand asks the given mapping instead of the environment, and it receives the bare name from
  // both the "${name}" and the "$name" forms.
  auto mapping = [](std::string_view n) { return "<" + std::string(n) + ">"; };
  EXPECT_EQ(Expand("${namespace}.os.$realm", mapping), "<namespace>.os.<realm>");
}

// An unset variable and one set to the empty text are different answers: some settings mean
// "off" when set empty.
TEST(LookupEnvTest, TellsUnsetFromEmpty) {
  const char* name = "ZORVEX_LOOKUP_ENV_TEST";
  {
    // A ScopedEnv given std::nullopt removes the variable for the block; Getenv gives "" both here
    // and when the variable is set empty, and only LookupEnv tells the two apart.
    testing::ScopedEnv unset(name, std::nullopt);
    EXPECT_EQ(LookupEnv(name), std::nullopt);
    EXPECT_EQ(Getenv(name), "");
  }
  {
    testing::ScopedEnv empty(name, "");
    EXPECT_EQ(LookupEnv(name), std::optional<std::string>(""));
    EXPECT_EQ(Getenv(name), "");
  }
  testing::ScopedEnv set(name, "a=b");
  EXPECT_EQ(LookupEnv(name), std::optional<std::string>("a=b"));
}

TEST(SplitTest, KeepsEmptyPieces) {
  // Every separator splits, so a value holding "=" comes back in pieces; an empty input gives one
  // empty piece, not an empty list.
  EXPECT_EQ(Split("NAME=a=b", "="), (std::vector<std::string>{"NAME", "a", "b"}));
  EXPECT_EQ(Split("", ","), (std::vector<std::string>{""}));
  EXPECT_TRUE(EqualFold("UBUNTU", "ubuntu"));
  EXPECT_EQ(TrimSpace("  x \r\n"), "x");
}

TEST(ReplaceTest, AllOrFirstAndNeverLoopsOnItsOwnOutput) {
  EXPECT_EQ(ReplaceAll("{a}.{a}.{b}", "{a}", "x"), "x.x.{b}");
  // Replacement text is never searched again, so two "a" become "aaaa" with no loop; an empty
  // pattern leaves the text as it was.
  EXPECT_EQ(ReplaceAll("aa", "a", "aa"), "aaaa");
  EXPECT_EQ(ReplaceAll("abc", "", "x"), "abc");
  EXPECT_EQ(ReplaceFirst("${namespace}.${namespace}", "${namespace}", "ns"), "ns.${namespace}");
  EXPECT_EQ(ReplaceFirst("abc", "z", "y"), "abc");
}

// Outside text quoted into a line: whole up to the bound, else its start and the mark, within
// the bound, never ending in half a character.
TEST(CutTextTest, KeepsTheStartAndNamesTheWholeLength) {
  struct Case {
    std::string in;
    size_t max;
    std::string want;
  } cases[] = {
      {"", 16, ""},
      {"1.55.4-10", 16, "1.55.4-10"},
      {std::string(16, 'a'), 16, std::string(16, 'a')},
      {std::string(17, 'a'), 16, "aaa...(17 bytes)"},
      {std::string(3993752, '['), 256, std::string(238, '[') + "...(3993752 bytes)"},
      // "é" is two bytes: a cut that would split it keeps neither.
      {"aa\xc3\xa9" + std::string(20, 'b'), 16, "aa...(24 bytes)"},
      {"aaa\xc3\xa9" + std::string(20, 'b'), 16, "aaa...(25 bytes)"},
      {"aaaa\xc3\xa9" + std::string(20, 'b'), 19, "aaaa\xc3\xa9...(26 bytes)"},
      // A bound shorter than the mark: the mark alone.
      {std::string(100, 'a'), 4, "...(100 bytes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.substr(0, 40));
    // Worked case: 17 'a' against a bound of 16. The mark "...(17 bytes)" takes 13 bytes, leaving
    // 3 for the text. In the 24-byte "é" case the 3 bytes would end inside "é", so the cut steps
    // back to "aa".
    std::string got = CutText(c.in, c.max);
    EXPECT_EQ(got, c.want);
    // Only bounds that can hold a mark are checked: with a bound of 4 the result is the 14-byte
    // mark alone.
    if (c.max >= 16) {
      EXPECT_LE(got.size(), c.max);
    }
  }
  // Without a bound, kQuotedTextBytes applies; 300 one-byte characters exceed it, so the result
  // fills it exactly.
  EXPECT_EQ(CutText(std::string(300, 'x')).size(), kQuotedTextBytes);
}

}  // namespace
}  // namespace zorvex::base
