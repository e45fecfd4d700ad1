// The insides of tagged records (record.h, which includes this header at its end): the table of
// operations of each kind of value a record field may hold, and OpsOf, which picks the table of
// a type. Callers use record.h; nothing here is for them.
#pragma once

#include <cstdlib>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/result.h"
#include "sdk/core/http.h"
#include "sdk/core/sdktime.h"
#include "sdk/records/record.h"

namespace zorvex::sdk {

namespace internal {

base::Result<JSON> RecordToJSON(const RecordInfo& info, const void* rec, bool prune);
base::Status RecordFromJSON(const RecordInfo& info, const JSON& j, void* rec);
std::string DisplayRecord(const RecordInfo& info, const void* rec);
base::Error JSONTypeError(const JSON& j, std::string_view type_name);
std::string DisplayFloat(double v, bool is32);
base::Result<std::string> FloatText(double v, bool is32);

// Only signedness and width decide the name. int and unsigned are matched by exact type first,
// then widths 8 and 2 are tested and the remaining case gets the 8-bit name. For example, int16_t
// gives "int16", uint64_t gives "uint64" and uint8_t gives "uint8".
template <typename V>
std::string_view IntKindName() {
  if constexpr (std::is_same_v<V, int>)
    return "int";
  else if constexpr (std::is_same_v<V, unsigned>)
    return "uint";
  else if constexpr (std::is_signed_v<V>) {
    if constexpr (sizeof(V) == 8)
      return "int64";
    else if constexpr (sizeof(V) == 2)
      return "int16";
    else
      return "int8";
  } else {
    if constexpr (sizeof(V) == 8)
      return "uint64";
    else if constexpr (sizeof(V) == 2)
      return "uint16";
    else
      return "uint8";
  }
}

// Matches only std::vector<E> with its default allocator. Elem lets ListOps call OpsOf on the
// element type, so nested lists and maps build their tables recursively.
template <typename V>
struct IsVector : std::false_type {};
template <typename E>
struct IsVector<std::vector<E>> : std::true_type {
  using Elem = E;
};
// Matches only std::map keyed by std::string with the default comparator and allocator. Elem gives
// TextMapOps the value type to recurse into.
template <typename V>
struct IsTextMap : std::false_type {};
template <typename E>
struct IsTextMap<std::map<std::string, E>> : std::true_type {
  using Elem = E;
};

// std::string: text as it is.
template <typename V>
TypeOps StringOps() {
  // A std::string field counts as empty when it has no characters. to_text and display both return
  // the text unchanged. from_json accepts only a JSON string and returns before assigning, so on a
  // type error the field keeps its old value.
  TypeOps o{};
  o.kind = ValueKind::kString;
  o.kind_name = "string";
  o.type_name = "string";
  o.is_empty = [](const void* v) { return static_cast<const V*>(v)->empty(); };
  o.to_text = [](const void* v) -> base::Result<std::string> { return *static_cast<const V*>(v); };
  o.display = [](const void* v) { return *static_cast<const V*>(v); };
  o.to_json = [](const void* v, bool) -> base::Result<JSON> {
    return JSON(*static_cast<const V*>(v));
  };
  o.from_json = [](const JSON& j, void* v) -> base::Status {
    if (!j.is_string()) return JSONTypeError(j, "string");
    *static_cast<V*>(v) = j.get<std::string>();
    return {};
  };
  return o;
}

// A text enum (TextEnum): its text, which may be a value the enum does not list.
template <typename V>
TypeOps TextEnumOps() {
  // Unlike StringOps, the value is built through V's constructor from text, so from_json accepts
  // any JSON string, whether the enum lists it or not. Checking against the listed values is left
  // to validate_enum in RecordOps.
  TypeOps o{};
  o.kind = ValueKind::kString;
  o.kind_name = "string";
  o.type_name = "enum text";
  o.is_empty = [](const void* v) { return static_cast<const V*>(v)->empty(); };
  o.to_text = [](const void* v) -> base::Result<std::string> {
    return static_cast<const V*>(v)->value();
  };
  o.display = [](const void* v) { return static_cast<const V*>(v)->value(); };
  o.to_json = [](const void* v, bool) -> base::Result<JSON> {
    return JSON(static_cast<const V*>(v)->value());
  };
  o.from_json = [](const JSON& j, void* v) -> base::Status {
    if (!j.is_string()) return JSONTypeError(j, "string");
    *static_cast<V*>(v) = V(j.get<std::string>());
    return {};
  };
  return o;
}

// bool.
template <typename V>
TypeOps BoolOps() {
  TypeOps o{};
  o.kind = ValueKind::kBool;
  o.kind_name = "bool";
  o.type_name = "bool";
  // false counts as empty, so is_empty cannot tell a field set to false from one never set.
  o.is_empty = [](const void* v) { return !*static_cast<const bool*>(v); };
  o.to_text = [](const void* v) -> base::Result<std::string> {
    return std::string(*static_cast<const bool*>(v) ? "true" : "false");
  };
  o.display = [](const void* v) {
    return std::string(*static_cast<const bool*>(v) ? "true" : "false");
  };
  o.to_json = [](const void* v, bool) -> base::Result<JSON> {
    return JSON(*static_cast<const bool*>(v));
  };
  o.from_json = [](const JSON& j, void* v) -> base::Status {
    if (!j.is_boolean()) return JSONTypeError(j, "bool");
    *static_cast<bool*>(v) = j.get<bool>();
    return {};
  };
  return o;
}

// Integers of every width: JSON numbers that fit the type.
template <typename V>
TypeOps IntegerOps() {
  TypeOps o{};
  // The kind follows signedness alone, so every signed width shares kInt and every unsigned width
  // shares kUint. kind_name and type_name carry the width.
  o.kind = std::is_signed_v<V> ? ValueKind::kInt : ValueKind::kUint;
  o.kind_name = IntKindName<V>();
  o.type_name = IntKindName<V>();
  o.is_empty = [](const void* v) { return *static_cast<const V*>(v) == 0; };
  o.to_text = [](const void* v) -> base::Result<std::string> {
    return std::to_string(*static_cast<const V*>(v));
  };
  o.display = [](const void* v) { return std::to_string(*static_cast<const V*>(v)); };
  o.to_json = [](const void* v, bool) -> base::Result<JSON> {
    return JSON(*static_cast<const V*>(v));
  };
  // Non-negative JSON integers arrive as unsigned and are checked against V's max: 300 into
  // uint8_t fails because max is 255. Negative ones need i >= min, so -1 into unsigned fails
  // because min is 0. The max test compares as uint64_t because uint64_t's max cast to int64_t
  // would be -1. JSON numbers with a fraction match neither branch and get the type error.
  o.from_json = [](const JSON& j, void* v) -> base::Status {
    if (j.is_number_unsigned()) {
      auto u = j.get<uint64_t>();
      if (u <= static_cast<uint64_t>(std::numeric_limits<V>::max())) {
        *static_cast<V*>(v) = static_cast<V>(u);
        return {};
      }
    } else if (j.is_number_integer()) {
      auto i = j.get<int64_t>();
      if (i >= static_cast<int64_t>(std::numeric_limits<V>::min()) &&
          (i < 0 ||
           static_cast<uint64_t>(i) <= static_cast<uint64_t>(std::numeric_limits<V>::max()))) {
        *static_cast<V*>(v) = static_cast<V>(i);
        return {};
      }
    }
    return JSONTypeError(j, IntKindName<V>());
  };
  return o;
}

// float and double; a float goes out in its own shortest form.
template <typename V>
TypeOps FloatOps() {
  TypeOps o{};
  // is32 tells float from double by size. Because it is constexpr, the capture-less lambdas below
  // can read it.
  constexpr bool is32 = sizeof(V) == 4;
  o.kind = ValueKind::kFloat;
  o.kind_name = is32 ? "float32" : "float64";
  o.type_name = o.kind_name;
  // Both 0.0 and -0.0 compare equal to 0, so either counts as empty.
  o.is_empty = [](const void* v) { return *static_cast<const V*>(v) == 0; };
  o.to_text = [](const void* v) { return FloatText(*static_cast<const V*>(v), is32); };
  o.display = [](const void* v) { return DisplayFloat(*static_cast<const V*>(v), is32); };
  // Widening the float to double directly would keep its binary value. Going through
  // DisplayFloat's text and strtod instead stores the double nearest that shortest text.
  o.to_json = [](const void* v, bool) -> base::Result<JSON> {
    // A float32 goes out in its own shortest form (0.1, not 0.10000000149011612).
    return JSON(std::strtod(DisplayFloat(*static_cast<const V*>(v), is32).c_str(), nullptr));
  };
  o.from_json = [](const JSON& j, void* v) -> base::Status {
    // Any JSON number, integral or fractional, is accepted and converted by get<V>.
    if (!j.is_number()) return JSONTypeError(j, is32 ? "float32" : "float64");
    *static_cast<V*>(v) = j.get<V>();
    return {};
  };
  return o;
}

// SDKTime and SDKDate: the wire's time or date text; JSON null is the zero value, and so, for a
// date, is the text "null".
template <typename V>
TypeOps TimeOrDateOps() {
  // Time and date share one builder. is_date picks the kind, the names and the extra rule that the
  // string "null" counts as the zero value.
  constexpr bool is_date = std::is_same_v<V, SDKDate>;
  TypeOps o{};
  o.kind = is_date ? ValueKind::kDate : ValueKind::kTime;
  o.kind_name = is_date ? "date" : "time";
  o.type_name = is_date ? "SDKDate" : "SDKTime";
  // A time or date is never reported empty, not even at its zero value.
  o.is_empty = [](const void*) { return false; };
  o.to_text = [](const void* v) -> base::Result<std::string> {
    return static_cast<const V*>(v)->Format();
  };
  o.display = [](const void* v) { return static_cast<const V*>(v)->String(); };
  o.to_json = [](const void* v, bool) -> base::Result<JSON> {
    return JSON(static_cast<const V*>(v)->Format());
  };
  o.from_json = [](const JSON& j, void* v) -> base::Status {
    // JSON null gives V() for both types. The string "null" gives V() only for a date; for a time
    // it goes on to Parse like any other text.
    if (j.is_null() || (is_date && j.is_string() && j.get<std::string>() == "null")) {
      *static_cast<V*>(v) = V();
      return {};
    }
    if (!j.is_string()) return JSONTypeError(j, is_date ? "SDKDate" : "SDKTime");
    auto parsed = V::Parse(j.get<std::string>());
    // A parse failure returns Parse's own error rather than JSONTypeError, and the field is left
    // unchanged.
    if (!parsed.ok()) return parsed.error();
    *static_cast<V*>(v) = *parsed;
    return {};
  };
  return o;
}

// A binary stream (std::shared_ptr<Body>): never part of a JSON document.
template <typename V>
TypeOps BinaryOps() {
  // to_text, size and at are never set here, so they stay as TypeOps{} left them. to_json always
  // fails with kInvalidArgument, and from_json always reports a type error, so a stream never goes
  // through JSON.
  TypeOps o{};
  o.kind = ValueKind::kBinary;
  o.kind_name = "stream";
  o.type_name = "stream";
  // Only a null pointer is empty; a non-null stream counts as present whatever it holds.
  o.is_empty = [](const void* v) { return *static_cast<const V*>(v) == nullptr; };
  o.display = [](const void* v) {
    return std::string(*static_cast<const V*>(v) == nullptr ? "<nil>" : "<stream>");
  };
  o.to_json = [](const void*, bool) -> base::Result<JSON> {
    return base::Error("a stream cannot be written as JSON", base::ErrorKind::kInvalidArgument);
  };
  o.from_json = [](const JSON& j, void*) -> base::Status { return JSONTypeError(j, "stream"); };
  return o;
}

// std::vector<E>: a JSON array of E.
template <typename V>
TypeOps ListOps() {
  // elem points at the element's table so that code walking the list through size and at can
  // handle each element. at indexes with operator[] and does no bounds check, so i must be below
  // size().
  TypeOps o{};
  using E = typename IsVector<V>::Elem;
  o.kind = ValueKind::kList;
  o.kind_name = "list";
  o.type_name = "list";
  // Keeping the address is valid because OpsOf returns a function-local static that lives for the
  // rest of the program.
  o.elem = &OpsOf<E>();
  o.is_empty = [](const void* v) { return static_cast<const V*>(v)->empty(); };
  o.size = [](const void* v) { return static_cast<const V*>(v)->size(); };
  o.at = [](const void* v, size_t i) -> const void* { return &(*static_cast<const V*>(v))[i]; };
  o.display = [](const void* v) {
    std::string out = "[";
    for (const auto& e : *static_cast<const V*>(v)) {
      // out holds only "[" before the first element, so size() > 1 means a separator is due. For
      // example, {1, 2} displays as "[1 2]".
      if (out.size() > 1) out += " ";
      out += OpsOf<E>().display(&e);
    }
    return out + "]";
  };
  // The first element whose to_json fails ends the whole list with that element's error. prune is
  // passed down unchanged to every element.
  o.to_json = [](const void* v, bool prune) -> base::Result<JSON> {
    auto arr = JSON::array();
    for (const auto& e : *static_cast<const V*>(v)) {
      auto j = OpsOf<E>().to_json(&e, prune);
      if (!j.ok()) return j.error();
      arr.push_back(std::move(j).value());
    }
    return arr;
  };
  o.from_json = [](const JSON& j, void* v) -> base::Status {
    auto& out = *static_cast<V*>(v);
    // The target is cleared before anything else, so JSON null yields an empty list. A failing
    // element leaves only the elements decoded before it.
    out.clear();
    if (j.is_null()) return {};
    if (!j.is_array()) return JSONTypeError(j, "list");
    for (const auto& item : j) {
      // Each element starts value-initialized, for example 0 for integers or empty for strings,
      // before its own from_json fills it.
      E e{};
      auto st = OpsOf<E>().from_json(item, &e);
      if (!st.ok()) return st;
      out.push_back(std::move(e));
    }
    return {};
  };
  return o;
}

// std::map<std::string, E>: a JSON object of E.
template <typename V>
TypeOps TextMapOps() {
  TypeOps o{};
  using E = typename IsTextMap<V>::Elem;
  o.kind = ValueKind::kMap;
  o.kind_name = "map";
  o.type_name = "map";
  o.elem = &OpsOf<E>();
  o.is_empty = [](const void* v) { return static_cast<const V*>(v)->empty(); };
  o.size = [](const void* v) { return static_cast<const V*>(v)->size(); };
  // Only maps from string to string get text_map and set_text_map. The first exposes the map
  // itself; the second replaces it by swapping in the by-value argument. For any other element
  // type both stay as TypeOps{} left them.
  if constexpr (std::is_same_v<E, std::string>) {
    o.text_map = [](const void* v) { return static_cast<const V*>(v); };
    o.set_text_map = [](void* v, std::map<std::string, std::string> m) {
      static_cast<V*>(v)->swap(m);
    };
  }
  // Entries come out in std::map key order with a space between them, so {"b":1,"a":2} displays as
  // "map[a:1 b:2]".
  o.display = [](const void* v) {
    std::string out = "map[";
    bool first = true;
    for (const auto& [k, e] : *static_cast<const V*>(v)) {
      if (!first) out += " ";
      first = false;
      out += k + ":" + OpsOf<E>().display(&e);
    }
    return out + "]";
  };
  // As with lists, the first value that fails to convert ends the map with its error, and prune
  // reaches every value.
  o.to_json = [](const void* v, bool prune) -> base::Result<JSON> {
    auto obj = JSON::object();
    for (const auto& [k, e] : *static_cast<const V*>(v)) {
      auto j = OpsOf<E>().to_json(&e, prune);
      if (!j.ok()) return j.error();
      obj[k] = std::move(j).value();
    }
    return obj;
  };
  o.from_json = [](const JSON& j, void* v) -> base::Status {
    auto& out = *static_cast<V*>(v);
    // Clearing comes first, so JSON null yields an empty map. A failing value keeps the entries
    // decoded before it, and any JSON type other than an object is an error.
    out.clear();
    if (j.is_null()) return {};
    if (!j.is_object()) return JSONTypeError(j, "map");
    for (const auto& [k, item] : j.items()) {
      E e{};
      auto st = OpsOf<E>().from_json(item, &e);
      if (!st.ok()) return st;
      out.emplace(k, std::move(e));
    }
    return {};
  };
  return o;
}

// A tagged record: the generic record code through its descriptor.
template <typename V>
TypeOps RecordOps() {
  // Every entry goes through V::Descriptor(), so the generic record code does the work, and record
  // exposes that descriptor. A nested record is never reported empty.
  TypeOps o{};
  o.kind = ValueKind::kRecord;
  o.kind_name = "record";
  o.type_name = "record";
  o.record = []() -> const RecordInfo* { return &V::Descriptor(); };
  o.is_empty = [](const void*) { return false; };
  o.display = [](const void* v) { return DisplayRecord(V::Descriptor(), v); };
  o.to_json = [](const void* v, bool prune) { return RecordToJSON(V::Descriptor(), v, prune); };
  o.from_json = [](const JSON& j, void* v) { return RecordFromJSON(V::Descriptor(), j, v); };
  // validate_enum is set only when V has a const ValidateEnumValue whose result converts to
  // base::Status; otherwise it stays as TypeOps{} left it.
  if constexpr (requires(const V& r) {
                  { r.ValidateEnumValue() } -> std::convertible_to<base::Status>;
                }) {
    o.validate_enum = [](const void* v) -> base::Status {
      return static_cast<const V*>(v)->ValidateEnumValue();
    };
  }
  return o;
}

// The table of one type: the first of the kinds above that the type is.
template <typename V>
TypeOps MakeOps() {
  // The order matters. std::is_integral_v is also true for bool, so testing bool first gives it
  // BoolOps instead of IntegerOps. Character types still fall to IntegerOps. Any type matching no
  // branch stops compilation at the dependent static_assert.
  if constexpr (std::is_same_v<V, std::string>)
    return StringOps<V>();
  else if constexpr (requires { typename V::IsTextEnum; })
    return TextEnumOps<V>();
  else if constexpr (std::is_same_v<V, bool>)
    return BoolOps<V>();
  else if constexpr (std::is_integral_v<V>)
    return IntegerOps<V>();
  else if constexpr (std::is_floating_point_v<V>)
    return FloatOps<V>();
  else if constexpr (std::is_same_v<V, SDKTime> || std::is_same_v<V, SDKDate>)
    return TimeOrDateOps<V>();
  else if constexpr (std::is_same_v<V, std::shared_ptr<Body>>)
    return BinaryOps<V>();
  else if constexpr (IsVector<V>::value)
    return ListOps<V>();
  else if constexpr (IsTextMap<V>::value)
    return TextMapOps<V>();
  else if constexpr (TaggedRecord<V>)
    return RecordOps<V>();
  else
    static_assert(sizeof(V) == 0, "unsupported value type in a tagged record");
}

}  // namespace internal

// Each V gets exactly one table. It is built on the first call, once even with concurrent callers
// as the language guarantees for function-local statics, and kept for the program's life, so elem
// pointers and references to it stay valid.
template <typename V>
const TypeOps& OpsOf() {
  static const TypeOps ops = internal::MakeOps<V>();
  return ops;
}

}  // namespace zorvex::sdk
