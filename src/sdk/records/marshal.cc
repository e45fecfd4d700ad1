/*
 * Turns a request record into an HTTP Request by walking its field descriptors and following each
 * field's tags. MakeDefaultHTTPRequest gives the starting request with a zero Content-Length and
 * baseline headers. MarshalRequest checks the record reference and runs a Marshaller, which sends
 * each field to the path, the query, the headers, a header collection or the body according to its
 * contributesTo tag. Finish then settles the body: it measures a binary body, drops a body whose
 * declared length is zero, and defaults the content type. GenerateRequestID supplies values for
 * request-id headers left unset.
 */
#include "sdk/records/marshal.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <charconv>
#include <cstdio>
#include <vector>

#include "base/format.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "sdk/core/log.h"
#include "sdk/core/version.h"

namespace zorvex::sdk {
namespace {

using QueryValues = std::map<std::string, std::vector<std::string>>;

// Splits on "&"; the key is the text before the first "=" and the value the rest. A part with no
// "=" gets an empty value, so "a=1&a=2&b" gives a → [1, 2] and b → [""]. Pairs whose key or value
// fails to unescape are skipped.
QueryValues ParseQuery(std::string_view raw) {
  QueryValues out;
  for (const auto& part : base::Split(raw, "&")) {
    if (part.empty()) continue;
    size_t eq = part.find('=');
    auto key = Unescape(std::string_view(part).substr(0, eq), true);
    auto value =
        Unescape(eq == std::string::npos ? "" : std::string_view(part).substr(eq + 1), true);
    if (!key.ok() || !value.ok()) continue;
    out[*key].push_back(*value);
  }
  return out;
}

// Keys come out in map order (sorted) and each value is written as its own pair, so {b: [x], a:
// [1, 2]} becomes "a=1&a=2&b=x".
std::string EncodeQuery(const QueryValues& values) {
  std::string out;
  for (const auto& [key, list] : values) {
    for (const auto& v : list) {
      if (!out.empty()) out += '&';
      out += QueryEscape(key) + "=" + QueryEscape(v);
    }
  }
  return out;
}

// Boolean tags of query and header fields: lower-cased, and anything invalid counts as false.
bool LenientBoolTag(const FieldDesc& f, std::string_view key) {
  return ParseBoolText(base::ToLower(f.tag().Get(key))).value_or(false);
}

base::Result<std::string> ScalarText(const TypeOps& ops, const void* v, const std::string& name) {
  // Types without a to_text function cannot appear in a path, query or header.
  if (ops.to_text == nullptr) {
    return base::Errorf("can not marshal field %s of type %s: type not supported", name,
                        ops.type_name);
  }
  return ops.to_text(v);
}

// Text of a path, query or header value.
base::Result<std::string> FormatValue(const FieldDesc& f, const void* rec) {
  // A null field is an error here. Callers that allow an unset field check IsNull before calling
  // this.
  if (f.IsNull(rec)) return base::Error("can not marshal a nil pointer");
  return ScalarText(f.ops(), f.Get(rec), f.name());
}

// The element texts of a list field.
base::Result<std::vector<std::string>> ElementTexts(const FieldDesc& f, const void* rec) {
  const TypeOps& ops = f.ops();
  const void* list = f.Get(rec);
  std::vector<std::string> out;
  // Stops at the first element that cannot be turned into text.
  for (size_t i = 0; i < ops.size(list); i++) {
    auto t = ScalarText(*ops.elem, ops.at(list, i), f.name());
    if (!t.ok()) return t.error();
    out.push_back(std::move(t).value());
  }
  return out;
}

// True when a "{" has a "}" at least two positions later, so "/n/{a}" counts and "/{}" alone does
// not.
bool HasPlaceholder(std::string_view path) {
  size_t open = path.find('{');
  if (open == std::string_view::npos) return false;
  size_t close = path.find('}', open + 2);
  return close != std::string_view::npos;
}

base::Result<int64_t> ParseDecimal(std::string_view s) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must parse: "12 " and "" fail, and from_chars reports out-of-range values
  // through ec. A leading "-" is accepted.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) {
    return base::Errorf("%q is not a whole number", std::string(s));
  }
  return v;
}

// Applies the fields of one record to one Request, in descriptor order. binary_set_ and
// length_from_field_ carry facts from the field steps into Finish.
class Marshaller {
 public:
  Marshaller(const RecordInfo& info, const void* rec, Request& req, const MarshalOptions& options)
      : info_(info), rec_(rec), req_(req), options_(options) {}

  // The first failing field stops the loop, but Finish still runs before that error is returned.
  base::Status Run() {
    base::Status result;
    for (const auto& f : info_.fields()) {
      result = Field(f);
      if (!result.ok()) break;
    }
    Finish();
    return result;
  }

 private:
  base::Status Field(const FieldDesc& f) {
    // Enum values are checked before the contributesTo tag, so even untagged fields must hold a
    // valid enum text.
    if (f.ops().validate_enum != nullptr && !f.IsNull(rec_)) {
      auto st = f.ops().validate_enum(f.Get(rec_));
      if (!st.ok()) return st;
    }
    std::string_view to = f.tag().Get("contributesTo");
    if (to.empty()) {
      Debugf("%s does not contain contributes tag. Skipping.", f.name());
      return {};
    }
    if (to == "path") return Path(f);
    if (to == "query") return Query(f);
    if (to == "header") return HeaderField(f);
    if (to == "header-collection") return HeaderCollection(f);
    if (to == "body") return BodyField(f);
    return base::Errorf("can not marshal field: %s. It needs to contain valid contributesTo tag",
                        f.name());
  }

  // Path fields have no mandatory check: a null or empty value always fails.
  base::Status Path(const FieldDesc& f) {
    auto value = FormatValue(f, rec_);
    if (!value.ok()) {
      return base::Errorf("can not marshal to path in request for field %s. Due to %s", f.name(),
                          value.error().message());
    }
    if (value->empty()) return base::Errorf("value cannot be empty for field %s in path", f.name());
    std::string& path = req_.url.path;
    // While the path holds a placeholder, "{name}" is replaced with the unescaped value:
    // NamespaceName "ns" turns "/n/{namespaceName}/b/..." into "/n/ns/b/...". Once no placeholder
    // is left, later path fields are appended as "/value".
    if (HasPlaceholder(path)) {
      std::string_view name = f.tag().Get("name");
      if (name.empty()) {
        return base::Errorf(
            "marshaling request to path name and template requires a 'name' tag for field: %s",
            f.name());
      }
      Debugf("Marshaling to path from field: %s in template: %s", f.name(), path);
      path = base::ReplaceAll(path, "{" + std::string(name) + "}", *value);
    } else {
      path = path + "/" + *value;
    }
    return {};
  }

  base::Status Query(const FieldDesc& f) {
    Debugf("Marshaling to query from field: %s", f.name());
    // The query is re-parsed and re-encoded for every field, so the final raw_query is always in
    // sorted key order.
    QueryValues query = ParseQuery(req_.url.raw_query);
    std::string name(f.tag().Get("name"));
    if (name.empty()) {
      return base::Errorf("marshaling request to a query requires the 'name' tag for field: %s ",
                          f.name());
    }
    bool mandatory = LenientBoolTag(f, "mandatory");
    if (f.IsNull(rec_)) {
      if (mandatory) {
        return base::Errorf("marshaling request to a query requires not nil pointer for field: %s",
                            f.name());
      }
      Debugf(
          "Query parameter value is not mandatory and is nil pointer in field: %s. Skipping query",
          f.name());
      return {};
    }
    // With csv the elements are joined as one value, ["a", "b"] → "a,b". With multi each element
    // becomes its own pair: x=a&x=b.
    std::string format = base::ToLower(f.tag().Get("collectionFormat"));
    std::string text;
    std::vector<std::string> elements;
    if (format.empty()) {
      auto t = FormatValue(f, rec_);
      if (!t.ok()) return t.error();
      text = std::move(t).value();
    } else if (format == "csv" || format == "multi") {
      if (f.kind() != ValueKind::kList) {
        return base::Errorf(
            "query parameter is tagged as csv or multi yet its type is neither an Array nor a "
            "Slice: %s",
            f.name());
      }
      auto e = ElementTexts(f, rec_);
      if (!e.ok()) return e.error();
      elements = std::move(e).value();
      text = base::JoinStrings(elements, ",");
    } else {
      return base::Errorf("encoding of type %s is not supported for query param: %s", format,
                          f.name());
    }
    // omitEmpty looks at the joined text, so an empty list is also omitted.
    if (LenientBoolTag(f, "omitEmpty") && text.empty()) {
      Debugf("Omitting %s, is empty and omitEmpty tag is set", f.name());
      return {};
    }
    // multi appends to values already under that name; every other format replaces them.
    if (format == "multi") {
      for (auto& e : elements) query[name].push_back(std::move(e));
    } else {
      query[name] = {std::move(text)};
    }
    req_.url.raw_query = EncodeQuery(query);
    return {};
  }

  base::Status HeaderField(const FieldDesc& f) {
    Debugf("Marshaling to header from field: %s", f.name());
    std::string name(f.tag().Get("name"));
    if (name.empty()) {
      return base::Errorf("marshaling request to a header requires the 'name' tag for field: %s",
                          f.name());
    }
    bool mandatory = LenientBoolTag(f, "mandatory");
    if (mandatory && f.IsNull(rec_)) {
      return base::Errorf("marshaling request to a header requires not nil pointer for field: %s",
                          f.name());
    }
    std::optional<std::string> text;
    // An unset request-id header gets a fresh 32-hex-digit id. If generation fails, text stays
    // empty and the header is skipped below.
    if (f.IsNull(rec_) && (name == "wmk-request-id" || name == "wmk-client-request-id")) {
      auto id = GenerateRequestID(options_.random);
      if (id.ok()) {
        Debugf("add request id for header: %s, with value: %s", name, *id);
        text = std::move(id).value();
      } else {
        Debugf("unable to generate wmk-request-id. %s", id.error().message());
      }
    }
    if (!text && f.IsNull(rec_)) {
      Debugf("Header value is not mandatory and is nil pointer in field: %s. Skipping header",
             f.name());
      return {};
    }
    if (!text) {
      std::string format = base::ToLower(f.tag().Get("collectionFormat"));
      if (format == "csv" || format == "multi") {
        if (f.kind() != ValueKind::kList) {
          return base::Errorf(
              "header is tagged as csv or multi yet its type is neither an Array nor a Slice: %s",
              f.name());
        }
        auto e = ElementTexts(f, rec_);
        if (!e.ok()) return e.error();
        text = base::JoinStrings(*e, ",");
      } else {
        auto t = FormatValue(f, rec_);
        if (!t.ok()) return t.error();
        text = std::move(t).value();
      }
    }
    // A Content-Length header field also sets the request's length and tells Finish not to measure
    // a binary body.
    if (base::ToLower(name) == "content-length") {
      auto n = ParseDecimal(*text);
      if (!n.ok()) return n.error();
      req_.content_length = *n;
      length_from_field_ = true;
    }
    // Set replaces the Content-Length "0" that MakeDefaultHTTPRequest put in, and any earlier
    // Content-Type. Every other header is added, so repeated names accumulate.
    if (base::EqualFold(name, "Content-Type") || base::EqualFold(name, "Content-Length")) {
      req_.header.Set(name, std::move(*text));
    } else {
      req_.header.Add(name, std::move(*text));
    }
    return {};
  }

  base::Status HeaderCollection(const FieldDesc& f) {
    Debugf("Marshaling to header-collection from field:%s", f.name());
    std::string prefix(f.tag().Get("prefix"));
    if (prefix.empty()) {
      return base::Errorf("marshaling request to a header requires the 'prefix' tag for field: %s",
                          f.name());
    }
    if (f.IsNull(rec_)) {
      if (LenientBoolTag(f, "mandatory")) {
        return base::Errorf("marshaling request to a header requires not nil pointer for field: %s",
                            f.name());
      }
      Debugf("Header value is not mandatory and is nil pointer in field: %s. Skipping header",
             f.name());
      return {};
    }
    if (f.ops().text_map == nullptr) {
      return base::Errorf(
          "header-collection field %s must be a map of text to text, it is of type %s", f.name(),
          f.ops().type_name);
    }
    // Each map entry becomes prefix + key, e.g. "wmk-meta-" and "a" give "wmk-meta-a". Set makes a
    // later entry with the same name replace an earlier one.
    for (const auto& [k, v] : *f.ops().text_map(f.Get(rec_))) req_.header.Set(prefix + k, v);
    return {};
  }

  base::Status BodyField(const FieldDesc& f) {
    Debugf("Marshaling to body from field:%s", f.name());
    if (req_.body != nullptr) {
      Logf("The body of the request is already set. Structure: %s will overwrite it\n", f.name());
    }
    if (f.tag().Get("encoding") == "binary") return BinaryBody(f);
    JSON j;  // null for an unset field
    if (!f.IsNull(rec_)) {
      auto encoded = f.ops().to_json(f.Get(rec_), true);
      if (!encoded.ok()) return encoded.error();
      j = std::move(encoded).value();
    }
    // The bytes are shared with get_body, which makes a fresh body over the same text each time it
    // is called.
    auto bytes = std::make_shared<const std::string>(DumpJSON(j));
    if (SDKLogEnabled(kLogVerbose)) Debugf("Marshaled body is: %s\n", *bytes);
    req_.body = MakeStringBody(*bytes);
    req_.get_body = [bytes]() -> base::Result<std::shared_ptr<Body>> {
      return MakeStringBody(*bytes);
    };
    // The length is the byte count of the JSON text, and it replaces the default "0".
    req_.content_length = static_cast<int64_t>(bytes->size());
    req_.header.Set("Content-Length", std::to_string(bytes->size()));
    req_.header.Set("Content-Type", "application/json");
    return {};
  }

  base::Status BinaryBody(const FieldDesc& f) {
    // Unlike LenientBoolTag, this tag is not lower-cased, and a value that cannot be parsed is an
    // error rather than false.
    auto mandatory = ParseBoolText(f.tag().Get("mandatory"));
    if (!mandatory) return base::Errorf("mandatory tag is not valid for field %s", f.name());
    // Only a non-null binary field is a stream. A null field is allowed when mandatory is false,
    // and then no body is set.
    bool is_stream = f.kind() == ValueKind::kBinary && !f.IsNull(rec_);
    if (!is_stream) {
      if (*mandatory) {
        return base::Errorf(
            "body of a binary request is mandatory and must be a readable, closable stream: "
            "field %s",
            f.name());
      }
      return {};
    }
    req_.body = *static_cast<const std::shared_ptr<Body>*>(f.Get(rec_));
    // get_body is cleared because a caller's stream cannot be made again.
    req_.get_body = nullptr;
    if (req_.header.Get("Content-Type").empty()) {
      req_.header.Set("Content-Type", "application/octet-stream");
    }
    binary_set_ = true;
    return {};
  }

  // The length of a binary body: the unread rest of a seekable stream (position kept), else the
  // whole stream read into memory, which then becomes the body.
  base::Result<int64_t> BinaryLength() {
    Body& body = *req_.body;
    // For a seekable body the length is end minus the current position, and the position is
    // restored afterwards: at 10 of 100, the result is 90 and reading resumes at 10.
    if (body.Seekable()) {
      auto cur = body.Seek(0, SEEK_CUR);
      if (!cur.ok()) return cur.error();
      auto end = body.Seek(0, SEEK_END);
      if (!end.ok()) return end.error();
      auto back = body.Seek(*cur, SEEK_SET);
      if (!back.ok()) return back.error();
      return *end - *cur;
    }
    // A body that cannot seek is read whole; the bytes then become a repeatable body, and get_body
    // can recreate it.
    auto data = ReadAll(body);
    if (!data.ok()) return data.error();
    auto bytes = std::make_shared<const std::string>(std::move(data).value());
    req_.body = MakeStringBody(*bytes);
    req_.get_body = [bytes]() -> base::Result<std::shared_ptr<Body>> {
      return MakeStringBody(*bytes);
    };
    return static_cast<int64_t>(bytes->size());
  }

  void Finish() {
    // Measuring runs only for a binary body whose length no Content-Length field gave. If
    // measuring fails, the headers are left as they were.
    if (binary_set_ && !length_from_field_ && req_.body != nullptr && !IsNoBody(req_.body)) {
      auto n = BinaryLength();
      if (n.ok()) {
        req_.header.Set("Content-Length", std::to_string(*n));
        req_.content_length = *n;
      }
    }
    // A declared length of zero replaces the body with NoBody, e.g. a binary field sent with a
    // Content-Length field of "0".
    if (req_.body != nullptr && !IsNoBody(req_.body)) {
      auto n = ParseDecimal(base::TrimSpace(req_.header.Get("Content-Length")));
      if (n.ok() && *n == 0) {
        req_.body = NoBody();
        req_.get_body = nullptr;
      }
    }
    // Even requests without a body get the JSON content type when no field set one.
    if (req_.header.Get("Content-Type").empty()) {
      req_.header.Set("Content-Type", "application/json");
    }
  }

  const RecordInfo& info_;
  const void* rec_;
  Request& req_;
  const MarshalOptions& options_;
  // Set by BinaryBody when a stream became the body.
  bool binary_set_ = false;
  // Set when a Content-Length header field was marshaled.
  bool length_from_field_ = false;
};

}  // namespace

base::Result<std::string> GenerateRequestID(
    const std::function<base::Status(unsigned char*, size_t)>& random) {
  unsigned char b[16];
  // An injected random source takes precedence over OpenSSL's RAND_bytes. When RAND_bytes fails,
  // OpenSSL's error queue is cleared so the failure does not linger for later calls.
  if (random) {
    auto st = random(b, sizeof b);
    if (!st.ok()) return st.error();
  } else if (RAND_bytes(b, sizeof b) != 1) {
    ERR_clear_error();
    return base::Error("secure random source failed", base::ErrorKind::kIo);
  }
  char out[33];
  // Each byte becomes two lowercase hex digits, e.g. 0x0a → "0a". snprintf writes a terminating
  // NUL after each pair, which the 33rd char of out holds at the end, and only the 32 digits are
  // kept.
  for (int i = 0; i < 16; i++) std::snprintf(out + 2 * i, 3, "%02x", b[i]);
  return std::string(out, 32);
}

Request MakeDefaultHTTPRequest(std::string_view method, std::string_view path,
                               const MarshalOptions& options) {
  Request r;
  r.method = std::string(method);
  r.url.path = std::string(path);
  // An injected clock makes the Date header predictable; without one the real clock is used.
  auto clock = options.clock ? options.clock : base::RealClock();
  // Starts at "0" so that a request without a body declares none; body and Content-Length fields
  // replace it with Set.
  r.header.Set("Content-Length", "0");
  r.header.Set("Date", base::FormatTime(clock->Now(), base::kHTTPTimeFormat, true));
  r.header.Set("wmk-client-info", ClientVersion());
  r.header.Set("Accept", "*/*");
  return r;
}

base::Status MarshalRequest(const RecordRef& record, Request& request,
                            const MarshalOptions& options) {
  // A reference to a reference and a null record are refused separately, each as an invalid
  // argument.
  if (record.state == RecordRef::State::kNullReference) {
    return base::Error("can not marshal to request a pointer to structure",
                       base::ErrorKind::kInvalidArgument);
  }
  if (record.state == RecordRef::State::kNil) {
    return base::Error("can not marshal to request a nil structure",
                       base::ErrorKind::kInvalidArgument);
  }
  if (record.ops->kind != ValueKind::kRecord) {
    return base::Errorf("can not marshal to request, expects struct input. Got %v",
                        record.ops->kind_name)
        .WithKind(base::ErrorKind::kInvalidArgument);
  }
  const RecordInfo& info = *record.ops->record();
  Debugf("Marshaling to Request: %s", info.type_name());
  auto st = Marshaller(info, record.ptr, request, options).Run();
  // Field errors of unknown kind are reported as invalid arguments. Errors that already carry a
  // kind, such as a failing body read, keep it.
  if (!st.ok() && st.error().kind() == base::ErrorKind::kUnknown) {
    return base::Error(st.error()).WithKind(base::ErrorKind::kInvalidArgument);
  }
  return st;
}

}  // namespace zorvex::sdk
