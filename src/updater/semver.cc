/*
 * Parses a "v"-prefixed version into views of its numbers and pre-release, and ranks two such
 * texts by them. parse walks the text left to right with takeNumber and takeIdentifiers, each
 * consuming what it accepts, and fails on any text left over. semverCompare then compares major,
 * minor and patch as digit strings and the pre-release identifier by identifier. The views point
 * into the caller's text, so a Parsed lives only as long as the call that made it.
 */
#include "updater/semver.h"

#include <optional>
#include <string_view>

namespace zorvex::updater {
namespace {

struct Parsed {
  std::string_view major, minor, patch;
  std::string_view prerelease;  // with its leading '-', or empty
};

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isIdentChar(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
bool isNumber(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!isDigit(c)) return false;
  }
  return true;
}

// A number at the front of `v` without a leading zero; `v` is advanced past it.
std::optional<std::string_view> takeNumber(std::string_view& v) {
  size_t n = 0;
  while (n < v.size() && isDigit(v[n])) ++n;
  // No digits, or more than one digit starting with 0, is refused: "0" and "12" pass, "012" does
  // not.
  if (n == 0 || (n > 1 && v[0] == '0')) return std::nullopt;
  std::string_view number = v.substr(0, n);
  v.remove_prefix(n);
  return number;
}

// Dot-separated non-empty identifiers of [0-9A-Za-z-] up to the first '+' or the end;
// `numericNoLeadingZero` refuses numeric identifiers with a leading zero (pre-release).
std::optional<std::string_view> takeIdentifiers(std::string_view& v, bool numericNoLeadingZero) {
  // A pre-release ends at the first '+', while build metadata runs to the end, so a second '+'
  // there fails the character check.
  size_t end = v.find('+');
  if (!numericNoLeadingZero) end = v.size();
  if (end == std::string_view::npos) end = v.size();
  std::string_view all = v.substr(0, end);
  size_t start = 0;
  while (true) {
    size_t dot = all.find('.', start);
    std::string_view id = all.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (id.empty()) return std::nullopt;
    for (char c : id) {
      if (!isIdentChar(c)) return std::nullopt;
    }
    // Only all-digit identifiers are held to no leading zero: "01" fails in a pre-release, "0a"
    // passes.
    if (numericNoLeadingZero && isNumber(id) && id.size() > 1 && id[0] == '0') {
      return std::nullopt;
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  v.remove_prefix(end);
  return all;
}

std::optional<Parsed> parse(std::string_view v) {
  if (v.empty() || v[0] != 'v') return std::nullopt;
  v.remove_prefix(1);
  Parsed p;
  auto major = takeNumber(v);
  if (!major) return std::nullopt;
  p.major = *major;
  p.minor = p.patch = "0";
  if (v.empty()) return p;
  if (v[0] != '.') return std::nullopt;
  v.remove_prefix(1);
  auto minor = takeNumber(v);
  if (!minor) return std::nullopt;
  p.minor = *minor;
  if (v.empty()) return p;
  // A suffix is read only after the patch number: in "v1.2-rc" the '-' stands here and the text is
  // refused.
  if (v[0] != '.') return std::nullopt;
  v.remove_prefix(1);
  auto patch = takeNumber(v);
  if (!patch) return std::nullopt;
  p.patch = *patch;
  if (!v.empty() && v[0] == '-') {
    v.remove_prefix(1);
    auto pre = takeIdentifiers(v, true);
    if (!pre) return std::nullopt;
    // Stored without its '-'. The build metadata below is checked but not kept, so it never
    // affects a comparison.
    p.prerelease = *pre;
  }
  if (!v.empty() && v[0] == '+') {
    v.remove_prefix(1);
    if (!takeIdentifiers(v, false)) return std::nullopt;
  }
  if (!v.empty()) return std::nullopt;
  return p;
}

int sign(int c) { return c < 0 ? -1 : (c > 0 ? 1 : 0); }

// Numbers of any length without leading zeros: the longer is larger.
int compareNumbers(std::string_view a, std::string_view b) {
  // Because neither has a leading zero, length decides first: "10" against "9" gives 1 without
  // converting, so numbers of any size compare.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return sign(a.compare(b));
}

int compareIdentifier(std::string_view a, std::string_view b) {
  bool an = isNumber(a), bn = isNumber(b);
  if (an && bn) return compareNumbers(a, b);
  // A numeric identifier ranks below an alphanumeric one.
  if (an) return -1;
  if (bn) return 1;
  return sign(a.compare(b));
}

int comparePrerelease(std::string_view a, std::string_view b) {
  if (a == b) return 0;
  if (a.empty()) return 1;  // a release ranks above its pre-releases
  if (b.empty()) return -1;
  while (true) {
    size_t da = a.find('.'), db = b.find('.');
    int c = compareIdentifier(a.substr(0, da), b.substr(0, db));
    if (c != 0) return c;
    if (da == std::string_view::npos || db == std::string_view::npos) {
      if (da == db) return 0;
      // Example: "alpha" against "alpha.1": the first identifiers tie and only a ends, so a ranks
      // lower.
      return da == std::string_view::npos ? -1 : 1;  // fewer identifiers rank lower
    }
    a.remove_prefix(da + 1);
    b.remove_prefix(db + 1);
  }
}

}  // namespace

bool semverIsValid(std::string_view v) { return parse(v).has_value(); }

int semverCompare(std::string_view v, std::string_view w) {
  auto pv = parse(v), pw = parse(w);
  if (!pv && !pw) return 0;
  if (!pv) return -1;
  if (!pw) return 1;
  if (int c = compareNumbers(pv->major, pw->major); c != 0) return c;
  if (int c = compareNumbers(pv->minor, pw->minor); c != 0) return c;
  if (int c = compareNumbers(pv->patch, pw->patch); c != 0) return c;
  return comparePrerelease(pv->prerelease, pw->prerelease);
}

}  // namespace zorvex::updater
