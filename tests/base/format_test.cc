/*
 * Checks the formatting helpers by exact output: FormatDuration, Quote, FormatFloat and the
 * Sprintf verbs, plus Errorf's %w wrapping, detail lookup through causes, the Sprint joiners and
 * Result/Status construction. Since every case compares whole strings, any change to spacing,
 * padding or error markers fails here.
 */
#include "base/format.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>

namespace zorvex::base {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Under a second one unit is used (350ms); from a second up the text is hours, minutes and seconds
// with any fraction on the seconds (1204ms is 1.204s), every unit below the largest written even
// when zero (2m0s), and hours never roll into a larger unit.
TEST(FormatDurationTest, LargestUnitFirstAndSubsecondUnitsAlone) {
  struct Case {
    Duration d;
    const char* want;
  } cases[] = {
      {Duration::zero(), "0s"},
      {nanoseconds(1), "1ns"},
      {nanoseconds(1500), "1.5\xC2\xB5s"},
      {milliseconds(350), "350ms"},
      {milliseconds(1204), "1.204s"},
      {seconds(45), "45s"},
      {minutes(2), "2m0s"},
      {hours(1) + seconds(37), "1h0m37s"},
      {hours(1), "1h0m0s"},
      {hours(3), "3h0m0s"},
      {-seconds(90), "-1m30s"},
      {hours(100) + minutes(5) + milliseconds(1), "100h5m0.001s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want);
}

// Quotes and backslashes get a backslash, tab and newline their short escapes, and other control
// or invalid bytes a two-digit \x escape.
TEST(QuoteTest, EscapesQuotesControlsAndInvalidBytesButKeepsPrintableUTF8) {
  EXPECT_EQ(Quote("plain"), "\"plain\"");
  EXPECT_EQ(Quote("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(Quote("tab\tnl\n"), "\"tab\\tnl\\n\"");
  EXPECT_EQ(Quote(std::string("\x01\x7f", 2)), "\"\\x01\\x7f\"");
  EXPECT_EQ(Quote("h\xC3\xA9llo"), "\"h\xC3\xA9llo\"");  // printable UTF-8 kept
  EXPECT_EQ(Quote("bad\xff"), "\"bad\\xff\"");           // invalid byte escaped
}

// Precision -1 asks for the fewest digits that read back as the same double, hence
// 0.30000000000000004; the 'g' cases fix where exponent form starts: 100000 and 0.0001 stay plain,
// 1000000 and 0.00001 do not.
TEST(FormatFloatTest, ShortestAndFixed) {
  EXPECT_EQ(FormatFloat(0.5, 'g', -1), "0.5");
  EXPECT_EQ(FormatFloat(100000, 'g', -1), "100000");
  EXPECT_EQ(FormatFloat(1000000, 'g', -1), "1e+06");
  EXPECT_EQ(FormatFloat(123456789.0, 'g', -1), "1.23456789e+08");
  EXPECT_EQ(FormatFloat(0.0001, 'g', -1), "0.0001");
  EXPECT_EQ(FormatFloat(0.00001, 'g', -1), "1e-05");
  EXPECT_EQ(FormatFloat(3.0, 'g', -1), "3");
  EXPECT_EQ(FormatFloat(0.1 + 0.2, 'g', -1), "0.30000000000000004");
  EXPECT_EQ(FormatFloat(2.5, 'f', 2), "2.50");
  EXPECT_EQ(FormatFloat(1.25, 'f', -1), "1.25");
  EXPECT_EQ(FormatFloat(-0.5, 'f', 1), "-0.5");
}

// String backs %v and LiteralString backs %#v, as the Named case in Verbs shows.
struct Named {
  std::string String() const { return "named"; }
  std::string LiteralString() const { return "pkg.Named{Value:\"x\"}"; }
};

TEST(SprintfTest, Verbs) {
  EXPECT_EQ(Sprintf("%s|%d|%v", "a", 42, true), "a|42|true");
  EXPECT_EQ(Sprintf("%q", "x y"), "\"x y\"");
  EXPECT_EQ(Sprintf("%q", std::vector<std::string>{"start", "stop"}), "[\"start\" \"stop\"]");
  EXPECT_EQ(Sprintf("%v", std::vector<std::string>{"a", "b"}), "[a b]");
  EXPECT_EQ(Sprintf("%v", std::vector<int>{}), "[]");
  EXPECT_EQ(Sprintf("%v", hours(1) + seconds(37)), "1h0m37s");
  // %d on a duration prints its count of nanoseconds.
  EXPECT_EQ(Sprintf("%d", seconds(2)), "2000000000");
  EXPECT_EQ(Sprintf("%.2f second", 30.0), "30.00 second");
  // 0.25 is exact in binary, so %.1f meets a true tie and rounds to the even digit, giving 0.2.
  EXPECT_EQ(Sprintf("%.1f", 0.25), "0.2");
  EXPECT_EQ(Sprintf("%v", 1.5), "1.5");
  EXPECT_EQ(Sprintf("%v|%#v", Named{}, Named{}), "named|pkg.Named{Value:\"x\"}");
  EXPECT_EQ(Sprintf("%v", Error("boom")), "boom");
  EXPECT_EQ(Sprintf("%v", std::optional<int>()), "<nil>");
  EXPECT_EQ(Sprintf("%v", std::optional<int>(3)), "3");
  EXPECT_EQ(Sprintf("%v", std::map<std::string, int>{{"b", 2}, {"a", 1}}), "map[a:1 b:2]");
  EXPECT_EQ(Sprintf("100%%"), "100%");
  // Width pads with spaces on the left, '-' pads on the right, and 0 pads with zeros after the
  // sign: -42 in width 5 is -0042.
  EXPECT_EQ(Sprintf("%5d|%-5s|%05d|%x", 42, "ab", -42, 255), "   42|ab   |-0042|ff");
  // A mismatch between verbs and arguments is written into the output as a marker instead of
  // failing.
  EXPECT_EQ(Sprintf("%d %d", 1), "1 %!d(MISSING)");
  EXPECT_EQ(Sprintf("%d", 1, 2), "1%!(EXTRA 2)");
  EXPECT_EQ(Sprintf("%.3s", "abcdef"), "abc");
  EXPECT_EQ(Sprintf("%v", static_cast<unsigned long>(7)), "7");
}

TEST(ErrorfTest, WrapsTheCause) {
  Error cause = Error("connection refused", ErrorKind::kTransport);
  Error e = Errorf("Failed to %s %v: %w", "install", "Updater", cause);
  EXPECT_EQ(e.message(), "Failed to install Updater: connection refused");
  ASSERT_NE(e.cause(), nullptr);
  EXPECT_EQ(e.cause()->message(), "connection refused");
  EXPECT_TRUE(e.Is(ErrorKind::kTransport));

  // Only %w keeps the cause; %v copies just its text, so the transport kind is not found through
  // plain.
  Error plain = Errorf("no cause: %v", cause);
  EXPECT_EQ(plain.cause(), nullptr);
  EXPECT_FALSE(plain.Is(ErrorKind::kTransport));
}

struct Detail : ErrorDetail {
  int code = 0;
};

TEST(ErrorTest, DetailIsFoundThroughCauses) {
  auto d = std::make_shared<Detail>();
  d->code = 503;
  Error inner = Error("service").WithDetail(d);
  Error outer = Errorf("call: %w", inner);
  // As<Detail> searches the wrapped causes and finds the detail set on inner.
  ASSERT_NE(outer.As<Detail>(), nullptr);
  EXPECT_EQ(outer.As<Detail>()->code, 503);
  EXPECT_EQ(Error("x").As<Detail>(), nullptr);
}

TEST(SprintTest, JoinsOperands) {
  EXPECT_EQ(SprintBlanks("a", 1, "b"), "a 1 b");
  // Sprint puts a space only between two operands that are both not strings: "a",1 join as a1,
  // while 1,2 join as 1 2.
  EXPECT_EQ(Sprint("a", 1, 2, "b"), "a1 2b");
}

// A Result is built straight from a value or an Error, and a default Status is ok.
TEST(ResultTest, ValueOrError) {
  Result<int> ok = 5;
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 5);
  Result<int> bad = Error("nope");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "nope");
  EXPECT_EQ(bad.value_or(7), 7);
  Result<std::string> s = "text";
  EXPECT_EQ(*s, "text");
  Status st;
  EXPECT_TRUE(st.ok());
  Status failed = Error("x");
  EXPECT_FALSE(failed.ok());
}

}  // namespace
}  // namespace zorvex::base
