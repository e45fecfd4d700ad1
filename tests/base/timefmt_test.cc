#include "base/timefmt.h"

#include <gtest/gtest.h>

namespace zorvex::base {
namespace {

TEST(FormatTimeTest, GoLayoutsInUtc) {
  // 2024-05-01 13:45:10.250123 UTC
  SystemTime t = SystemTime(std::chrono::seconds(1714571110)) + std::chrono::microseconds(250123);
  EXPECT_EQ(FormatTime(t, "2006/01/02 15:04:05.000000", true), "2024/05/01 13:45:10.250123");
  EXPECT_EQ(FormatTime(t, "2006-01-02T15-04-05.000", true), "2024-05-01T13-45-10.250");
  EXPECT_EQ(FormatTime(t, kRFC3339, true), "2024-05-01T13:45:10Z");
  EXPECT_EQ(FormatTime(t, kRFC3339Nano, true), "2024-05-01T13:45:10.250123Z");
  EXPECT_EQ(FormatTime(t, kRFC1123, true), "Wed, 01 May 2024 13:45:10 UTC");
  EXPECT_EQ(FormatTime(t, kGoDefault, true), "2024-05-01 13:45:10.250123 +0000 UTC");
  EXPECT_EQ(FormatTime(t, "Jan _2 3:04PM", true), "May  1 1:45PM");
}

}  // namespace
}  // namespace zorvex::base
