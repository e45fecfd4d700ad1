/*
 * Implements the generic side of tagged records: parsing field tags, rendering records as text,
 * and converting records to and from JSON trees. A TagSet is parsed once per field, and KeyOf
 * reads its json entry. RecordToJSON and RecordFromJSON walk a descriptor's fields in order and
 * hand each value to its type's TypeOps table, which leads back here for nested records. The prune
 * flag of RecordToJSON gives the request-body form: tags are checked, unset mandatory:"false"
 * members are dropped and keys are sorted.
 */
#include "sdk/records/record.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include "base/json.h"
#include "sdk/core/log.h"

namespace zorvex::sdk {

TagSet::TagSet(std::string_view text) : text_(text) {
  // key:"value" pairs separated by blanks, values in double quotes with backslash escapes: the
  // tag texts of the service records are written in this form.
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && text[i] == ' ') i++;
    size_t start = i;
    while (i < text.size() && text[i] > ' ' && text[i] != ':' && text[i] != '"') i++;
    // Parsing stops at the first malformed pair and keeps the pairs before it: `json:"id" bad`
    // yields only json → id.
    if (i == start || i + 1 >= text.size() || text[i] != ':' || text[i + 1] != '"') break;
    std::string key(text.substr(start, i - start));
    i += 2;
    std::string value;
    bool closed = false;
    while (i < text.size()) {
      char c = text[i++];
      if (c == '"') {
        closed = true;
        break;
      }
      // A backslash takes the next character literally. A backslash at the very end is kept as
      // itself, and the value then ends unclosed.
      if (c == '\\' && i < text.size()) c = text[i++];
      value.push_back(c);
    }
    // An unterminated value drops its pair and ends parsing.
    if (!closed) break;
    pairs_.emplace_back(std::move(key), std::move(value));
  }
}

std::optional<std::string_view> TagSet::Lookup(std::string_view key) const {
  for (const auto& [k, v] : pairs_) {
    // When a key appears more than once, the first pair wins.
    if (k == key) return std::string_view(v);
  }
  return std::nullopt;
}

std::optional<bool> ParseBoolText(std::string_view s) {
  // Matching is exact and case-sensitive, so "yes" or "TrUe" give nullopt.
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    return false;
  }
  return std::nullopt;
}

std::string PointerString(const RecordInfo& info, const void* rec) {
  return internal::DisplayRecord(info, rec);
}

base::Status DecodeJSON(std::string_view text, const TypeOps& ops, void* out) {
  // A parse error returns before decoding, leaving `out` untouched.
  base::Result<JSON> j = base::ParseJSON<JSON>(text, base::kDocumentLimits);
  if (!j.ok()) return j.error();
  return ops.from_json(*j, out);
}

namespace internal {
namespace {

struct JSONKey {
  bool skip = false;    // json:"-"
  bool tagged = false;  // has a json tag
  std::string key;      // empty when the tag names none
  bool omit_empty = false;
};

JSONKey KeyOf(const FieldDesc& f) {
  JSONKey k;
  auto tag = f.tag().Lookup("json");
  // With no json tag, the key stays empty and callers fall back to the field name.
  if (!tag) return k;
  k.tagged = true;
  if (*tag == "-") {
    k.skip = true;
    return k;
  }
  auto parts = base::Split(*tag, ",");
  // `json:"id,omitempty"` gives key "id" with omit_empty set. Options other than omitempty are
  // ignored.
  k.key = parts[0];
  for (size_t i = 1; i < parts.size(); i++) {
    if (parts[i] == "omitempty") k.omit_empty = true;
  }
  return k;
}

// Whether an unset value leaves its key out of a request body: null references, and lists and
// maps with nothing in them.
bool IsUnset(const FieldDesc& f, const void* rec) {
  if (f.IsNull(rec)) return true;
  if (f.kind() == ValueKind::kList || f.kind() == ValueKind::kMap) {
    return f.ops().is_empty(f.Get(rec));
  }
  return false;
}

std::string JSONKindName(const JSON& j) {
  if (j.is_string()) return "string";
  if (j.is_number()) return "number";
  if (j.is_boolean()) return "bool";
  if (j.is_array()) return "array";
  if (j.is_object()) return "object";
  return "null";
}

const JSON* FindKey(const JSON& obj, const std::string& key) {
  auto it = obj.find(key);
  // An exact key match is tried before the case-insensitive scan.
  if (it != obj.end()) return &*it;
  // Keys match regardless of case when there is no exact match, as JSON decoders of this kind do.
  for (auto i = obj.begin(); i != obj.end(); ++i) {
    if (base::EqualFold(i.key(), key)) return &*i;
  }
  return nullptr;
}

std::string ShortestFloat(double v, bool is32) {
  if (!is32) return base::FormatFloat(v, 'g', -1);
  char buf[64];
  // to_chars on a float with no precision writes the fewest digits that round-trip the float, e.g.
  // 0.1f gives "1e-01".
  auto r =
      std::to_chars(buf, buf + sizeof buf, static_cast<float>(v), std::chars_format::scientific);
  return std::string(buf, r.ptr);
}

}  // namespace

base::Error JSONTypeError(const JSON& j, std::string_view type_name) {
  return base::Error(
      "cannot decode a JSON " + JSONKindName(j) + " into a value of type " + std::string(type_name),
      base::ErrorKind::kDecode);
}

std::string DisplayFloat(double v, bool is32) {
  if (!is32 || std::isnan(v) || std::isinf(v)) return base::FormatFloat(v, 'g', -1);
  // The float32's own shortest digits (not those of the double it widens to), as %v shows it.
  return base::FormatFloat(std::strtod(ShortestFloat(v, true).c_str(), nullptr), 'g', -1);
}

base::Result<std::string> FloatText(double v, bool is32) {
  if (!is32 || std::isnan(v) || std::isinf(v)) return base::FormatFloat(v, 'f', -1);
  // Same digits as DisplayFloat, but in fixed notation for path, query and header text.
  return base::FormatFloat(std::strtod(ShortestFloat(v, true).c_str(), nullptr), 'f', -1);
}

std::string DisplayRecord(const RecordInfo& info, const void* rec) {
  std::string out = "{";
  for (const auto& f : info.fields()) {
    out += " " + f.name() + "=";
    // Unset fields print <nil>; the others use their type's display, which renders nested records
    // through this function.
    if (f.IsNull(rec)) {
      out += "<nil>";
    } else {
      out += f.ops().display(f.Get(rec));
    }
  }
  return out + " }";
}

base::Result<JSON> RecordToJSON(const RecordInfo& info, const void* rec, bool prune) {
  std::vector<std::pair<std::string, JSON>> members;
  for (const auto& f : info.fields()) {
    JSONKey k = KeyOf(f);
    if (k.skip) continue;
    if (!k.tagged && f.embedded() && f.kind() == ValueKind::kRecord) {
      // An embedded record without a key of its own lends its members to this object.
      if (f.IsNull(rec)) continue;
      auto sub = f.ops().to_json(f.Get(rec), prune);
      if (!sub.ok()) return sub.error();
      for (auto it = sub->begin(); it != sub->end(); ++it) members.emplace_back(it.key(), *it);
      continue;
    }
    std::optional<bool> mandatory;
    // Tags are only checked in prune mode; an empty key or a non-boolean mandatory value fails the
    // whole record.
    if (prune && k.tagged) {
      if (k.key.empty()) return base::Errorf("json tag is not valid for field %s", f.name());
      if (auto m = f.tag().Lookup("mandatory")) {
        mandatory = ParseBoolText(*m);
        if (!mandatory) return base::Errorf("mandatory tag is not valid for field %s", f.name());
      }
    }
    std::string key = k.key.empty() ? f.name() : k.key;
    JSON value;  // null
    if (!f.IsNull(rec)) {
      const void* p = f.Get(rec);
      // omitempty drops zero values only for non-nullable fields; a set optional holding 0 or ""
      // is still written.
      if (k.omit_empty && !f.nullable() && f.ops().is_empty(p)) {
        if (prune && k.tagged) Debugf("Field %s is not present in json, omitting", f.name());
        continue;
      }
      auto j = f.ops().to_json(p, prune);
      if (!j.ok()) {
        if (!prune) return j.error();
        return base::Errorf("can not omit nil fields for field: %s, due to: %s", f.name(),
                            j.error().message());
      }
      value = std::move(j).value();
    } else if (k.omit_empty) {
      if (prune && k.tagged) Debugf("Field %s is not present in json, omitting", f.name());
      continue;
    }
    // In prune mode, mandatory:"false" drops unset nullable fields and empty lists or maps, even
    // without omitempty.
    if (mandatory.has_value() && !*mandatory) {
      Debugf("Adjusting tag: mandatory is false and json tag is valid on field: %s", f.name());
      bool can_be_null =
          f.nullable() || f.kind() == ValueKind::kList || f.kind() == ValueKind::kMap;
      if (!can_be_null) {
        Debugf(
            "WARNING json field is tagged with mandatory flags, but the type can not be nil, "
            "field name: %s",
            f.name());
      } else if (IsUnset(f, rec)) {
        continue;
      }
    }
    members.emplace_back(std::move(key), std::move(value));
  }
  if (prune) {
    // Request bodies carry their keys in ascending order.
    std::stable_sort(members.begin(), members.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
  }
  JSON obj = JSON::object();
  // Assigning a repeated key overwrites the earlier value, so the last member with that key wins.
  for (auto& [key, value] : members) obj[key] = std::move(value);
  return obj;
}

base::Status RecordFromJSON(const RecordInfo& info, const JSON& j, void* rec) {
  // JSON null leaves the record unchanged.
  if (j.is_null()) return {};
  if (!j.is_object()) return JSONTypeError(j, info.type_name());
  for (const auto& f : info.fields()) {
    JSONKey k = KeyOf(f);
    if (k.skip) continue;
    if (!k.tagged && f.embedded() && f.kind() == ValueKind::kRecord) {
      // An untagged embedded record decodes from this same object; Emplace creates it even when
      // none of its keys are present.
      auto st = f.ops().from_json(j, f.Emplace(rec));
      if (!st.ok()) return st;
      continue;
    }
    const JSON* v = FindKey(j, k.key.empty() ? f.name() : k.key);
    // A missing key leaves the field as it was.
    if (v == nullptr) continue;
    if (v->is_null()) {
      // JSON null resets a nullable field and sets a time or date to its zero value; any other
      // field is left unchanged.
      if (f.nullable()) {
        f.Reset(rec);
      } else if (f.kind() == ValueKind::kTime || f.kind() == ValueKind::kDate) {
        auto st = f.ops().from_json(*v, f.Emplace(rec));
        if (!st.ok()) return st;
      }
      continue;
    }
    auto st = f.ops().from_json(*v, f.Emplace(rec));
    if (!st.ok()) {
      // The field's location is appended to the message, e.g. "… (field Repo.Id)".
      return base::Error(
          st.error().message() + " (field " + info.type_name() + "." + f.name() + ")",
          base::ErrorKind::kDecode);
    }
  }
  return {};
}

}  // namespace internal
}  // namespace zorvex::sdk
