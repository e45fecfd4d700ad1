#include "base/timefmt.h"

#include <cstdio>
#include <ctime>

namespace zorvex::base {
namespace {

const char* const kMonths[] = {"January",   "February", "March",    "April",
                               "May",       "June",     "July",     "August",
                               "September", "October",  "November", "December"};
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
  if (utc) return FormatTimeIn(t, layout, 0, "UTC");
  auto secs = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch());
  std::time_t tt = static_cast<std::time_t>(secs.count());
  std::tm local{};
  localtime_r(&tt, &local);
  return FormatTimeIn(t, layout, static_cast<int>(local.tm_gmtoff),
                      local.tm_zone ? local.tm_zone : "");
}

std::string FormatTime(const ZonedTime& t, std::string_view layout) {
  return FormatTimeIn(t.time, layout, t.offset_seconds, t.zone_name);
}

std::string FormatTimeIn(SystemTime t, std::string_view layout, int offset_seconds,
                         std::string_view zone) {
  using namespace std::chrono;
  auto since = t.time_since_epoch();
  auto secs = floor<seconds>(since);
  long long nanos = duration_cast<nanoseconds>(since - secs).count();
  std::time_t tt = static_cast<std::time_t>(secs.count()) + offset_seconds;
  std::tm tm{};
  gmtime_r(&tt, &tm);
  long offset = offset_seconds;
  std::string zone_name(zone);

  std::string out;
  size_t i = 0;
  auto starts = [&](std::string_view p) { return layout.substr(i, p.size()) == p; };
  while (i < layout.size()) {
    if (starts("2006")) {
      out += Num(tm.tm_year + 1900, 4);
      i += 4;
      continue;
    }
    if (starts("January")) {
      out += kMonths[tm.tm_mon];
      i += 7;
      continue;
    }
    if (starts("Jan")) {
      out += std::string(kMonths[tm.tm_mon], 3);
      i += 3;
      continue;
    }
    if (starts("Monday")) {
      out += kDays[tm.tm_wday];
      i += 6;
      continue;
    }
    if (starts("Mon")) {
      out += std::string(kDays[tm.tm_wday], 3);
      i += 3;
      continue;
    }
    if (starts("MST")) {
      out += zone_name;
      i += 3;
      continue;
    }
    if (starts("Z07:00")) {
      out += Zone(offset, true, true);
      i += 6;
      continue;
    }
    if (starts("Z0700")) {
      out += Zone(offset, false, true);
      i += 5;
      continue;
    }
    if (starts("-07:00")) {
      out += Zone(offset, true, false);
      i += 6;
      continue;
    }
    if (starts("-0700")) {
      out += Zone(offset, false, false);
      i += 5;
      continue;
    }
    if (starts("01")) {
      out += Num(tm.tm_mon + 1, 2);
      i += 2;
      continue;
    }
    if (starts("02")) {
      out += Num(tm.tm_mday, 2);
      i += 2;
      continue;
    }
    if (starts("_2")) {
      out += Num(tm.tm_mday, 2, ' ');
      i += 2;
      continue;
    }
    if (starts("06")) {
      out += Num((tm.tm_year + 1900) % 100, 2);
      i += 2;
      continue;
    }
    if (starts("15")) {
      out += Num(tm.tm_hour, 2);
      i += 2;
      continue;
    }
    if (starts("03")) {
      out += Num(tm.tm_hour % 12 == 0 ? 12 : tm.tm_hour % 12, 2);
      i += 2;
      continue;
    }
    if (starts("04")) {
      out += Num(tm.tm_min, 2);
      i += 2;
      continue;
    }
    if (starts("05")) {
      out += Num(tm.tm_sec, 2);
      i += 2;
      continue;
    }
    if (starts("PM")) {
      out += tm.tm_hour >= 12 ? "PM" : "AM";
      i += 2;
      continue;
    }
    if (starts("pm")) {
      out += tm.tm_hour >= 12 ? "pm" : "am";
      i += 2;
      continue;
    }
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
    if (starts("1")) {
      out += std::to_string(tm.tm_mon + 1);
      i += 1;
      continue;
    }
    if (starts("2")) {
      out += std::to_string(tm.tm_mday);
      i += 1;
      continue;
    }
    if (starts("3")) {
      out += std::to_string(tm.tm_hour % 12 == 0 ? 12 : tm.tm_hour % 12);
      i += 1;
      continue;
    }
    if (starts("4")) {
      out += std::to_string(tm.tm_min);
      i += 1;
      continue;
    }
    if (starts("5")) {
      out += std::to_string(tm.tm_sec);
      i += 1;
      continue;
    }
    out.push_back(layout[i]);
    i++;
  }
  return out;
}

namespace {

// Reads exactly `width` digits (or 1 to `width` when `flexible`) at `pos`.
bool ReadNum(std::string_view text, size_t& pos, int width, bool flexible, int& out) {
  size_t start = pos;
  int v = 0;
  while (pos < text.size() && pos - start < static_cast<size_t>(width) && text[pos] >= '0' &&
         text[pos] <= '9') {
    v = v * 10 + (text[pos] - '0');
    pos++;
  }
  size_t n = pos - start;
  if (n == 0 || (!flexible && n != static_cast<size_t>(width))) return false;
  out = v;
  return true;
}

bool ReadName(std::string_view text, size_t& pos, const char* const* names, int count,
              bool short_form, int& out) {
  for (int k = 0; k < count; k++) {
    std::string_view name = names[k];
    if (short_form) name = name.substr(0, 3);
    if (text.substr(pos, name.size()) == name) {
      pos += name.size();
      out = k;
      return true;
    }
  }
  return false;
}

// Fractional seconds: a '.' or ',' followed by digits; returns nanoseconds.
bool ReadFraction(std::string_view text, size_t& pos, long long& nanos) {
  if (pos >= text.size() || (text[pos] != '.' && text[pos] != ',')) return false;
  size_t start = ++pos;
  long long v = 0;
  int digits = 0;
  while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
    if (digits < 9) {
      v = v * 10 + (text[pos] - '0');
      digits++;
    }
    pos++;
  }
  if (pos == start) return false;
  while (digits++ < 9) v *= 10;
  nanos = v;
  return true;
}

}  // namespace

Result<ZonedTime> ParseTime(std::string_view layout, std::string_view text) {
  auto bad = [&]() {
    return Error("parsing time \"" + std::string(text) + "\" as \"" + std::string(layout) +
                     "\": cannot parse",
                 ErrorKind::kDecode);
  };
  int year = 1, month = 1, day = 1, hour = 0, minute = 0, second = 0, ignored = 0;
  long long nanos = 0;
  bool pm_set = false, pm = false;
  int offset = 0;
  std::string zone = "UTC";
  size_t i = 0, pos = 0;
  auto starts = [&](std::string_view p) { return layout.substr(i, p.size()) == p; };
  while (i < layout.size()) {
    bool ok = true;
    if (starts("2006")) {
      ok = ReadNum(text, pos, 4, false, year);
      i += 4;
    } else if (starts("January") || starts("Jan")) {
      bool short_form = !starts("January");
      ok = ReadName(text, pos, kMonths, 12, short_form, month);
      month++;
      i += short_form ? 3 : 7;
    } else if (starts("Monday") || starts("Mon")) {
      bool short_form = !starts("Monday");
      ok = ReadName(text, pos, kDays, 7, short_form, ignored);
      i += short_form ? 3 : 6;
    } else if (starts("MST")) {
      size_t start = pos;
      while (pos < text.size() && text[pos] >= 'A' && text[pos] <= 'Z') pos++;
      ok = pos - start >= 3;
      zone = std::string(text.substr(start, pos - start));
      offset = 0;
      i += 3;
    } else if (starts("Z07:00") || starts("Z0700") || starts("-07:00") || starts("-0700")) {
      bool z = layout[i] == 'Z';
      bool colon = starts("Z07:00") || starts("-07:00");
      i += colon ? 6 : 5;
      if (z && pos < text.size() && text[pos] == 'Z') {
        pos++;
        offset = 0;
        zone = "UTC";
      } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
        int sign = text[pos++] == '-' ? -1 : 1;
        int hh = 0, mm = 0;
        ok = ReadNum(text, pos, 2, false, hh);
        if (ok && colon) ok = pos < text.size() && text[pos++] == ':';
        if (ok) ok = ReadNum(text, pos, 2, false, mm);
        offset = sign * (hh * 3600 + mm * 60);
        zone = FormatTimeIn(SystemTime(), "-0700", offset, "");
      } else {
        ok = false;
      }
    } else if (starts("01")) {
      ok = ReadNum(text, pos, 2, false, month);
      i += 2;
    } else if (starts("02")) {
      ok = ReadNum(text, pos, 2, false, day);
      i += 2;
    } else if (starts("_2")) {
      if (pos < text.size() && text[pos] == ' ') pos++;
      ok = ReadNum(text, pos, 2, true, day);
      i += 2;
    } else if (starts("06")) {
      ok = ReadNum(text, pos, 2, false, year);
      year += year >= 69 ? 1900 : 2000;
      i += 2;
    } else if (starts("15") || starts("03")) {
      ok = ReadNum(text, pos, 2, false, hour);
      i += 2;
    } else if (starts("04")) {
      ok = ReadNum(text, pos, 2, false, minute);
      i += 2;
    } else if (starts("05")) {
      ok = ReadNum(text, pos, 2, false, second);
      i += 2;
      // A fraction may follow the seconds even if the layout has none: services add one.
      bool layout_fraction = i < layout.size() && (layout[i] == '.' || layout[i] == ',');
      if (ok && !layout_fraction) ReadFraction(text, pos, nanos);
    } else if (starts("PM")) {
      std::string_view ampm = text.substr(pos, 2);
      ok = ampm == "AM" || ampm == "PM";
      pm_set = true;
      pm = ampm == "PM";
      pos += 2;
      i += 2;
    } else if ((layout[i] == '.' || layout[i] == ',') && i + 1 < layout.size() &&
               (layout[i + 1] == '0' || layout[i + 1] == '9')) {
      char digit = layout[i + 1];
      size_t j = i + 1;
      while (j < layout.size() && layout[j] == digit) j++;
      i = j;
      // ".999" makes the fraction optional; ".000" requires it.
      if (!ReadFraction(text, pos, nanos)) ok = digit == '9';
    } else {
      ok = pos < text.size() && text[pos] == layout[i];
      pos++;
      i++;
    }
    if (!ok) return bad();
  }
  if (pos != text.size()) return bad();
  if (pm_set) {
    if (hour > 12) return bad();
    hour = hour % 12 + (pm ? 12 : 0);
  }
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59) {
    return Error("parsing time \"" + std::string(text) + "\": value out of range",
                 ErrorKind::kDecode);
  }
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  std::time_t secs = timegm(&tm);
  if (tm.tm_mday != day) {
    return Error("parsing time \"" + std::string(text) + "\": day out of range",
                 ErrorKind::kDecode);
  }
  ZonedTime out;
  // A time value counts nanoseconds in 64 bits: about the years 1678 to 2262. A time beyond them
  // (an "Expires" in the year 9999 is common) reads as the last or the first time a value can
  // hold in whole seconds (so that formatting it again cannot overflow) instead of wrapping.
  const int64_t total = static_cast<int64_t>(secs) - offset;
  if (total > kTimeLimitSeconds) {
    out.time = SystemTime(std::chrono::seconds(kTimeLimitSeconds));
  } else if (total < -kTimeLimitSeconds) {
    out.time = SystemTime(std::chrono::seconds(-kTimeLimitSeconds));
  } else {
    out.time = SystemTime(std::chrono::seconds(total)) +
               std::chrono::duration_cast<SystemTime::duration>(std::chrono::nanoseconds(nanos));
  }
  out.offset_seconds = offset;
  out.zone_name = zone;
  return out;
}

}  // namespace zorvex::base
