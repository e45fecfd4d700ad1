#include "base/timefmt.h"

#include <cstdio>
#include <ctime>

namespace zorvex::base {
namespace {

const char* const kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                               "July",    "August",   "September", "October", "November", "December"};
const char* const kDays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                             "Thursday", "Friday", "Saturday"};

std::string Num(long v, int width, char fill = '0') {
  std::string s = std::to_string(v);
  while (static_cast<int>(s.size()) < width) s.insert(s.begin(), fill);
  return s;
}

std::string Zone(long offset_seconds, bool colon, bool z_for_utc) {
  if (z_for_utc && offset_seconds == 0) return "Z";
  char sign = offset_seconds < 0 ? '-' : '+';
  long a = offset_seconds < 0 ? -offset_seconds : offset_seconds;
  return std::string(1, sign) + Num(a / 3600, 2) + (colon ? ":" : "") + Num((a / 60) % 60, 2);
}

}  // namespace

std::string FormatTime(SystemTime t, std::string_view layout, bool utc) {
  using namespace std::chrono;
  auto since = t.time_since_epoch();
  auto secs = floor<seconds>(since);
  long long nanos = duration_cast<nanoseconds>(since - secs).count();
  std::time_t tt = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  if (utc) {
    gmtime_r(&tt, &tm);
  } else {
    localtime_r(&tt, &tm);
  }
  long offset = utc ? 0 : tm.tm_gmtoff;
  std::string zone_name = utc ? "UTC" : (tm.tm_zone ? tm.tm_zone : "");

  std::string out;
  size_t i = 0;
  auto starts = [&](std::string_view p) { return layout.substr(i, p.size()) == p; };
  while (i < layout.size()) {
    if (starts("2006")) { out += Num(tm.tm_year + 1900, 4); i += 4; continue; }
    if (starts("January")) { out += kMonths[tm.tm_mon]; i += 7; continue; }
    if (starts("Jan")) { out += std::string(kMonths[tm.tm_mon], 3); i += 3; continue; }
    if (starts("Monday")) { out += kDays[tm.tm_wday]; i += 6; continue; }
    if (starts("Mon")) { out += std::string(kDays[tm.tm_wday], 3); i += 3; continue; }
    if (starts("MST")) { out += zone_name; i += 3; continue; }
    if (starts("Z07:00")) { out += Zone(offset, true, true); i += 6; continue; }
    if (starts("Z0700")) { out += Zone(offset, false, true); i += 5; continue; }
    if (starts("-07:00")) { out += Zone(offset, true, false); i += 6; continue; }
    if (starts("-0700")) { out += Zone(offset, false, false); i += 5; continue; }
    if (starts("01")) { out += Num(tm.tm_mon + 1, 2); i += 2; continue; }
    if (starts("02")) { out += Num(tm.tm_mday, 2); i += 2; continue; }
    if (starts("_2")) { out += Num(tm.tm_mday, 2, ' '); i += 2; continue; }
    if (starts("06")) { out += Num((tm.tm_year + 1900) % 100, 2); i += 2; continue; }
    if (starts("15")) { out += Num(tm.tm_hour, 2); i += 2; continue; }
    if (starts("03")) { out += Num(tm.tm_hour % 12 == 0 ? 12 : tm.tm_hour % 12, 2); i += 2; continue; }
    if (starts("04")) { out += Num(tm.tm_min, 2); i += 2; continue; }
    if (starts("05")) { out += Num(tm.tm_sec, 2); i += 2; continue; }
    if (starts("PM")) { out += tm.tm_hour >= 12 ? "PM" : "AM"; i += 2; continue; }
    if (starts("pm")) { out += tm.tm_hour >= 12 ? "pm" : "am"; i += 2; continue; }
    if ((layout[i] == '.' || layout[i] == ',') && i + 1 < layout.size() &&
        (layout[i + 1] == '0' || layout[i + 1] == '9')) {
      char digit = layout[i + 1];
      size_t j = i + 1;
      while (j < layout.size() && layout[j] == digit) j++;
      // Only a fraction when not followed by another digit.
      if (j >= layout.size() || layout[j] < '0' || layout[j] > '9') {
        int n = static_cast<int>(j - i - 1);
        std::string frac = Num(nanos, 9).substr(0, static_cast<size_t>(n > 9 ? 9 : n));
        if (digit == '9') {
          while (!frac.empty() && frac.back() == '0') frac.pop_back();
          if (!frac.empty()) out += layout[i] + frac;
        } else {
          out += layout[i] + frac;
        }
        i = j;
        continue;
      }
    }
    if (starts("1")) { out += std::to_string(tm.tm_mon + 1); i += 1; continue; }
    if (starts("2")) { out += std::to_string(tm.tm_mday); i += 1; continue; }
    if (starts("3")) { out += std::to_string(tm.tm_hour % 12 == 0 ? 12 : tm.tm_hour % 12); i += 1; continue; }
    if (starts("4")) { out += std::to_string(tm.tm_min); i += 1; continue; }
    if (starts("5")) { out += std::to_string(tm.tm_sec); i += 1; continue; }
    out.push_back(layout[i]);
    i++;
  }
  return out;
}

}  // namespace zorvex::base
