// Time rendering by reference layouts: a layout is the reference time Mon Jan 2 15:04:05 MST 2006
// written the way a time should look ("2006/01/02 15:04:05.000000", "2006-01-02T15-04-05.000",
// RFC 3339, ...). Log lines, backup names, signatures and service records each have their own
// fixed date form, and every one of them is produced by this one helper.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/result.h"

namespace zorvex::base {

inline constexpr std::string_view kRFC3339 = "2006-01-02T15:04:05Z07:00";
inline constexpr std::string_view kRFC3339Nano = "2006-01-02T15:04:05.999999999Z07:00";
inline constexpr std::string_view kRFC1123 = "Mon, 02 Jan 2006 15:04:05 MST";
// The default text of a time value in messages (%v of a time).
inline constexpr std::string_view kMessageTimeLayout = "2006-01-02 15:04:05.999999999 -0700 MST";

inline constexpr std::string_view kRFC850 = "Monday, 02-Jan-06 15:04:05 MST";
inline constexpr std::string_view kANSIC = "Mon Jan _2 15:04:05 2006";
// The date form of HTTP headers (Date, Last-Modified): RFC 1123 in GMT.
inline constexpr std::string_view kHTTPTimeFormat = "Mon, 02 Jan 2006 15:04:05 GMT";

// A point in time together with the zone it is shown in (offset east of UTC and zone name), so
// that a parsed time renders back as it was written.
struct ZonedTime {
  SystemTime time;
  int offset_seconds = 0;
  std::string zone_name = "UTC";
};

// Renders `t` by the reference layout, in UTC or in the local zone. Supported elements:
// 2006 06 01 1 Jan January 02 2 _2 15 03 3 04 4 05 5 PM pm Mon Monday MST -0700 -07:00 Z0700
// Z07:00 and fractional seconds .000 / .999 (any count) or ,000.
std::string FormatTime(SystemTime t, std::string_view layout, bool utc);
std::string FormatTime(const ZonedTime& t, std::string_view layout);
// Renders `t` at a fixed zone offset (seconds east of UTC) with the given zone name.
std::string FormatTimeIn(SystemTime t, std::string_view layout, int offset_seconds,
                         std::string_view zone_name);

// Reads a time written by the layout elements above (a fraction may follow the seconds even
// when the layout has none, so times from services that add one are still read). A zone
// written as letters is kept by name at offset zero. A time after (before) the range of
// SystemTime, about the years 1678 to 2262, reads as kTimeLimitSeconds (its negative) after 1970.
Result<ZonedTime> ParseTime(std::string_view layout, std::string_view text);
inline constexpr int64_t kTimeLimitSeconds =
    std::chrono::duration_cast<std::chrono::seconds>(SystemTime::duration::max()).count() - 1;

}  // namespace zorvex::base
