/*
 * Tests rendering and parsing of times through layouts written as one sample time, where each
 * field of the sample stands for that field of the value. Formatting is checked in UTC for
 * fraction widths, named layouts and padded twelve-hour forms. Parsing is checked for the zone it
 * reads, for a round trip through the same layout, for refusal of malformed or impossible dates,
 * and for saturation of years a time value cannot hold.
 */
#include "base/timefmt.h"

#include <gtest/gtest.h>

namespace zorvex::base {
namespace {

TEST(FormatTimeTest, ReferenceLayoutsInUtc) {
  // 2024-05-01 13:45:10.250123 UTC
  SystemTime t = SystemTime(std::chrono::seconds(1714571110)) + std::chrono::microseconds(250123);
  // The count of zeros after the dot sets the fraction width: six digits print 250123, three print
  // 250, truncated.
  EXPECT_EQ(FormatTime(t, "2006/01/02 15:04:05.000000", true), "2024/05/01 13:45:10.250123");
  EXPECT_EQ(FormatTime(t, "2006-01-02T15-04-05.000", true), "2024-05-01T13-45-10.250");
  // kRFC3339 carries no fraction, so the 250123 µs are dropped; the Nano form prints the fraction
  // without trailing zeros.
  EXPECT_EQ(FormatTime(t, kRFC3339, true), "2024-05-01T13:45:10Z");
  EXPECT_EQ(FormatTime(t, kRFC3339Nano, true), "2024-05-01T13:45:10.250123Z");
  EXPECT_EQ(FormatTime(t, kRFC1123, true), "Wed, 01 May 2024 13:45:10 UTC");
  EXPECT_EQ(FormatTime(t, kMessageTimeLayout, true), "2024-05-01 13:45:10.250123 +0000 UTC");
  // "_2" pads the day with a space and "3" gives the hour on a twelve-hour clock without padding:
  // 13:45 becomes "1:45PM".
  EXPECT_EQ(FormatTime(t, "Jan _2 3:04PM", true), "May  1 1:45PM");
}

TEST(ParseTimeTest, ReferenceLayoutsRoundTripWithTheirZone) {
  struct Case {
    std::string_view layout;
    std::string text;
    long long unix_seconds;
    std::string back;  // rendered again by the same layout
  } cases[] = {
      {kRFC3339, "2024-05-01T15:45:10.25+02:00", 1714571110, "2024-05-01T15:45:10+02:00"},
      {kRFC3339Nano, "2024-05-01T13:45:10.000000001Z", 1714571110,
       "2024-05-01T13:45:10.000000001Z"},
      {kRFC1123, "Wed, 01 May 2024 13:45:10 GMT", 1714571110, "Wed, 01 May 2024 13:45:10 GMT"},
      {kRFC850, "Wednesday, 01-May-24 13:45:10 GMT", 1714571110,
       "Wednesday, 01-May-24 13:45:10 GMT"},
      {kANSIC, "Wed May  1 13:45:10 2024", 1714571110, "Wed May  1 13:45:10 2024"},
  };
  for (const auto& c : cases) {
    auto t = ParseTime(c.layout, c.text);
    ASSERT_TRUE(t.ok()) << c.text << ": " << t.error().message();
    // Seconds are floored so that fractional inputs such as ".25" or ".000000001" still compare
    // equal to the whole second.
    EXPECT_EQ(std::chrono::floor<std::chrono::seconds>(t->time).time_since_epoch().count(),
              c.unix_seconds)
        << c.text;
    // Rendering keeps the zone that was parsed: the "+02:00" input comes back with "+02:00", not
    // in UTC, and loses ".25" because kRFC3339 has no fraction.
    EXPECT_EQ(FormatTime(*t, c.layout), c.back) << c.text;
  }
  for (const char* bad : {"2024-05-01", "2024-13-01T00:00:00Z", "2024-02-30T00:00:00Z",
                          "2024-05-01T13:45:10Zjunk", "2024-05-01T13:45:10+0200"}) {
    // Refused in turn: date only, month 13, February 30, text after the zone, and an offset
    // without its colon.
    EXPECT_FALSE(ParseTime(kRFC3339, bad).ok()) << bad;
  }
}

// Times a header or a document may carry beyond what a time value holds saturate instead of
// wrapping around to an unrelated time; the range's own edge years still read exactly.
TEST(ParseTimeTest, YearsBeyondTheTimeRangeSaturate) {
  using std::chrono::seconds;
  struct Case {
    std::string_view layout;
    std::string text;
    SystemTime want;
  } cases[] = {
      {kRFC1123, "Fri, 31 Dec 9999 23:59:59 GMT", SystemTime(seconds(kTimeLimitSeconds))},
      {kRFC3339, "2263-01-01T00:00:00Z", SystemTime(seconds(kTimeLimitSeconds))},
      {kRFC3339, "0241-12-16T19:20:48.000Z", SystemTime(seconds(-kTimeLimitSeconds))},
      {kRFC3339, "1677-01-01T00:00:00-07:00", SystemTime(seconds(-kTimeLimitSeconds))},
      {kRFC3339, "2262-01-01T00:00:00Z", SystemTime(seconds(9214646400))},
      {kRFC3339, "1678-01-01T00:00:00Z", SystemTime(seconds(-9214560000))},
  };
  for (const auto& c : cases) {
    auto t = ParseTime(c.layout, c.text);
    ASSERT_TRUE(t.ok()) << c.text << ": " << t.error().message();
    // Both years past the upper edge (9999 and 2263) give +kTimeLimitSeconds and both before the
    // lower edge give -kTimeLimitSeconds, while 2262 and 1678 still parse to their exact seconds.
    EXPECT_EQ(t->time, c.want) << c.text;
    (void)FormatTime(*t, c.layout);  // and renders again without overflow
  }
}

}  // namespace
}  // namespace zorvex::base
