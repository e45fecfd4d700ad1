// Path and text helpers with Go's semantics, so that paths and expanded texts come out the
// same as the formats this program writes expect.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace zorvex::base {

// Go's path.Clean: one separator between elements, no "." elements, ".." resolved lexically,
// no trailing separator; an empty result is ".".
std::string CleanPath(std::string_view path);

// Go's filepath.Join: the non-empty elements joined by "/" and cleaned; empty when all are empty.
std::string JoinPath(std::initializer_list<std::string_view> elems);

// Go's filepath.Dir and Base.
std::string DirName(std::string_view path);
std::string BaseName(std::string_view path);

// Go's os.Expand / os.ExpandEnv: $NAME and ${NAME} replaced by the mapping's value.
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

// The text as one single-quoted word for /bin/sh: each ' becomes '\'' and nothing else is special.
std::string ShellQuote(std::string_view s);

}  // namespace zorvex::base
