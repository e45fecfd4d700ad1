// Times and dates of service records. SDKTime travels as an RFC 3339 timestamp with up to nine
// fractional digits; SDKDate as a calendar date "2006-01-02".
#pragma once

#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/result.h"
#include "base/timefmt.h"

namespace zorvex::sdk {

class SDKTime {
 public:
  SDKTime() = default;
  explicit SDKTime(base::SystemTime t) { zoned_.time = t; }
  explicit SDKTime(base::ZonedTime t) : zoned_(std::move(t)) {}

  base::SystemTime Time() const { return zoned_.time; }
  const base::ZonedTime& Zoned() const { return zoned_; }
  // The zero time: the JSON literal null reads as it.
  bool IsZero() const { return zoned_.time == base::SystemTime(); }

  // RFC 3339 with up to nine fractional digits, trailing zeros dropped.
  std::string Format() const { return base::FormatTime(zoned_, base::kRFC3339Nano); }
  // RFC 3339 with optional fractional seconds.
  static base::Result<SDKTime> Parse(std::string_view text);

  // The text of a time in messages and record dumps: "2006-01-02 15:04:05.999999999 -0700 MST".
  std::string String() const { return base::FormatTime(zoned_, base::kMessageTimeLayout); }

  bool operator==(const SDKTime& o) const { return zoned_.time == o.zoned_.time; }

 private:
  base::ZonedTime zoned_;
};

class SDKDate {
 public:
  SDKDate() = default;
  SDKDate(int year, int month, int day) : year_(year), month_(month), day_(day) {}

  int year() const { return year_; }
  int month() const { return month_; }
  int day() const { return day_; }
  bool IsZero() const { return year_ == 1 && month_ == 1 && day_ == 1; }

  // "2006-01-02".
  std::string Format() const;
  static base::Result<SDKDate> Parse(std::string_view text);
  std::string String() const { return Format(); }

  bool operator==(const SDKDate& o) const = default;

 private:
  int year_ = 1;
  int month_ = 1;
  int day_ = 1;
};

}  // namespace zorvex::sdk
