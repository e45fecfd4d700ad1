// Tagged records: plain structs whose fields carry small `key:"value"` tags saying where each
// field travels (path, query, header, body; or, in responses, where it comes from). Every record
// type declares one static descriptor, the ordered list of its fields, and one generic
// marshaller, decoder, JSON codec and text renderer serve all of them:
//
//   struct Repo {
//     std::optional<std::string> Id;
//     static const sdk::RecordDescriptor<Repo>& Descriptor() {
//       static const sdk::RecordDescriptor<Repo> d("Repo", {
//           sdk::Field("Id", &Repo::Id, R"(mandatory:"false" json:"id")"),
//       });
//       return d;
//     }
//   };
//
// A field of type std::optional<X> is nullable (unset means absent); a std::shared_ptr<Body>
// field holds a binary stream and is nullable too. An empty list or map counts as unset where a
// JSON body leaves out unset members.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/result.h"
#include "base/strings.h"
#include "sdk/core/http.h"
#include "sdk/core/sdktime.h"

namespace zorvex::sdk {

class RecordInfo;

// JSON trees keep members in insertion order, so that records serialise in field order; request
// bodies are built with their keys in ascending order.
using JSON = nlohmann::ordered_json;

// Compact JSON text. Text members carry outside input (error texts, release files, documents
// read from the network): a byte sequence that is not UTF-8 is written as U+FFFD instead of
// failing the whole request.
template <typename J>
std::string DumpJSON(const J& j) {
  return j.dump(-1, ' ', false, J::error_handler_t::replace);
}

enum class ValueKind {
  kString,
  kBool,
  kInt,
  kUint,
  kFloat,
  kTime,
  kDate,
  kList,
  kMap,
  kRecord,
  kBinary
};

// What the generic code may do with a value of one C++ type. One static table per type.
struct TypeOps {
  ValueKind kind;
  std::string_view kind_name;     // the kind in messages: "string", "int64", "record", "list"...
  std::string_view type_name;     // the type in messages
  const TypeOps* elem = nullptr;  // list element or map value
  const RecordInfo* (*record)() = nullptr;    // records
  bool (*is_empty)(const void* v) = nullptr;  // false, 0, "", empty list or map
  // Text of a scalar in a path, query or header.
  base::Result<std::string> (*to_text)(const void* v) = nullptr;
  // Default textual form (%v), with nested records shown as PointerString does.
  std::string (*display)(const void* v) = nullptr;
  // `prune` leaves unset optional members out of records (the form of request bodies).
  base::Result<JSON> (*to_json)(const void* v, bool prune) = nullptr;
  base::Status (*from_json)(const JSON& j, void* v) = nullptr;
  size_t (*size)(const void* v) = nullptr;               // lists and maps
  const void* (*at)(const void* v, size_t i) = nullptr;  // lists
  const std::map<std::string, std::string>* (*text_map)(const void* v) = nullptr;
  void (*set_text_map)(void* v, std::map<std::string, std::string> m) = nullptr;
  // A record's own ValidateEnumValue(), when it has one.
  base::Status (*validate_enum)(const void* v) = nullptr;
};

template <typename V>
const TypeOps& OpsOf();

// Parsed `key:"value"` pairs of a field tag.
class TagSet {
 public:
  explicit TagSet(std::string_view text);
  // The value of `key`; nullopt when the tag has no such key (an empty value is present).
  std::optional<std::string_view> Lookup(std::string_view key) const;
  // The value of `key`, empty when absent.
  std::string_view Get(std::string_view key) const { return Lookup(key).value_or(""); }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
  std::vector<std::pair<std::string, std::string>> pairs_;
};

namespace internal {

class Accessor {
 public:
  virtual ~Accessor() = default;
  virtual bool IsNull(const void* rec) const = 0;
  // The value, or null when unset.
  virtual const void* Get(const void* rec) const = 0;
  // The value, created when unset.
  virtual void* Emplace(void* rec) const = 0;
  virtual void Reset(void* rec) const = 0;
};

template <typename T, typename V>
class MemberAccessor final : public Accessor {
 public:
  explicit MemberAccessor(V T::*m) : m_(m) {}
  bool IsNull(const void* rec) const override { return false; }
  const void* Get(const void* rec) const override { return &(static_cast<const T*>(rec)->*m_); }
  void* Emplace(void* rec) const override { return &(static_cast<T*>(rec)->*m_); }
  void Reset(void* rec) const override { static_cast<T*>(rec)->*m_ = V(); }

 private:
  V T::*m_;
};

template <typename T, typename X>
class OptionalAccessor final : public Accessor {
 public:
  explicit OptionalAccessor(std::optional<X> T::*m) : m_(m) {}
  bool IsNull(const void* rec) const override {
    return !(static_cast<const T*>(rec)->*m_).has_value();
  }
  const void* Get(const void* rec) const override {
    const auto& o = static_cast<const T*>(rec)->*m_;
    return o.has_value() ? &*o : nullptr;
  }
  void* Emplace(void* rec) const override {
    auto& o = static_cast<T*>(rec)->*m_;
    if (!o.has_value()) o.emplace();
    return &*o;
  }
  void Reset(void* rec) const override { (static_cast<T*>(rec)->*m_).reset(); }

 private:
  std::optional<X> T::*m_;
};

// A binary stream field: the field itself is the value; a null pointer is unset.
template <typename T>
class StreamAccessor final : public Accessor {
 public:
  explicit StreamAccessor(std::shared_ptr<Body> T::*m) : m_(m) {}
  bool IsNull(const void* rec) const override {
    return (static_cast<const T*>(rec)->*m_) == nullptr;
  }
  const void* Get(const void* rec) const override {
    return IsNull(rec) ? nullptr : &(static_cast<const T*>(rec)->*m_);
  }
  void* Emplace(void* rec) const override { return &(static_cast<T*>(rec)->*m_); }
  void Reset(void* rec) const override { (static_cast<T*>(rec)->*m_).reset(); }

 private:
  std::shared_ptr<Body> T::*m_;
};

template <typename V>
struct IsOptional : std::false_type {};
template <typename X>
struct IsOptional<std::optional<X>> : std::true_type {
  using Inner = X;
};

}  // namespace internal

// One field of a record: name, tag, value kind, nullability and access to the value.
class FieldDesc {
 public:
  FieldDesc(std::string_view name, std::string_view tag, const TypeOps& ops, bool nullable,
            bool embedded, std::shared_ptr<const internal::Accessor> access)
      : name_(name),
        tag_(tag),
        ops_(&ops),
        nullable_(nullable),
        embedded_(embedded),
        access_(std::move(access)) {}

  const std::string& name() const { return name_; }
  const TagSet& tag() const { return tag_; }
  const TypeOps& ops() const { return *ops_; }
  ValueKind kind() const { return ops_->kind; }
  bool nullable() const { return nullable_; }
  // A record placed in another without a field name of its own.
  bool embedded() const { return embedded_; }

  bool IsNull(const void* rec) const { return access_->IsNull(rec); }
  const void* Get(const void* rec) const { return access_->Get(rec); }
  void* Emplace(void* rec) const { return access_->Emplace(rec); }
  void Reset(void* rec) const { access_->Reset(rec); }

 private:
  std::string name_;
  TagSet tag_;
  const TypeOps* ops_;
  bool nullable_;
  bool embedded_;
  std::shared_ptr<const internal::Accessor> access_;
};

class RecordInfo {
 public:
  RecordInfo(std::string_view type_name, std::vector<FieldDesc> fields)
      : type_name_(type_name), fields_(std::move(fields)) {}
  virtual ~RecordInfo() = default;
  const std::string& type_name() const { return type_name_; }
  const std::vector<FieldDesc>& fields() const { return fields_; }

 private:
  std::string type_name_;
  std::vector<FieldDesc> fields_;
};

// The descriptor of record type T.
template <typename T>
class RecordDescriptor final : public RecordInfo {
 public:
  RecordDescriptor(std::string_view type_name, std::vector<FieldDesc> fields)
      : RecordInfo(type_name, std::move(fields)) {}
};

template <typename T>
concept TaggedRecord = requires {
  { T::Descriptor() } -> std::convertible_to<const RecordInfo&>;
};

template <typename T, typename V>
FieldDesc MakeField(std::string_view name, V T::*member, std::string_view tag, bool embedded) {
  if constexpr (internal::IsOptional<V>::value) {
    using X = typename internal::IsOptional<V>::Inner;
    return FieldDesc(name, tag, OpsOf<X>(), true, embedded,
                     std::make_shared<internal::OptionalAccessor<T, X>>(member));
  } else if constexpr (std::is_same_v<V, std::shared_ptr<Body>>) {
    return FieldDesc(name, tag, OpsOf<V>(), true, embedded,
                     std::make_shared<internal::StreamAccessor<T>>(member));
  } else {
    return FieldDesc(name, tag, OpsOf<V>(), false, embedded,
                     std::make_shared<internal::MemberAccessor<T, V>>(member));
  }
}

// A named field: Field("InstanceId", &Req::InstanceId, R"(contributesTo:"path"
// name:"instanceId")").
template <typename T, typename V>
FieldDesc Field(std::string_view name, V T::*member, std::string_view tag = {}) {
  return MakeField(name, member, tag, false);
}

// An embedded record: its fields join the enclosing JSON object when it has no json tag.
template <typename T, typename V>
FieldDesc Embedded(std::string_view name, V T::*member, std::string_view tag = {}) {
  return MakeField(name, member, tag, true);
}

// Service enumerations: a text value with the table of the values the service defines.
template <typename Derived, const auto& kValues>
class TextEnum {
 public:
  using IsTextEnum = void;
  TextEnum() = default;
  TextEnum(std::string v) : value_(std::move(v)) {}  // NOLINT(google-explicit-constructor)
  TextEnum(const char* v) : value_(v) {}             // NOLINT(google-explicit-constructor)

  const std::string& value() const { return value_; }
  std::string String() const { return value_; }
  bool empty() const { return value_.empty(); }
  bool operator==(const TextEnum& o) const = default;

  static std::vector<Derived> Values() {
    std::vector<Derived> out;
    for (std::string_view v : kValues) out.push_back(Derived(std::string(v)));
    return out;
  }
  static std::vector<std::string> StringValues() {
    return std::vector<std::string>(std::begin(kValues), std::end(kValues));
  }
  // Exact look-up in the table of values.
  static std::optional<Derived> Mapping(std::string_view text) {
    for (std::string_view v : kValues) {
      if (v == text) return Derived(std::string(v));
    }
    return std::nullopt;
  }
  // Look-up regardless of case.
  static std::optional<Derived> MappingLowerCase(std::string_view text) {
    for (std::string_view v : kValues) {
      if (base::EqualFold(v, text)) return Derived(std::string(v));
    }
    return std::nullopt;
  }

 private:
  std::string value_;
};

inline constexpr std::array<std::string_view, 0> kNoEnumValues{};

// A value handed to the generic marshaller or decoder, reached through any references.
struct RecordRef {
  enum class State { kValue, kNullReference, kNil };
  State state = State::kNil;
  void* ptr = nullptr;
  const TypeOps* ops = nullptr;
};

template <typename T>
RecordRef RefTo(const T& v) {
  using D = std::decay_t<T>;
  if constexpr (std::is_same_v<D, std::nullptr_t> || std::is_same_v<D, std::nullopt_t>) {
    return {};
  } else if constexpr (std::is_pointer_v<D>) {
    if (v == nullptr) return {RecordRef::State::kNullReference};
    return RefTo(*v);
  } else if constexpr (internal::IsOptional<D>::value) {
    if (!v.has_value()) return {RecordRef::State::kNullReference};
    return RefTo(*v);
  } else if constexpr (requires {
                         typename D::element_type;
                         v.get();
                       }) {  // smart pointers
    if (v.get() == nullptr) return {RecordRef::State::kNullReference};
    return RefTo(*v);
  } else {
    return {RecordRef::State::kValue, const_cast<D*>(&v), &OpsOf<D>()};
  }
}

// Boolean tag texts: "1", "t", "T", "TRUE", "true", "True" and their false twins.
std::optional<bool> ParseBoolText(std::string_view s);

// "{ Name=value Other=<nil> }": fields in order, values behind references, nested records alike.
std::string PointerString(const RecordInfo& info, const void* rec);

template <typename T>
std::string PointerString(const T& rec) {
  if constexpr (std::is_pointer_v<T>) {
    if (rec == nullptr) return "<nil>";
    return PointerString(*rec);
  } else {
    static_assert(TaggedRecord<T>, "PointerString renders tagged records");
    return PointerString(T::Descriptor(), &rec);
  }
}

// JSON of a record with its `json` keys and omit-if-empty options; unset optional members
// are written as null unless omitted.
template <TaggedRecord T>
base::Result<std::string> ToJSON(const T& rec) {
  auto j = OpsOf<T>().to_json(&rec, false);
  if (!j.ok()) return j.error();
  return DumpJSON(*j);
}

// JSON of a request body: like ToJSON, but unset members tagged mandatory:"false" are left out
// and keys come in ascending order.
template <TaggedRecord T>
base::Result<std::string> ToBodyJSON(const T& rec) {
  auto j = OpsOf<T>().to_json(&rec, true);
  if (!j.ok()) return j.error();
  return DumpJSON(*j);
}

// Fills a record from a JSON text; members absent from the text stay as they are.
base::Status DecodeJSON(std::string_view text, const TypeOps& ops, void* out);

template <TaggedRecord T>
base::Result<T> FromJSON(std::string_view text) {
  T out{};
  auto st = DecodeJSON(text, OpsOf<T>(), &out);
  if (!st.ok()) return st.error();
  return out;
}

namespace internal {

base::Result<JSON> RecordToJSON(const RecordInfo& info, const void* rec, bool prune);
base::Status RecordFromJSON(const RecordInfo& info, const JSON& j, void* rec);
std::string DisplayRecord(const RecordInfo& info, const void* rec);
base::Error JSONTypeError(const JSON& j, std::string_view type_name);
std::string DisplayFloat(double v, bool is32);
base::Result<std::string> FloatText(double v, bool is32);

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

template <typename V>
struct IsVector : std::false_type {};
template <typename E>
struct IsVector<std::vector<E>> : std::true_type {
  using Elem = E;
};
template <typename V>
struct IsTextMap : std::false_type {};
template <typename E>
struct IsTextMap<std::map<std::string, E>> : std::true_type {
  using Elem = E;
};

// std::string: text as it is.
template <typename V>
TypeOps StringOps() {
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
  constexpr bool is32 = sizeof(V) == 4;
  o.kind = ValueKind::kFloat;
  o.kind_name = is32 ? "float32" : "float64";
  o.type_name = o.kind_name;
  o.is_empty = [](const void* v) { return *static_cast<const V*>(v) == 0; };
  o.to_text = [](const void* v) { return FloatText(*static_cast<const V*>(v), is32); };
  o.display = [](const void* v) { return DisplayFloat(*static_cast<const V*>(v), is32); };
  o.to_json = [](const void* v, bool) -> base::Result<JSON> {
    // A float32 goes out in its own shortest form (0.1, not 0.10000000149011612).
    return JSON(std::strtod(DisplayFloat(*static_cast<const V*>(v), is32).c_str(), nullptr));
  };
  o.from_json = [](const JSON& j, void* v) -> base::Status {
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
  constexpr bool is_date = std::is_same_v<V, SDKDate>;
  TypeOps o{};
  o.kind = is_date ? ValueKind::kDate : ValueKind::kTime;
  o.kind_name = is_date ? "date" : "time";
  o.type_name = is_date ? "SDKDate" : "SDKTime";
  o.is_empty = [](const void*) { return false; };
  o.to_text = [](const void* v) -> base::Result<std::string> {
    return static_cast<const V*>(v)->Format();
  };
  o.display = [](const void* v) { return static_cast<const V*>(v)->String(); };
  o.to_json = [](const void* v, bool) -> base::Result<JSON> {
    return JSON(static_cast<const V*>(v)->Format());
  };
  o.from_json = [](const JSON& j, void* v) -> base::Status {
    if (j.is_null() || (is_date && j.is_string() && j.get<std::string>() == "null")) {
      *static_cast<V*>(v) = V();
      return {};
    }
    if (!j.is_string()) return JSONTypeError(j, is_date ? "SDKDate" : "SDKTime");
    auto parsed = V::Parse(j.get<std::string>());
    if (!parsed.ok()) return parsed.error();
    *static_cast<V*>(v) = *parsed;
    return {};
  };
  return o;
}

// A binary stream (std::shared_ptr<Body>): never part of a JSON document.
template <typename V>
TypeOps BinaryOps() {
  TypeOps o{};
  o.kind = ValueKind::kBinary;
  o.kind_name = "stream";
  o.type_name = "stream";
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
  TypeOps o{};
  using E = typename IsVector<V>::Elem;
  o.kind = ValueKind::kList;
  o.kind_name = "list";
  o.type_name = "list";
  o.elem = &OpsOf<E>();
  o.is_empty = [](const void* v) { return static_cast<const V*>(v)->empty(); };
  o.size = [](const void* v) { return static_cast<const V*>(v)->size(); };
  o.at = [](const void* v, size_t i) -> const void* { return &(*static_cast<const V*>(v))[i]; };
  o.display = [](const void* v) {
    std::string out = "[";
    for (const auto& e : *static_cast<const V*>(v)) {
      if (out.size() > 1) out += " ";
      out += OpsOf<E>().display(&e);
    }
    return out + "]";
  };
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
    out.clear();
    if (j.is_null()) return {};
    if (!j.is_array()) return JSONTypeError(j, "list");
    for (const auto& item : j) {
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
  if constexpr (std::is_same_v<E, std::string>) {
    o.text_map = [](const void* v) { return static_cast<const V*>(v); };
    o.set_text_map = [](void* v, std::map<std::string, std::string> m) {
      static_cast<V*>(v)->swap(m);
    };
  }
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
  TypeOps o{};
  o.kind = ValueKind::kRecord;
  o.kind_name = "record";
  o.type_name = "record";
  o.record = []() -> const RecordInfo* { return &V::Descriptor(); };
  o.is_empty = [](const void*) { return false; };
  o.display = [](const void* v) { return DisplayRecord(V::Descriptor(), v); };
  o.to_json = [](const void* v, bool prune) { return RecordToJSON(V::Descriptor(), v, prune); };
  o.from_json = [](const JSON& j, void* v) { return RecordFromJSON(V::Descriptor(), j, v); };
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

template <typename V>
const TypeOps& OpsOf() {
  static const TypeOps ops = internal::MakeOps<V>();
  return ops;
}

}  // namespace zorvex::sdk
