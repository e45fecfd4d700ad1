// Path and text helpers. Paths are handled lexically (no file system access), so that the
// paths this program builds, logs and compares come out in one canonical form.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace zorvex::base {

// The canonical form of a path: one separator between elements, no "." elements, ".." resolved
// lexically, no trailing separator; an empty result is ".".
std::string CleanPath(std::string_view path);

// The non-empty elements joined by "/" and cleaned; empty when all are empty.
std::string JoinPath(std::initializer_list<std::string_view> elems);

// All but the last element of a path, cleaned ("." when there is none), and the last element
// (trailing separators ignored; "." for an empty path).
std::string DirName(std::string_view path);
std::string BaseName(std::string_view path);

// $NAME and ${NAME} replaced by the mapping's value (ExpandEnv: by the environment), as the
// cache directory and log file paths of the configuration may name variables.
std::string Expand(std::string_view s, const std::function<std::string(std::string_view)>& mapping);
std::string ExpandEnv(std::string_view s);

// The value of an environment variable, empty when it is not set.
std::string Getenv(std::string_view name);

std::vector<std::string> Split(std::string_view s, std::string_view sep);
std::string JoinStrings(const std::vector<std::string>& parts, std::string_view sep);
bool HasPrefix(std::string_view s, std::string_view prefix);
bool HasSuffix(std::string_view s, std::string_view suffix);
std::string_view TrimSpace(std::string_view s);
std::string ToLower(std::string_view s);
bool EqualFold(std::string_view a, std::string_view b);  // ASCII case-insensitive equality
// Every / the first occurrence of `from` (not empty) replaced by `to`.
std::string ReplaceAll(std::string s, std::string_view from, std::string_view to);
std::string ReplaceFirst(std::string s, std::string_view from, std::string_view to);

// Outside text (a document's entry, a version, a name, a service message, a response body or
// header) as it may be quoted into an error, a log line or a report: whole when it has at most
// `max` bytes, else its first bytes followed by "...(N bytes)", N the whole text's length, in
// at most `max` bytes all told (never fewer than the mark needs). A cut never splits a UTF-8
// sequence. Whatever arrives, one quoted value costs a line no more than this.
inline constexpr size_t kQuotedTextBytes = 256;
std::string CutText(std::string_view text, size_t max = kQuotedTextBytes);

// The text as one single-quoted word for /bin/sh: each ' becomes '\'' and nothing else is special.
std::string ShellQuote(std::string_view s);

}  // namespace zorvex::base
