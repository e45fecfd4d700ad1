// Text formatting, the one place where the formats of this program's messages are rendered:
// Sprintf with the verbs %v %s %d %q %w %x %t %f %e %g and %#v, durations as 1h0m37s, 2m0s,
// 350ms, 1.204s, quoted texts and lists of texts ("[\"a\" \"b\"]"). Log lines and error texts
// of this system have fixed forms that operators and their tools read, so every message is
// built here and they all come out alike.
//
// A value of one of the project's own types takes part by offering `std::string String() const`
// (used for %v and %s) and, optionally, `std::string LiteralString() const` (used for %#v).
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/result.h"

namespace zorvex::base {

using Duration = std::chrono::nanoseconds;

// A duration as log lines and messages show it: "0s", "1.5µs", "350ms", "1.204s", "45s",
// "2m0s", "1h0m37s" (largest unit first, the shortest exact fraction of the smallest).
std::string FormatDuration(Duration d);

// A text in double quotes with \n, \t, \", \\ and \xNN / \uNNNN escapes (%q): a file name or
// value with blanks or control bytes stays one readable, unambiguous token in a log line.
std::string Quote(std::string_view s);

// `v` in fixed ('f'), exponent ('e') or shortest-of-both ('g') notation with `prec` digits;
// prec -1 is the shortest text that reads back as the same value, so numbers sent in request
// bodies and shown in messages lose nothing.
std::string FormatFloat(double v, char fmt, int prec);

class FmtArg {
 public:
  enum class Type { kNil, kString, kInt, kUint, kDouble, kBool, kDuration, kError, kList, kMap };

  FmtArg() = default;  // no value: prints as <nil>
  static FmtArg Nil() { return FmtArg(); }
  static FmtArg String(std::string s, std::string literal = {});
  static FmtArg Int(int64_t v);
  static FmtArg Uint(uint64_t v);
  static FmtArg Double(double v);
  static FmtArg Bool(bool v);
  static FmtArg Dur(Duration d);
  static FmtArg Err(const Error& e);
  static FmtArg List(std::vector<FmtArg> items);
  static FmtArg Map(std::vector<std::pair<FmtArg, FmtArg>> entries);

  Type type() const { return type_; }
  const std::string& text() const { return s_; }
  const std::string& literal_text() const { return literal_; }
  int64_t int_value() const { return i_; }
  uint64_t uint_value() const { return u_; }
  double double_value() const { return d_; }
  const Error* error() const { return err_.get(); }
  const std::vector<FmtArg>& items() const { return *items_; }
  const std::vector<std::pair<FmtArg, FmtArg>>& entries() const { return *entries_; }

 private:
  Type type_ = Type::kNil;
  std::string s_;
  std::string literal_;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double d_ = 0;
  std::shared_ptr<const Error> err_;
  std::shared_ptr<const std::vector<FmtArg>> items_;
  std::shared_ptr<const std::vector<std::pair<FmtArg, FmtArg>>> entries_;
};

template <typename T>
concept HasStringMethod = requires(const T& t) {
  { t.String() } -> std::convertible_to<std::string>;
};
template <typename T>
concept HasLiteralStringMethod = requires(const T& t) {
  { t.LiteralString() } -> std::convertible_to<std::string>;
};

template <typename T>
struct IsDuration : std::false_type {};
template <typename R, typename P>
struct IsDuration<std::chrono::duration<R, P>> : std::true_type {};

template <typename T>
FmtArg ToFmtArg(const T& v);

template <typename T>
FmtArg ToFmtArg(const T& v) {
  using D = std::decay_t<T>;
  // NOLINTBEGIN(bugprone-branch-clone): clang-tidy 14 compares the discarded branches of an
  // instantiated if-constexpr chain as if they were alike; no two branches here are.
  if constexpr (std::is_same_v<D, FmtArg>) {
    return v;
  } else if constexpr (std::is_same_v<D, bool>) {
    return FmtArg::Bool(v);
  } else if constexpr (std::is_same_v<D, char>) {
    return FmtArg::String(std::string(1, v));
  } else if constexpr ((std::is_integral_v<D> && std::is_signed_v<D>) || std::is_enum_v<D>) {
    // Enumerations print as their signed value.
    return FmtArg::Int(static_cast<int64_t>(v));
  } else if constexpr (std::is_integral_v<D>) {
    return FmtArg::Uint(static_cast<uint64_t>(v));
  } else if constexpr (std::is_floating_point_v<D>) {
    return FmtArg::Double(static_cast<double>(v));
  } else if constexpr (std::is_convertible_v<const D&, std::string_view>) {
    return FmtArg::String(std::string(std::string_view(v)));
  } else if constexpr (IsDuration<D>::value) {
    return FmtArg::Dur(std::chrono::duration_cast<Duration>(v));
  } else if constexpr (std::is_same_v<D, Error>) {
    return FmtArg::Err(v);
  } else if constexpr (std::is_same_v<D, std::nullptr_t> || std::is_same_v<D, std::nullopt_t>) {
    return FmtArg::Nil();
  } else if constexpr (HasStringMethod<D>) {
    if constexpr (HasLiteralStringMethod<D>) {
      return FmtArg::String(v.String(), v.LiteralString());
    } else {
      return FmtArg::String(v.String());
    }
  } else if constexpr (std::is_pointer_v<D>) {
    if (v == nullptr) return FmtArg::Nil();
    return ToFmtArg(*v);
  } else if constexpr (requires {
                         v.has_value();
                         *v;
                       }) {  // std::optional, Result-like
    if (!v.has_value()) return FmtArg::Nil();
    return ToFmtArg(*v);
  } else if constexpr (requires {
                         v.get();
                         *v;
                       }) {  // smart pointers
    if (v.get() == nullptr) return FmtArg::Nil();
    return ToFmtArg(*v);
  } else if constexpr (requires {
                         typename D::key_type;
                         typename D::mapped_type;
                       }) {
    std::vector<std::pair<FmtArg, FmtArg>> entries;
    entries.reserve(v.size());
    for (const auto& [k, val] : v) entries.emplace_back(ToFmtArg(k), ToFmtArg(val));
    return FmtArg::Map(std::move(entries));
  } else if constexpr (requires {
                         v.begin();
                         v.end();
                       }) {
    std::vector<FmtArg> items;
    if constexpr (requires { v.size(); }) items.reserve(v.size());
    for (const auto& item : v) items.push_back(ToFmtArg(item));
    return FmtArg::List(std::move(items));
  } else {
    static_assert(sizeof(D) == 0, "type cannot be formatted: give it a String() method");
  }
  // NOLINTEND(bugprone-branch-clone)
}

namespace internal {
// Formats `format` with `args`; when `wrapped` is given it receives the index of the first
// argument formatted with %w that is an error, or -1.
std::string Format(std::string_view format, const FmtArg* args, size_t n, int* wrapped);
std::string Join(const FmtArg* args, size_t n, bool always_space);
}  // namespace internal

template <typename... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return internal::Format(format, nullptr, 0, nullptr);
  } else {
    const FmtArg a[] = {ToFmtArg(args)...};
    return internal::Format(format, a, sizeof...(Args), nullptr);
  }
}

// Operands in their %v form, a blank between two operands when neither is text.
template <typename... Args>
std::string Sprint(const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return {};
  } else {
    const FmtArg a[] = {ToFmtArg(args)...};
    return internal::Join(a, sizeof...(Args), false);
  }
}

// Operands in their %v form joined by blanks (no final newline: the logger ends the line).
template <typename... Args>
std::string SprintBlanks(const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return {};
  } else {
    const FmtArg a[] = {ToFmtArg(args)...};
    return internal::Join(a, sizeof...(Args), true);
  }
}

// The formatted text as an Error; the argument given to %w becomes its cause
// (and lends its kind to the new error).
template <typename... Args>
Error Errorf(std::string_view format, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return Error(std::string(format));
  } else {
    const FmtArg a[] = {ToFmtArg(args)...};
    int wrapped = -1;
    std::string text = internal::Format(format, a, sizeof...(Args), &wrapped);
    if (wrapped < 0) return Error(std::move(text));
    const Error& cause = *a[wrapped].error();
    return Error(std::move(text), cause.kind()).WithCause(cause);
  }
}

}  // namespace zorvex::base
