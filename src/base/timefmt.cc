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

namespace {

// The calendar fields of one time at one zone offset, as the layout elements write them.
struct CalendarFields {
  std::tm tm{};
  long long nanos = 0;  // within the second
  long offset = 0;      // seconds east of UTC
  std::string_view zone;
};

CalendarFields FieldsAt(SystemTime t, int offset_seconds, std::string_view zone) {
  using namespace std::chrono;
  CalendarFields f;
  auto since = t.time_since_epoch();
  auto secs = floor<seconds>(since);
  f.nanos = duration_cast<nanoseconds>(since - secs).count();
  std::time_t tt = static_cast<std::time_t>(secs.count()) + offset_seconds;
  gmtime_r(&tt, &f.tm);
  f.offset = offset_seconds;
  f.zone = zone;
  return f;
}

int Hour12(const std::tm& tm) { return tm.tm_hour % 12 == 0 ? 12 : tm.tm_hour % 12; }

// One element of a layout and the text it stands for.
struct FormatElement {
  std::string_view token;
  std::string (*write)(const CalendarFields& f);
};

// In the order they are tried: a token comes before the shorter ones it starts with.
const FormatElement kFormatElements[] = {
    {"2006", [](const CalendarFields& f) { return Num(f.tm.tm_year + 1900, 4); }},
    {"January", [](const CalendarFields& f) { return std::string(kMonths[f.tm.tm_mon]); }},
    {"Jan", [](const CalendarFields& f) { return std::string(kMonths[f.tm.tm_mon], 3); }},
    {"Monday", [](const CalendarFields& f) { return std::string(kDays[f.tm.tm_wday]); }},
    {"Mon", [](const CalendarFields& f) { return std::string(kDays[f.tm.tm_wday], 3); }},
    {"MST", [](const CalendarFields& f) { return std::string(f.zone); }},
    {"Z07:00", [](const CalendarFields& f) { return Zone(f.offset, true, true); }},
    {"Z0700", [](const CalendarFields& f) { return Zone(f.offset, false, true); }},
    {"-07:00", [](const CalendarFields& f) { return Zone(f.offset, true, false); }},
    {"-0700", [](const CalendarFields& f) { return Zone(f.offset, false, false); }},
    {"01", [](const CalendarFields& f) { return Num(f.tm.tm_mon + 1, 2); }},
    {"02", [](const CalendarFields& f) { return Num(f.tm.tm_mday, 2); }},
    {"_2", [](const CalendarFields& f) { return Num(f.tm.tm_mday, 2, ' '); }},
    {"06", [](const CalendarFields& f) { return Num((f.tm.tm_year + 1900) % 100, 2); }},
    {"15", [](const CalendarFields& f) { return Num(f.tm.tm_hour, 2); }},
    {"03", [](const CalendarFields& f) { return Num(Hour12(f.tm), 2); }},
    {"04", [](const CalendarFields& f) { return Num(f.tm.tm_min, 2); }},
    {"05", [](const CalendarFields& f) { return Num(f.tm.tm_sec, 2); }},
    {"PM", [](const CalendarFields& f) { return std::string(f.tm.tm_hour >= 12 ? "PM" : "AM"); }},
    {"pm", [](const CalendarFields& f) { return std::string(f.tm.tm_hour >= 12 ? "pm" : "am"); }},
    {"1", [](const CalendarFields& f) { return std::to_string(f.tm.tm_mon + 1); }},
    {"2", [](const CalendarFields& f) { return std::to_string(f.tm.tm_mday); }},
    {"3", [](const CalendarFields& f) { return std::to_string(Hour12(f.tm)); }},
    {"4", [](const CalendarFields& f) { return std::to_string(f.tm.tm_min); }},
    {"5", [](const CalendarFields& f) { return std::to_string(f.tm.tm_sec); }},
};

template <typename Element, size_t N>
const Element* MatchElement(const Element (&table)[N], std::string_view layout_rest) {
  for (const Element& e : table) {
    if (layout_rest.substr(0, e.token.size()) == e.token) return &e;
  }
  return nullptr;
}

// A fractional-seconds element starts at `i`: '.' or ',' then '0' (digits always written) or
// '9' (trailing zeros dropped). Returns the end of its run of that digit, or npos.
size_t FractionElementEnd(std::string_view layout, size_t i) {
  if ((layout[i] != '.' && layout[i] != ',') || i + 1 >= layout.size() ||
      (layout[i + 1] != '0' && layout[i + 1] != '9')) {
    return std::string_view::npos;
  }
  size_t j = i + 1;
  while (j < layout.size() && layout[j] == layout[i + 1]) j++;
  return j;
}

// The fraction element layout[i, end) written for `nanos`.
std::string WriteFraction(std::string_view layout, size_t i, size_t end, long long nanos) {
  const char separator = layout[i];
  const bool drop_zeros = layout[i + 1] == '9';
  int n = static_cast<int>(end - i - 1);
  std::string frac = Num(nanos, 9).substr(0, static_cast<size_t>(n > 9 ? 9 : n));
  if (drop_zeros) {
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    if (frac.empty()) return "";
  }
  return separator + frac;
}

}  // namespace

std::string FormatTimeIn(SystemTime t, std::string_view layout, int offset_seconds,
                         std::string_view zone) {
  const CalendarFields fields = FieldsAt(t, offset_seconds, zone);
  std::string out;
  size_t i = 0;
  while (i < layout.size()) {
    // A run of fraction digits followed by another digit is no fraction: its characters are
    // written one by one below.
    if (size_t end = FractionElementEnd(layout, i);
        end != std::string_view::npos &&
        (end >= layout.size() || layout[end] < '0' || layout[end] > '9')) {
      out += WriteFraction(layout, i, end, fields.nanos);
      i = end;
      continue;
    }
    if (const FormatElement* e = MatchElement(kFormatElements, layout.substr(i))) {
      out += e->write(fields);
      i += e->token.size();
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

// The fields a text gives, with their values before any is read.
struct ParsedFields {
  int year = 1, month = 1, day = 1, hour = 0, minute = 0, second = 0;
  long long nanos = 0;
  bool pm_set = false, pm = false;  // a PM element was read, and what it said
  int offset = 0;
  std::string zone = "UTC";
};

// Where a text is being read: the text and the position in it, the fields read so far, and the
// layout after the element being read.
struct ParseCursor {
  std::string_view text;
  size_t pos = 0;
  ParsedFields fields;
  std::string_view layout_after;
};

bool ReadZoneLetters(ParseCursor& c) {
  size_t start = c.pos;
  while (c.pos < c.text.size() && c.text[c.pos] >= 'A' && c.text[c.pos] <= 'Z') c.pos++;
  c.fields.zone = std::string(c.text.substr(start, c.pos - start));
  c.fields.offset = 0;
  return c.pos - start >= 3;
}

// A numeric zone ("+0100", "-07:00" with `colon`), or "Z" for UTC where `z_for_utc`.
bool ReadZoneOffset(ParseCursor& c, bool z_for_utc, bool colon) {
  std::string_view text = c.text;
  if (z_for_utc && c.pos < text.size() && text[c.pos] == 'Z') {
    c.pos++;
    c.fields.offset = 0;
    c.fields.zone = "UTC";
    return true;
  }
  if (c.pos >= text.size() || (text[c.pos] != '+' && text[c.pos] != '-')) return false;
  int sign = text[c.pos++] == '-' ? -1 : 1;
  int hh = 0, mm = 0;
  bool ok = ReadNum(text, c.pos, 2, false, hh);
  if (ok && colon) ok = c.pos < text.size() && text[c.pos++] == ':';
  if (ok) ok = ReadNum(text, c.pos, 2, false, mm);
  c.fields.offset = sign * (hh * 3600 + mm * 60);
  c.fields.zone = FormatTimeIn(SystemTime(), "-0700", c.fields.offset, "");
  return ok;
}

bool ReadSeconds(ParseCursor& c) {
  bool ok = ReadNum(c.text, c.pos, 2, false, c.fields.second);
  // A fraction may follow the seconds even if the layout has none: services add one.
  bool layout_fraction =
      !c.layout_after.empty() && (c.layout_after[0] == '.' || c.layout_after[0] == ',');
  if (ok && !layout_fraction) ReadFraction(c.text, c.pos, c.fields.nanos);
  return ok;
}

bool ReadMeridiem(ParseCursor& c) {
  std::string_view ampm = c.text.substr(c.pos, 2);
  c.fields.pm_set = true;
  c.fields.pm = ampm == "PM";
  c.pos += 2;
  return ampm == "AM" || ampm == "PM";
}

// One element of a layout and how its text is read.
struct ParseElement {
  std::string_view token;
  bool (*read)(ParseCursor& c);
};

// In the order they are tried: a token comes before the shorter ones it starts with.
const ParseElement kParseElements[] = {
    {"2006", [](ParseCursor& c) { return ReadNum(c.text, c.pos, 4, false, c.fields.year); }},
    {"January",
     [](ParseCursor& c) {
       bool ok = ReadName(c.text, c.pos, kMonths, 12, false, c.fields.month);
       c.fields.month++;
       return ok;
     }},
    {"Jan",
     [](ParseCursor& c) {
       bool ok = ReadName(c.text, c.pos, kMonths, 12, true, c.fields.month);
       c.fields.month++;
       return ok;
     }},
    {"Monday",
     [](ParseCursor& c) {
       int ignored = 0;
       return ReadName(c.text, c.pos, kDays, 7, false, ignored);
     }},
    {"Mon",
     [](ParseCursor& c) {
       int ignored = 0;
       return ReadName(c.text, c.pos, kDays, 7, true, ignored);
     }},
    {"MST", ReadZoneLetters},
    {"Z07:00", [](ParseCursor& c) { return ReadZoneOffset(c, true, true); }},
    {"Z0700", [](ParseCursor& c) { return ReadZoneOffset(c, true, false); }},
    {"-07:00", [](ParseCursor& c) { return ReadZoneOffset(c, false, true); }},
    {"-0700", [](ParseCursor& c) { return ReadZoneOffset(c, false, false); }},
    {"01", [](ParseCursor& c) { return ReadNum(c.text, c.pos, 2, false, c.fields.month); }},
    {"02", [](ParseCursor& c) { return ReadNum(c.text, c.pos, 2, false, c.fields.day); }},
    {"_2",
     [](ParseCursor& c) {
       if (c.pos < c.text.size() && c.text[c.pos] == ' ') c.pos++;
       return ReadNum(c.text, c.pos, 2, true, c.fields.day);
     }},
    {"06",
     [](ParseCursor& c) {
       bool ok = ReadNum(c.text, c.pos, 2, false, c.fields.year);
       c.fields.year += c.fields.year >= 69 ? 1900 : 2000;
       return ok;
     }},
    {"15", [](ParseCursor& c) { return ReadNum(c.text, c.pos, 2, false, c.fields.hour); }},
    {"03", [](ParseCursor& c) { return ReadNum(c.text, c.pos, 2, false, c.fields.hour); }},
    {"04", [](ParseCursor& c) { return ReadNum(c.text, c.pos, 2, false, c.fields.minute); }},
    {"05", ReadSeconds},
    {"PM", ReadMeridiem},
};

// Reads `text` element by element of `layout`; false when it does not follow the layout.
bool ReadByLayout(std::string_view layout, std::string_view text, ParsedFields& out) {
  ParseCursor c;
  c.text = text;
  size_t i = 0;
  while (i < layout.size()) {
    bool ok = true;
    if (size_t end = FractionElementEnd(layout, i); end != std::string_view::npos) {
      // ".999" makes the fraction optional; ".000" requires it.
      const bool may_be_absent = layout[i + 1] == '9';
      i = end;
      if (!ReadFraction(text, c.pos, c.fields.nanos)) ok = may_be_absent;
    } else if (const ParseElement* e = MatchElement(kParseElements, layout.substr(i))) {
      i += e->token.size();
      c.layout_after = layout.substr(i);
      ok = e->read(c);
    } else {
      ok = c.pos < text.size() && text[c.pos] == layout[i];
      c.pos++;
      i++;
    }
    if (!ok) return false;
  }
  out = std::move(c.fields);
  return c.pos == text.size();
}

// The time the fields name: checked against the calendar, and held within the range of
// SystemTime.
Result<ZonedTime> TimeOf(const ParsedFields& f, std::string_view text) {
  if (f.month < 1 || f.month > 12 || f.day < 1 || f.day > 31 || f.hour > 23 || f.minute > 59 ||
      f.second > 59) {
    return Error("the time \"" + std::string(text) + "\" has a value out of range",
                 ErrorKind::kDecode);
  }
  std::tm tm{};
  tm.tm_year = f.year - 1900;
  tm.tm_mon = f.month - 1;
  tm.tm_mday = f.day;
  tm.tm_hour = f.hour;
  tm.tm_min = f.minute;
  tm.tm_sec = f.second;
  std::time_t secs = timegm(&tm);
  if (tm.tm_mday != f.day) {
    return Error("the time \"" + std::string(text) + "\" names a day its month does not have",
                 ErrorKind::kDecode);
  }
  ZonedTime out;
  // A time value counts nanoseconds in 64 bits: about the years 1678 to 2262. A time beyond them
  // (an "Expires" in the year 9999 is common) reads as the last or the first time a value can
  // hold in whole seconds (so that formatting it again cannot overflow) instead of wrapping.
  const int64_t total = static_cast<int64_t>(secs) - f.offset;
  if (total > kTimeLimitSeconds) {
    out.time = SystemTime(std::chrono::seconds(kTimeLimitSeconds));
  } else if (total < -kTimeLimitSeconds) {
    out.time = SystemTime(std::chrono::seconds(-kTimeLimitSeconds));
  } else {
    out.time = SystemTime(std::chrono::seconds(total)) +
               std::chrono::duration_cast<SystemTime::duration>(std::chrono::nanoseconds(f.nanos));
  }
  out.offset_seconds = f.offset;
  out.zone_name = f.zone;
  return out;
}

}  // namespace

Result<ZonedTime> ParseTime(std::string_view layout, std::string_view text) {
  const auto cannot_parse = [&] {
    return Error("the time \"" + std::string(text) + "\" does not follow the layout \"" +
                     std::string(layout) + "\"",
                 ErrorKind::kDecode);
  };
  ParsedFields fields;
  if (!ReadByLayout(layout, text, fields)) return cannot_parse();
  if (fields.pm_set) {
    if (fields.hour > 12) return cannot_parse();
    fields.hour = fields.hour % 12 + (fields.pm ? 12 : 0);
  }
  return TimeOf(fields, text);
}

}  // namespace zorvex::base
