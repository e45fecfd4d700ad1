/*
 * Fills a response record from an HTTP answer, field by field, following each field's presentIn
 * tag. UnmarshalResponseTo first checks the target. For an event stream it returns success without
 * touching the record. It refuses null or nil references and types that are not records, and
 * otherwise hands the record's field table to a Decoder. Decoder::Run walks the fields in table
 * order and stops at the first error. Body fields read the body stream, header fields turn one
 * header's text into the JSON value the field's ops accept, and header-collection fields gather
 * every header whose name starts with a prefix.
 */
#include "sdk/records/unmarshal.h"

#include <charconv>
#include <cstdlib>

#include "base/format.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "sdk/core/log.h"

namespace zorvex::sdk {
namespace {

// The whole lowercased Content-Type must equal the text, so a value carrying parameters after the
// media type does not count as an event stream.
bool IsEventStream(const Response& response) {
  return base::ToLower(response.header.Get("Content-Type")) == "text/event-stream";
}

base::Error CanNotSet(const FieldDesc& f) {
  return base::Errorf("can not set field name: %s of type: %v", f.name(), f.ops().type_name)
      .WithKind(base::ErrorKind::kDecode);
}

// Only fields named Date or LastModified, in any letter case, try the full HeaderTimeFormats list
// in order. Every other time field accepts RFC 3339 alone. The first layout that parses wins, and
// the failure text lists every layout tried.
base::Result<SDKTime> ParseHeaderTime(const FieldDesc& f, std::string_view text) {
  std::string lower = base::ToLower(f.name());
  static const std::vector<std::string> kRFC3339Only = {std::string(base::kRFC3339)};
  const auto& formats =
      lower == "date" || lower == "lastmodified" ? HeaderTimeFormats() : kRFC3339Only;
  for (const auto& layout : formats) {
    auto t = base::ParseTime(layout, text);
    if (t.ok()) return SDKTime(std::move(t).value());
  }
  return base::Errorf("could not parse time: %s with formats: %s", std::string(text),
                      "[" + base::JoinStrings(formats, " ") + "]");
}

// `what` names the kind of number in the error text.
template <typename N>
base::Result<N> ParseNumber(std::string_view text, std::string_view what) {
  // from_chars on its own accepts a numeric prefix, so the end pointer must also reach the end of
  // the text. For example "12abc" stops at 'a' and is "not a whole number". "99999999999999999999"
  // as int64 sets result_out_of_range and gets the range message instead.
  N v{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    if (ec == std::errc::result_out_of_range) {
      return base::Errorf("%q is out of the range of a %s", std::string(text), what);
    }
    return base::Errorf("%q is not a %s", std::string(text), what);
  }
  return v;
}

// The header text as the JSON value the field's type reads.
base::Result<JSON> HeaderValue(const FieldDesc& f, const std::string& text) {
  // Each kind becomes the JSON value its from_json reads. Times are reparsed and reformatted
  // through SDKTime::Format, booleans and numbers become JSON booleans and numbers, and strings
  // pass through unchanged. Any other kind is refused with its kind name.
  switch (f.kind()) {
    case ValueKind::kTime: {
      auto t = ParseHeaderTime(f, text);
      if (!t.ok()) return t.error();
      return JSON(t->Format());
    }
    case ValueKind::kBool: {
      auto b = ParseBoolText(text);
      if (!b) return base::Errorf("%q is not true or false", text);
      return JSON(*b);
    }
    case ValueKind::kInt: {
      auto n = ParseNumber<int64_t>(text, "whole number");
      if (!n.ok()) return n.error();
      return JSON(*n);
    }
    case ValueKind::kUint: {
      auto n = ParseNumber<uint64_t>(text, "whole number without a sign");
      if (!n.ok()) return n.error();
      return JSON(*n);
    }
    case ValueKind::kFloat: {
      char* end = nullptr;
      // strtod reads the string's null-terminated buffer, and the end check rejects trailing text:
      // "1.5x" fails while "1e3" gives 1000.
      double d = std::strtod(text.c_str(), &end);
      if (text.empty() || end != text.c_str() + text.size()) {
        return base::Errorf("%q is not a number", text);
      }
      return JSON(d);
    }
    case ValueKind::kString:
      return JSON(text);
    default:
      return base::Errorf("value for kind: %s not supported", f.ops().kind_name);
  }
}

class Decoder {
 public:
  Decoder(Response& response, const RecordInfo& info, void* rec)
      : response_(response), info_(info), rec_(rec) {}

  base::Status Run() {
    for (const auto& f : info_.fields()) {
      auto st = Field(f);
      if (!st.ok()) return st;
    }
    return {};
  }

 private:
  // A field without a presentIn tag is skipped and is not an error. An unrecognised tag value is a
  // decode error that stops Run, leaving earlier fields set.
  base::Status Field(const FieldDesc& f) {
    std::string_view in = f.tag().Get("presentIn");
    if (in.empty()) {
      Debugf("%s does not contain presentIn tag. Skipping", f.name());
      return {};
    }
    if (in == "body") return BodyField(f);
    if (in == "header") return HeaderField(f);
    if (in == "header-collection") return HeaderCollection(f);
    return base::Errorf("can not unmarshal field: %s. It needs to contain valid presentIn tag",
                        f.name())
        .WithKind(base::ErrorKind::kDecode);
  }

  base::Status BodyField(const FieldDesc& f) {
    // With no body at all, every body field keeps whatever value it already had.
    if (response_.body == nullptr) {
      Debugf("Unmarshalling body skipped due to nil body content for field: %s", f.name());
      return {};
    }
    std::string_view encoding = f.tag().Get("encoding");
    // A binary field receives the shared body stream itself, unread. Every other encoding reads
    // the whole body, bounded by kMaxAnswerBytes.
    if (encoding == "binary") {
      if (f.kind() != ValueKind::kBinary) return CanNotSet(f);
      *static_cast<std::shared_ptr<Body>*>(f.Emplace(rec_)) = response_.body;
      return {};
    }
    auto bytes = ReadAll(*response_.body, kMaxAnswerBytes);
    if (!bytes.ok()) return bytes.error();
    if (encoding == "plain-text") {
      if (f.kind() != ValueKind::kString) return CanNotSet(f);
      return f.ops().from_json(JSON(*bytes), f.Emplace(rec_));
    }
    // The field is reset before decoding and again after a failed decode, so a JSON document that
    // fails halfway never leaves partial data in the record.
    f.Reset(rec_);
    auto st = DecodeJSON(*bytes, f.ops(), f.Emplace(rec_));
    if (!st.ok()) f.Reset(rec_);
    return st;
  }

  base::Status HeaderField(const FieldDesc& f) {
    std::string_view name = f.tag().Get("name");
    if (name.empty()) {
      return base::Errorf("unmarshaling response to a header requires the 'name' tag for field: %s",
                          f.name())
          .WithKind(base::ErrorKind::kDecode);
    }
    std::string text = response_.header.Get(name);
    // An absent header and one with an empty value are treated alike: the field stays unset and no
    // error is raised.
    if (text.empty()) {
      Debugf("Unmarshalling did not find header with name:%s", std::string(name));
      return {};
    }
    auto value = HeaderValue(f, text);
    base::Status st;
    if (value.ok()) {
      st = f.ops().from_json(*value, f.Emplace(rec_));
    } else {
      st = value.error();
    }
    // Parse failures and from_json failures are both wrapped with the field name into a single
    // decode error.
    if (!st.ok()) {
      return base::Errorf("unmarshaling response to a header failed for field %s, due to %s",
                          f.name(), st.error().message())
          .WithKind(base::ErrorKind::kDecode);
    }
    return {};
  }

  base::Status HeaderCollection(const FieldDesc& f) {
    std::string prefix(f.tag().Get("prefix"));
    if (prefix.empty()) {
      return base::Errorf(
                 "unmarshaling response to a header-collection requires the 'prefix' tag for "
                 "field: %s",
                 f.name())
          .WithKind(base::ErrorKind::kDecode);
    }
    // The field's type must provide set_text_map; otherwise it is refused with the same text as
    // other type mismatches.
    if (f.ops().set_text_map == nullptr) return CanNotSet(f);
    std::string lower_prefix = base::ToLower(prefix);
    std::map<std::string, std::string> values;
    for (const auto& [key, list] : response_.header.map()) {
      std::string lower = base::ToLower(key);
      if (!base::HasPrefix(lower, lower_prefix)) continue;
      // Matching ignores letter case. Each stored key is the lowercased header name minus the
      // prefix, with only the first value of the header kept. With prefix "opc-meta-", the header
      // "Opc-Meta-Color: red" becomes key "color" mapped to "red". Names differing only in case
      // land on one key, and the one visited last wins.
      values[lower.substr(lower_prefix.size())] = list.empty() ? "" : list.front();
    }
    // set_text_map is called even when no header matched.
    f.ops().set_text_map(f.Emplace(rec_), std::move(values));
    return {};
  }

  Response& response_;
  const RecordInfo& info_;
  void* rec_;
};

}  // namespace

const std::vector<std::string>& HeaderTimeFormats() {
  // The static list is built once, on first use. Its order matters because ParseHeaderTime stops
  // at the first layout that parses, so the nanosecond RFC 3339 form is tried before the plain
  // one.
  static const std::vector<std::string> formats = {
      std::string(base::kRFC3339Nano), std::string(base::kRFC3339), std::string(base::kRFC1123),
      "Mon, _2 Jan 2006 15:04:05 MST", std::string(base::kRFC850),  std::string(base::kANSIC)};
  return formats;
}

base::Status UnmarshalResponseTo(Response& response, const RecordRef& record) {
  // An event stream is left for the caller to read, so this check runs before any check of the
  // record and succeeds even for a null one.
  if (IsEventStream(response)) return {};
  if (record.state == RecordRef::State::kNullReference) {
    return base::Error("can not unmarshal to response a pointer to nil structure",
                       base::ErrorKind::kInvalidArgument);
  }
  if (record.state == RecordRef::State::kNil) {
    return base::Error("can not unmarshal to response a nil structure",
                       base::ErrorKind::kInvalidArgument);
  }
  if (record.ops->kind != ValueKind::kRecord) {
    return base::Errorf("can not unmarshal to response, expects struct input. Got %v",
                        record.ops->kind_name)
        .WithKind(base::ErrorKind::kInvalidArgument);
  }
  return Decoder(response, *record.ops->record(), record.ptr).Run();
}

void CloseBodyIfValid(Response* response) {
  // Event-stream bodies stay open because the caller still reads them; the result of Close is
  // discarded.
  if (response == nullptr || response->body == nullptr || IsEventStream(*response)) return;
  (void)response->body->Close();
}

}  // namespace zorvex::sdk
