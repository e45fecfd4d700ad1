/*
 * Parses SDK timestamps and calendar dates, and formats dates as zero-padded fields.
 */
#include "sdk/core/sdktime.h"

#include <cstdio>

#include "base/format.h"

namespace zorvex::sdk {

base::Result<SDKTime> SDKTime::Parse(std::string_view text) {
  // RFC 3339 accepts a fraction after the seconds, so one layout reads both forms.
  auto t = base::ParseTime(base::kRFC3339, text);
  if (!t.ok()) return t.error();
  return SDKTime(std::move(t).value());
}

std::string SDKDate::Format() const {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", year_, month_, day_);
  return buf;
}

base::Result<SDKDate> SDKDate::Parse(std::string_view text) {
  auto t = base::ParseTime("2006-01-02", text);
  if (!t.ok()) return t.error();
  // The parsed instant is floored to whole seconds and split into UTC fields; tm_year counts from
  // 1900 and tm_mon from 0, so "2006-01-02" gives 106 and 0, returned as 2006, 1, 2.
  auto secs = std::chrono::floor<std::chrono::seconds>(t->time.time_since_epoch()).count();
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  return SDKDate(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

}  // namespace zorvex::sdk
