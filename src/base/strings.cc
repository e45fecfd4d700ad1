/*
 * Byte-level string and path helpers. Paths are cleaned lexically, without touching the file
 * system, and JoinPath and DirName return cleaned results. Expand finds each '$', lets ShellName
 * measure the name after it, and replaces that name through the caller's mapping.
 */
#include "base/strings.h"

#include "base/env.h"

namespace zorvex::base {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    // Repeated slashes and "." vanish; ".." drops the previous element, stays when none precedes
    // it in a relative path, and vanishes at the root: "a/../../b" gives "../b", "/../x" gives
    // "/x".
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); k++) {
    if (k > 0) out += '/';
    out.append(parts[k]);
  }
  if (out.empty()) return ".";
  return out;
}

std::string JoinPath(std::initializer_list<std::string_view> elems) {
  std::string joined;
  bool any = false;
  for (auto e : elems) {
    if (e.empty()) continue;
    if (any) joined += '/';
    joined.append(e);
    any = true;
  }
  // Only all-empty input gives "" rather than "."; JoinPath({"/a", "", "b/../c"}) gives "/a/c".
  if (!any) return "";
  return CleanPath(joined);
}

std::string DirName(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return CleanPath(".");
  // The slash is kept so that "/x" gives "/" rather than "."; "a/b/c" gives "a/b" and "file" gives
  // ".".
  return CleanPath(path.substr(0, slash + 1));
}

std::string BaseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return std::string(path);
}

namespace {

bool IsShellSpecial(char c) {
  switch (c) {
    case '*':
    case '#':
    case '$':
    case '@':
    case '!':
    case '?':
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9':
      return true;
  }
  return false;
}

bool IsAlnumUnderscore(char c) {
  return c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The variable name after a '$' (NAME, {NAME} or one special character) and how many bytes it
// used.
std::pair<std::string_view, size_t> ShellName(std::string_view s) {
  // In braces, "{1}" gives "1" over 3 bytes and "{foo}bar" gives "foo" over 5.
  if (s[0] == '{') {
    if (s.size() > 2 && IsShellSpecial(s[1]) && s[2] == '}') return {s.substr(1, 1), 3};
    for (size_t i = 1; i < s.size(); i++) {
      if (s[i] == '}') {
        if (i == 1) return {"", 2};  // "${}" is bad syntax: eat it
        return {s.substr(1, i - 1), i + 1};
      }
    }
    return {"", 1};  // no closing brace: eat the '{'
  }
  // A digit or special character is a whole name, so "$12" reads as $1 then "2"; otherwise the
  // name runs over letters, digits and '_', and width 0 means none.
  if (IsShellSpecial(s[0])) return {s.substr(0, 1), 1};
  size_t i = 0;
  while (i < s.size() && IsAlnumUnderscore(s[i])) i++;
  return {s.substr(0, i), i};
}

}  // namespace

std::string Expand(std::string_view s,
                   const std::function<std::string(std::string_view)>& mapping) {
  std::string out;
  size_t i = 0;
  for (size_t j = 0; j < s.size(); j++) {
    // A '$' as the last byte is no reference and is copied by the tail append.
    if (s[j] == '$' && j + 1 < s.size()) {
      out.append(s.substr(i, j - i));
      auto [name, w] = ShellName(s.substr(j + 1));
      if (name.empty() && w > 0) {
        // invalid syntax: eaten
      } else if (name.empty()) {
        out.push_back(s[j]);  // a lone '$' stays
      } else {
        out += mapping(name);
      }
      // Skipping the name and moving i past it keeps it out of the copied text; for "a$HOME/b", i
      // then points at "/b".
      j += w;
      i = j + 1;
    }
  }
  if (i < s.size()) out.append(s.substr(i));
  return out;
}

// An unset variable and one set to the empty string both give "".
std::string Getenv(std::string_view name) { return LookupEnv(name).value_or(""); }

std::string ExpandEnv(std::string_view s) { return Expand(s, Getenv); }

std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  // An empty separator splits into single bytes, so empty input gives no parts; otherwise "" gives
  // one empty part and "a::b" on ":" gives "a", "", "b".
  if (sep.empty()) {
    for (char c : s) out.emplace_back(1, c);
    return out;
  }
  size_t i = 0;
  while (true) {
    size_t j = s.find(sep, i);
    if (j == std::string_view::npos) {
      out.emplace_back(s.substr(i));
      return out;
    }
    out.emplace_back(s.substr(i, j - i));
    i = j + sep.size();
  }
}

std::string JoinStrings(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); i++) {
    if (i > 0) out.append(sep);
    out += parts[i];
  }
  return out;
}

bool HasPrefix(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

bool HasSuffix(std::string_view s, std::string_view suffix) {
  // The size check comes first because substr throws when its start lies past the end.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Only ASCII whitespace is trimmed; the result views the caller's bytes, which must outlive it.
std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ToLower(a) == ToLower(b);
}

std::string ReplaceAll(std::string s, std::string_view from, std::string_view to) {
  if (from.empty()) return s;
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    // Stepping past the inserted text keeps it from being scanned again, so replacing "a" with
    // "aa" ends.
    pos += to.size();
  }
  return s;
}

std::string ReplaceFirst(std::string s, std::string_view from, std::string_view to) {
  if (from.empty()) return s;
  if (size_t pos = s.find(from); pos != std::string::npos) s.replace(pos, from.size(), to);
  return s;
}

std::string ShellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      // A quote closes the quoted run, adds an escaped quote and reopens it: it's becomes
      // 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += "'";
  return out;
}

std::string CutText(std::string_view text, size_t max) {
  if (text.size() <= max) return std::string(text);
  std::string mark = "...(" + std::to_string(text.size()) + " bytes)";
  // With max 20 and 100 bytes, the mark "...(100 bytes)" takes 14, leaving 6 kept bytes; a max no
  // larger than the mark keeps none and returns the mark alone.
  size_t keep = max > mark.size() ? max - mark.size() : 0;
  // Back off over UTF-8 continuation bytes so that the kept part ends on a whole character.
  while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
  std::string out(text.substr(0, keep));
  out += mark;
  return out;
}

}  // namespace zorvex::base
