/*
 * Implements printf-style formatting over a list of tagged arguments. Each FmtArg records a type
 * and one value; lists, maps and errors are held through shared pointers, so copies stay cheap.
 * Format walks the format text, lets DirectiveReader parse the flags, width, precision and verb
 * after each '%', takes arguments in order, renders each one through FormatOne's per-type helpers
 * and pads the result. Nothing throws on a mismatch: a wrong verb, a missing argument, a dangling
 * '%' or unused arguments are written into the output as '%!' markers.
 */
#include "base/format.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace zorvex::base {

// `literal` is the text as written in source, used only by %#v. It may be empty.
FmtArg FmtArg::String(std::string s, std::string literal) {
  FmtArg a;
  a.type_ = Type::kString;
  a.s_ = std::move(s);
  a.literal_ = std::move(literal);
  return a;
}
FmtArg FmtArg::Int(int64_t v) {
  FmtArg a;
  a.type_ = Type::kInt;
  a.i_ = v;
  return a;
}
FmtArg FmtArg::Uint(uint64_t v) {
  FmtArg a;
  a.type_ = Type::kUint;
  a.u_ = v;
  return a;
}
FmtArg FmtArg::Double(double v) {
  FmtArg a;
  a.type_ = Type::kDouble;
  a.d_ = v;
  return a;
}
FmtArg FmtArg::Bool(bool v) {
  FmtArg a;
  a.type_ = Type::kBool;
  // A bool is stored in the integer slot as 0 or 1.
  a.i_ = v ? 1 : 0;
  return a;
}
FmtArg FmtArg::Dur(Duration d) {
  FmtArg a;
  a.type_ = Type::kDuration;
  // A duration keeps its raw tick count. FormatDuration turns it back into units.
  a.i_ = d.count();
  return a;
}
FmtArg FmtArg::Err(const Error& e) {
  FmtArg a;
  a.type_ = Type::kError;
  // The error is copied into a shared immutable object, so every copy of this FmtArg refers to the
  // same one.
  a.err_ = std::make_shared<const Error>(e);
  return a;
}
FmtArg FmtArg::List(std::vector<FmtArg> items) {
  FmtArg a;
  a.type_ = Type::kList;
  a.items_ = std::make_shared<const std::vector<FmtArg>>(std::move(items));
  return a;
}
FmtArg FmtArg::Map(std::vector<std::pair<FmtArg, FmtArg>> entries) {
  FmtArg a;
  a.type_ = Type::kMap;
  a.entries_ = std::make_shared<const std::vector<std::pair<FmtArg, FmtArg>>>(std::move(entries));
  return a;
}

namespace {

// Writes v / 10^prec's fraction (".123", trailing zeros dropped, no point when zero) in front of
// the text built so far, and returns v / 10^prec.
uint64_t PrependFrac(std::string& out, uint64_t v, int prec) {
  std::string frac;
  bool print = false;
  // Digits are taken lowest first, and trailing zeros of the fraction are skipped until the first
  // nonzero digit. For example, v 1500000 with prec 6 writes ".5" and returns 1.
  for (int i = 0; i < prec; i++) {
    uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) frac.insert(frac.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) out.insert(0, "." + frac);
  return v;
}

void PrependInt(std::string& out, uint64_t v) { out.insert(0, std::to_string(v)); }

}  // namespace

std::string FormatDuration(Duration d) {
  int64_t n = d.count();
  bool neg = n < 0;
  // The magnitude is computed in unsigned arithmetic, so negating the most negative count does not
  // overflow.
  uint64_t u = neg ? uint64_t(0) - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string out;
  constexpr uint64_t kSecond = 1000000000ULL;
  // Below one second a single unit is chosen by size. The fraction's precision is the number of
  // nanosecond digits that lie below that unit: 1500000 ns becomes "1.5ms".
  if (u < kSecond) {
    int prec = 0;
    if (u == 0) return "0s";
    if (u < 1000ULL) {
      out = "ns";
      prec = 0;
    } else if (u < 1000000ULL) {
      out = "\xC2\xB5s";  // µs
      prec = 3;
    } else {
      out = "ms";
      prec = 6;
    }
    u = PrependFrac(out, u, prec);
    PrependInt(out, u);
  } else {
    out = "s";
    u = PrependFrac(out, u, 9);
    PrependInt(out, u % 60);
    u /= 60;
    if (u > 0) {
      out.insert(0, "m");
      PrependInt(out, u % 60);
      u /= 60;
      if (u > 0) {
        out.insert(0, "h");
        PrependInt(out, u);
      }
    }
  }
  // The sign is added last, in front of the largest unit.
  if (neg) out.insert(0, "-");
  return out;
}

namespace {

// Decodes one UTF-8 sequence at s[i]; returns the code point and its length, or -1 and 1 for a
// byte that does not start a valid sequence.
std::pair<int32_t, size_t> DecodeRune(std::string_view s, size_t i) {
  auto b0 = static_cast<unsigned char>(s[i]);
  // A byte below 0x80 is its own code point.
  if (b0 < 0x80) return {b0, 1};
  auto cont = [&](size_t k) {
    return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
  };
  auto c = [&](size_t k) {
    return static_cast<int32_t>(static_cast<unsigned char>(s[i + k]) & 0x3F);
  };
  // Two-byte leads C0 and C1 (overlong forms) fall outside the accepted range. Three-byte results
  // below 0x800 or in the surrogate range, and four-byte results outside 0x10000–0x10FFFF, fall
  // through to -1. So does a lead whose continuation bytes are missing; its length of 1 makes
  // decoding resume at the next byte.
  if (b0 >= 0xC2 && b0 <= 0xDF && cont(1)) return {((b0 & 0x1F) << 6) | c(1), 2};
  if (b0 >= 0xE0 && b0 <= 0xEF && cont(1) && cont(2)) {
    int32_t r = ((b0 & 0x0F) << 12) | (c(1) << 6) | c(2);
    if (r >= 0x800 && (r < 0xD800 || r > 0xDFFF)) return {r, 3};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    int32_t r = ((b0 & 0x07) << 18) | (c(1) << 12) | (c(2) << 6) | c(3);
    if (r >= 0x10000 && r <= 0x10FFFF) return {r, 4};
  }
  return {-1, 1};
}

}  // namespace

std::string Quote(std::string_view s) {
  static const char* kHex = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    auto [r, len] = DecodeRune(s, i);
    // An invalid byte is written as \x followed by that single byte's two hex digits.
    if (r < 0) {
      auto b = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xF]);
    } else if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (r >= 0x20 && r < 0x7F) {
      out.push_back(static_cast<char>(r));
    } else if (r < 0x20 || r == 0x7F) {
      switch (r) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          out += "\\x";
          out.push_back(kHex[r >> 4]);
          out.push_back(kHex[r & 0xF]);
      }
    } else if (r < 0xA0 || r == 0xAD || (r >= 0x2028 && r <= 0x2029) || r == 0xFEFF) {
      char buf[12];
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(r));
      out += buf;
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out.push_back('"');
  return out;
}

std::string FormatFloat(double v, char fmt, int prec) {
  // NaN and the infinities get fixed spellings before any to_chars call.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[512];
  if (fmt == 'f') {
    // A negative precision asks for the shortest text that reads back as the same value.
    auto r = prec < 0 ? std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed)
                      : std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, prec);
    return std::string(buf, r.ptr);
  }
  // Digits and decimal exponent of the shortest (or prec-digit) scientific form.
  int digits_prec = prec;
  // For 'g' the precision counts significant digits, so the scientific form gets prec - 1 digits
  // after the point. A precision of 0 is treated as 1 digit.
  if (fmt == 'g' && prec == 0) digits_prec = 1;
  auto r = prec < 0 ? std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific)
                    : std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific,
                                    fmt == 'g' ? digits_prec - 1 : prec);
  // The scientific text is split into the sign, the bare digit string and the decimal exponent.
  // For example, "1.2345e+03" gives digits 12345 and exponent 3.
  std::string sci(buf, r.ptr);
  bool neg = !sci.empty() && sci[0] == '-';
  if (neg) sci.erase(0, 1);
  size_t epos = sci.find('e');
  std::string mant = sci.substr(0, epos);
  int exp = std::stoi(sci.substr(epos + 1));
  std::string digs;
  for (char c : mant) {
    if (c != '.') digs.push_back(c);
  }
  // Exponents always have at least two digits: 5 gives "e+05" and -12 gives "e-12".
  auto exp_text = [](int e) {
    std::string t = e < 0 ? "e-" : "e+";
    int a = e < 0 ? -e : e;
    if (a < 10) t.push_back('0');
    return t + std::to_string(a);
  };
  auto sci_text = [&](const std::string& d, int e) {
    std::string t(1, d[0]);
    if (d.size() > 1) t += "." + d.substr(1);
    return t + exp_text(e);
  };
  std::string out;
  if (fmt == 'e') {
    out = sci_text(digs, exp);
  } else {  // 'g'
    // Trailing zeros are dropped only when a precision was given; the shortest form has none to
    // drop.
    if (fmt == 'g' && prec >= 0) {
      // %g with a precision drops trailing zeros.
      while (digs.size() > 1 && digs.back() == '0') digs.pop_back();
    }
    int eprec = prec < 0 ? 6 : digits_prec;
    if (prec >= 0 && eprec > static_cast<int>(digs.size()) &&
        static_cast<int>(digs.size()) >= exp + 1) {
      eprec = static_cast<int>(digs.size());
    }
    // 'g' switches to scientific form when the exponent is below -4 or reaches eprec. In the
    // shortest form, 0.00001 (exponent -5) prints "1e-05" and 1234567.0 (exponent 6) prints
    // "1.234567e+06".
    if (exp < -4 || exp >= eprec) {
      out = sci_text(digs, exp);
    } else if (exp < 0) {
      // For small magnitudes, -exp - 1 zeros go after the point: 0.0012 (digits 12, exponent -3)
      // gives "0.0012".
      out = "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digs;
    } else {
      // Otherwise the first exp + 1 digits form the integer part, padded with zeros when there are
      // too few. Digits 12 with exponent 3 give "1200"; digits 12345 with exponent 2 give
      // "123.45".
      size_t int_len = static_cast<size_t>(exp) + 1;
      if (digs.size() <= int_len) {
        out = digs + std::string(int_len - digs.size(), '0');
      } else {
        out = digs.substr(0, int_len) + "." + digs.substr(int_len);
      }
    }
  }
  return neg ? "-" + out : out;
}

namespace internal {
namespace {

// One directive's settings. A width or precision of -1 means "not given", and 'v' is the default
// verb.
struct Spec {
  bool minus = false, plus = false, sharp = false, space = false, zero = false;
  int width = -1;
  int prec = -1;
  char verb = 'v';
};

std::string Pad(std::string s, const Spec& spec, bool numeric) {
  if (spec.width < 0) return s;
  // Width counts characters (UTF-8 sequences), not bytes, so padded columns line up.
  size_t runes = 0;
  // Bytes that are not UTF-8 continuation bytes are counted as characters, so "é" counts once.
  for (unsigned char c : s) runes += (c & 0xC0) != 0x80;
  if (runes >= static_cast<size_t>(spec.width)) return s;
  size_t fill = static_cast<size_t>(spec.width) - runes;
  if (spec.minus) return s + std::string(fill, ' ');
  // Zero padding goes after a leading sign: width 5 on "-42" gives "-0042". It applies only to
  // numbers; everything else is padded with spaces.
  if (spec.zero && numeric) {
    size_t sign = (!s.empty() && (s[0] == '-' || s[0] == '+' || s[0] == ' ')) ? 1 : 0;
    return s.substr(0, sign) + std::string(fill, '0') + s.substr(sign);
  }
  return std::string(fill, ' ') + s;
}

// A string's precision counts characters, not bytes: %.2s of "héllo" keeps "hé", which is three
// bytes. An invalid byte counts as one character.
std::string TruncateRunes(const std::string& s, int prec) {
  if (prec < 0) return s;
  size_t i = 0;
  int n = 0;
  while (i < s.size() && n < prec) {
    i += DecodeRune(s, i).second;
    n++;
  }
  return s.substr(0, i);
}

// Two digits per byte, high nibble first, with no separators.
std::string Hex(std::string_view bytes, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 0xF]);
  }
  return out;
}

std::string FormatOne(const FmtArg& a, const Spec& spec);

// The marker for a verb that does not fit the argument: %t of the string "x" gives
// "%!t(string=x)".
std::string Bad(char verb, const std::string& type, const std::string& value) {
  return std::string("%!") + verb + "(" + type + "=" + value + ")";
}

std::string SignedInt(int64_t v, const Spec& spec) {
  std::string s;
  if (spec.verb == 'x' || spec.verb == 'X') {
    // Hex of a negative number is its magnitude with a leading '-', and '#' puts 0x after the
    // sign: %#x of -255 gives "-0xff".
    uint64_t u = v < 0 ? uint64_t(0) - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
    char buf[32];
    std::snprintf(buf, sizeof buf, spec.verb == 'x' ? "%llx" : "%llX",
                  static_cast<unsigned long long>(u));
    s = std::string(v < 0 ? "-" : "") + (spec.sharp ? "0x" : "") + buf;
  } else if (spec.verb == 'o') {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%llo", static_cast<unsigned long long>(v));
    s = buf;
  } else {
    s = std::to_string(v);
    // For non-negative decimal values, '+' takes priority over ' '.
    if (v >= 0 && spec.plus)
      s.insert(0, "+");
    else if (v >= 0 && spec.space)
      s.insert(0, " ");
  }
  // Precision is a minimum digit count, with the zeros placed after any sign: %.4d of -7 gives
  // "-0007".
  if (spec.prec >= 0) {
    size_t sign = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
    if (s.size() - sign < static_cast<size_t>(spec.prec)) {
      s.insert(sign, std::string(static_cast<size_t>(spec.prec) - (s.size() - sign), '0'));
    }
  }
  return s;
}

std::string ListText(const FmtArg& a, const Spec& spec) {
  std::string out = "[";
  Spec inner = spec;
  // Width is applied once to the whole list by Format, so the elements are not padded
  // individually. The verb and other flags still reach each element: %x of the ints 10 and 11
  // gives "[a b]".
  inner.width = -1;
  bool first = true;
  for (const auto& item : a.items()) {
    if (!first) out += ' ';
    first = false;
    out += FormatOne(item, inner);
  }
  return out + "]";
}

std::string MapText(const FmtArg& a, const Spec& spec) {
  // Entries keep the order they were given in and print as key:value, for example "map[a:1 b:2]".
  std::string out = "map[";
  Spec inner = spec;
  inner.width = -1;
  bool first = true;
  for (const auto& [k, v] : a.entries()) {
    if (!first) out += ' ';
    first = false;
    out += FormatOne(k, inner) + ":" + FormatOne(v, inner);
  }
  return out + "]";
}

std::string NilText(const Spec& spec) {
  const char verb = spec.verb;
  // A nil shows as "<nil>" under the text verbs. Any other verb gets a marker with an empty value,
  // e.g. "%!d(<nil>=)".
  if (verb == 'v' || verb == 's' || verb == 'q' || verb == 'w') return "<nil>";
  return Bad(verb, "<nil>", "");
}

std::string BoolText(bool v, const Spec& spec) {
  if (spec.verb == 'v' || spec.verb == 't') return v ? "true" : "false";
  return Bad(spec.verb, "bool", v ? "true" : "false");
}

std::string DurationText(int64_t v, const Spec& spec) {
  const char verb = spec.verb;
  // %d shows a duration's raw count; %v and %s show FormatDuration's text.
  if (verb == 'd') return SignedInt(v, spec);
  if (verb == 'v' || verb == 's') return FormatDuration(Duration(v));
  if (verb == 'q') return Quote(FormatDuration(Duration(v)));
  return Bad(verb, "time.Duration", FormatDuration(Duration(v)));
}

std::string IntText(int64_t v, const Spec& spec) {
  const char verb = spec.verb;
  if (verb == 'v' || verb == 'd' || verb == 'x' || verb == 'X' || verb == 'o') {
    Spec s = spec;
    // %v of an int prints as decimal.
    if (verb == 'v') s.verb = 'd';
    return SignedInt(v, s);
  }
  // %c writes the value as a single char.
  if (verb == 'c') return std::string(1, static_cast<char>(v));
  return Bad(verb, "int", std::to_string(v));
}

std::string UintText(uint64_t v, const Spec& spec) {
  const char verb = spec.verb;
  if (verb == 'v' || verb == 'd') {
    std::string s = std::to_string(v);
    // Unsigned values honour a precision only under %v and %d; %x ignores it.
    if (spec.prec >= 0 && s.size() < static_cast<size_t>(spec.prec)) {
      s.insert(0, std::string(static_cast<size_t>(spec.prec) - s.size(), '0'));
    }
    return s;
  }
  if (verb == 'x' || verb == 'X') {
    char buf[32];
    std::snprintf(buf, sizeof buf, verb == 'x' ? "%llx" : "%llX",
                  static_cast<unsigned long long>(v));
    return std::string(spec.sharp ? "0x" : "") + buf;
  }
  return Bad(verb, "uint", std::to_string(v));
}

std::string DoubleText(double v, const Spec& spec) {
  std::string s;
  switch (spec.verb) {
    case 'v':
      // %v uses the shortest form that reads back exactly. %f and %e default to 6 digits after the
      // point.
      s = FormatFloat(v, 'g', -1);
      break;
    case 'g':
      s = FormatFloat(v, 'g', spec.prec);
      break;
    case 'f':
    case 'F':
      s = FormatFloat(v, 'f', spec.prec < 0 ? 6 : spec.prec);
      break;
    case 'e':
      s = FormatFloat(v, 'e', spec.prec < 0 ? 6 : spec.prec);
      break;
    default:
      return Bad(spec.verb, "float64", FormatFloat(v, 'g', -1));
  }
  if (spec.plus && v >= 0) s.insert(0, "+");
  return s;
}

// A string, or an error's message; %#v shows a string as it was written in the source when the
// caller gave that text.
std::string StringText(const FmtArg& a, const Spec& spec) {
  const char verb = spec.verb;
  // An error argument prints its message, so %v, %s and %w of an error show the same text.
  const std::string& text = a.type() == FmtArg::Type::kError ? a.error()->message() : a.text();
  if (verb == 'v' && spec.sharp && a.type() == FmtArg::Type::kString) {
    // %#v of a string gives the source text when the caller supplied it, and the quoted string
    // otherwise.
    return a.literal_text().empty() ? Quote(text) : a.literal_text();
  }
  if (verb == 'v' || verb == 's' || verb == 'w') return TruncateRunes(text, spec.prec);
  // Truncation happens before quoting: %.3q of "abcdef" gives "\"abc\"".
  if (verb == 'q') return Quote(TruncateRunes(text, spec.prec));
  // Hex ignores the precision and writes every byte of the text.
  if (verb == 'x' || verb == 'X') return Hex(text, verb == 'X');
  return Bad(verb, "string", text);
}

std::string FormatOne(const FmtArg& a, const Spec& spec) {
  switch (a.type()) {
    case FmtArg::Type::kNil:
      return NilText(spec);
    case FmtArg::Type::kList:
      return ListText(a, spec);
    case FmtArg::Type::kMap:
      return MapText(a, spec);
    case FmtArg::Type::kBool:
      return BoolText(a.int_value() != 0, spec);
    case FmtArg::Type::kDuration:
      return DurationText(a.int_value(), spec);
    case FmtArg::Type::kInt:
      return IntText(a.int_value(), spec);
    case FmtArg::Type::kUint:
      return UintText(a.uint_value(), spec);
    case FmtArg::Type::kDouble:
      return DoubleText(a.double_value(), spec);
    case FmtArg::Type::kError:
    case FmtArg::Type::kString:
      return StringText(a, spec);
  }
  return {};
}

// Reads one directive after its "%" from a format text: the flags, the width and the precision
// (either may be "*", taken from the next argument when it is an integer), and the verb.
class DirectiveReader {
 public:
  // `i` and `argi` are references, so reading a directive moves the caller's position in the
  // format text and in the argument list.
  DirectiveReader(std::string_view format, size_t& i, const FmtArg* args, size_t n, size_t& argi)
      : format_(format), i_(i), args_(args), n_(n), argi_(argi) {}

  // False when the text ends before the verb.
  bool Read(Spec& spec) {
    ReadFlags(spec);
    ReadNumber(spec.width);
    // A '.' with no digits sets the precision to 0, so "%.s" prints nothing of a string.
    if (i_ < format_.size() && format_[i_] == '.') {
      i_++;
      spec.prec = 0;
      ReadNumber(spec.prec);
    }
    // If the flags, width or precision run to the end of the text, there is no verb left to read.
    if (i_ >= format_.size()) return false;
    spec.verb = format_[i_++];
    return true;
  }

 private:
  // A '0' is ignored when a '-' came before it, and Pad also gives '-' priority.
  void ReadFlags(Spec& spec) {
    for (; i_ < format_.size(); i_++) {
      const char f = format_[i_];
      if (f == '-')
        spec.minus = true;
      else if (f == '+')
        spec.plus = true;
      else if (f == '#')
        spec.sharp = true;
      else if (f == ' ')
        spec.space = true;
      else if (f == '0')
        spec.zero = !spec.minus;
      else
        break;
    }
  }

  void ReadNumber(int& target) {
    if (i_ < format_.size() && format_[i_] == '*') {
      i_++;
      // A '*' takes the next argument as the number only when that argument is an int. Otherwise
      // the '*' is skipped, no argument is used and the field stays unset. A negative value also
      // counts as "not given", because the users test for values below 0.
      if (argi_ < n_ && args_[argi_].type() == FmtArg::Type::kInt) {
        target = static_cast<int>(args_[argi_].int_value());
        argi_++;
      }
      return;
    }
    int v = -1;
    while (i_ < format_.size() && format_[i_] >= '0' && format_[i_] <= '9') {
      // v starts at -1 so "no digits" can be told from "0". For "12" it goes 0 * 10 + 1 = 1, then
      // 1 * 10 + 2 = 12.
      v = (v < 0 ? 0 : v * 10) + (format_[i_] - '0');
      i_++;
    }
    if (v >= 0) target = v;
  }

  std::string_view format_;
  size_t& i_;
  const FmtArg* args_;
  size_t n_;
  size_t& argi_;
};

// The arguments no directive used: "%!(EXTRA a, b)".
std::string ExtraText(const FmtArg* args, size_t from, size_t n) {
  // Leftover arguments are shown with plain %v and separated by commas, e.g. "%!(EXTRA 1, x)".
  std::string out = "%!(EXTRA ";
  for (size_t k = from; k < n; k++) {
    if (k > from) out += ", ";
    out += FormatOne(args[k], Spec());
  }
  return out + ")";
}

}  // namespace

std::string Format(std::string_view format, const FmtArg* args, size_t n, int* wrapped) {
  // `wrapped` receives the index of the first error argument used by %w, or -1 when there is none.
  if (wrapped) *wrapped = -1;
  std::string out;
  out.reserve(format.size() + 16 * n);
  size_t argi = 0;
  size_t i = 0;
  while (i < format.size()) {
    if (format[i] != '%') {
      // Literal text up to the next '%' is copied in one piece.
      size_t next = format.find('%', i);
      if (next == std::string_view::npos) next = format.size();
      out.append(format.substr(i, next - i));
      i = next;
      continue;
    }
    i++;
    Spec spec;
    // A '%' at the very end, or a directive cut off before its verb, ends formatting with
    // "%!(NOVERB)". Unused arguments are still listed after it.
    if (i >= format.size() || !DirectiveReader(format, i, args, n, argi).Read(spec)) {
      out += "%!(NOVERB)";
      break;
    }
    // "%%" writes a single percent sign and uses no argument.
    if (spec.verb == '%') {
      out.push_back('%');
      continue;
    }
    // A directive with no argument left writes a marker, e.g. "%!d(MISSING)" for %d, and
    // formatting goes on.
    if (argi >= n) {
      out += std::string("%!") + spec.verb + "(MISSING)";
      continue;
    }
    const FmtArg& a = args[argi];
    // Only the first error used by %w is recorded. %w of a non-error still formats but is not
    // recorded.
    if (spec.verb == 'w' && wrapped && *wrapped < 0 && a.type() == FmtArg::Type::kError) {
      *wrapped = static_cast<int>(argi);
    }
    argi++;
    // Only numbers get zero padding; other kinds are padded with spaces.
    bool numeric = a.type() == FmtArg::Type::kInt || a.type() == FmtArg::Type::kUint ||
                   a.type() == FmtArg::Type::kDouble;
    out += Pad(FormatOne(a, spec), spec, numeric);
  }
  // Unused arguments are appended: format "%d" with arguments 1 and 2 gives "1%!(EXTRA 2)".
  if (argi < n) out += ExtraText(args, argi, n);
  return out;
}

// Arguments are rendered with %v. A space goes between two neighbours only when always_space is
// set or neither of them is a string: (1, 2, "x", 3) gives "1 2x3".
std::string Join(const FmtArg* args, size_t n, bool always_space) {
  std::string out;
  Spec spec;
  for (size_t k = 0; k < n; k++) {
    bool is_text = args[k].type() == FmtArg::Type::kString;
    if (k > 0) {
      bool prev_text = args[k - 1].type() == FmtArg::Type::kString;
      if (always_space || (!is_text && !prev_text)) out.push_back(' ');
    }
    out += FormatOne(args[k], spec);
  }
  return out;
}

}  // namespace internal
}  // namespace zorvex::base
