// JSON documents that come from outside (service answers and errors, the metadata documents,
// the repository index, token payloads, local settings files): each is measured first in one
// pass that allocates nothing, and refused when it is larger, nests deeper, holds more values or
// a longer token than its kind ever needs; only then does the parser build a tree. A parsed
// value costs 16 bytes and more (a member of an object about a hundred), and the parser holds a
// token twice while it reads it, so bounding these four bounds what a document can cost: a
// hostile one of any shape is refused at the price of a small multiple of its size.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "base/strings.h"

namespace zorvex::base {

struct JSONLimits {
  size_t maxBytes = 0;
  size_t maxDepth = 0;       // containers open at once
  size_t maxValues = 0;      // values, object keys included
  size_t maxTokenBytes = 0;  // one text (quotes and escapes included) or one literal or number
};

// Bounds for a service answer, a metadata document, a token or a local settings file: the
// largest real ones are a few tens of kilobytes, nest five deep and hold a few hundred values.
inline constexpr JSONLimits kDocumentLimits{
    .maxBytes = size_t{1} << 20, .maxDepth = 32, .maxValues = 16384, .maxTokenBytes = 64 << 10};

// The same for the metadata documents, except that one text may be as long as the document: the
// identity document carries the realm's CA bundles, which may hold any number of certificates.
// The parser holds such a text twice while it reads it, beside the document: three times the
// cap at most.
inline constexpr JSONLimits kMetadataDocumentLimits{.maxBytes = kDocumentLimits.maxBytes,
                                                    .maxDepth = kDocumentLimits.maxDepth,
                                                    .maxValues = kDocumentLimits.maxValues,
                                                    .maxTokenBytes = kDocumentLimits.maxBytes};

// OK when the document keeps within the limits, else an error of kind kDecode naming the bound
// passed. Only the bytes are looked at: a document it lets through may still not parse.
Status CheckJSONBounds(std::string_view text, const JSONLimits& limits);

// The parser's error, cut to a bounded length: its text ends with the token last read, which
// may be any part of the document.
Error JSONParseError(const std::exception& e);

// Builds the tree as the parser's own builder does, but moves each text and key out of the
// parser's token buffer instead of copying it: a text as long as the document is then held once
// in the tree, not once more beside it.
template <typename Json>
class MovingTreeBuilder {
 public:
  using number_integer_t = typename Json::number_integer_t;
  using number_unsigned_t = typename Json::number_unsigned_t;
  using number_float_t = typename Json::number_float_t;
  using string_t = typename Json::string_t;
  using binary_t = typename Json::binary_t;

  explicit MovingTreeBuilder(Json& root) : root_(root) {}

  bool null() { return Put(nullptr) != nullptr; }
  bool boolean(bool v) { return Put(v) != nullptr; }
  bool number_integer(number_integer_t v) { return Put(v) != nullptr; }
  bool number_unsigned(number_unsigned_t v) { return Put(v) != nullptr; }
  bool number_float(number_float_t v, const string_t&) { return Put(v) != nullptr; }
  bool string(string_t& v) { return Put(std::move(v)) != nullptr; }
  bool binary(binary_t& v) { return Put(Json::binary(std::move(v))) != nullptr; }
  bool start_object(std::size_t) {
    open_.push_back(Put(Json::value_t::object));
    return true;
  }
  bool key(string_t& k) {
    slot_ = &(*open_.back())[std::move(k)];
    return true;
  }
  bool end_object() {
    open_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    open_.push_back(Put(Json::value_t::array));
    return true;
  }
  bool end_array() {
    open_.pop_back();
    return true;
  }
  template <typename Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& ex) {
    throw ex;
  }

 private:
  template <typename V>
  Json* Put(V&& v) {
    if (open_.empty()) {
      root_ = Json(std::forward<V>(v));
      return &root_;
    }
    Json& top = *open_.back();
    if (top.is_array()) {
      top.push_back(Json(std::forward<V>(v)));
      return &top.back();
    }
    *slot_ = Json(std::forward<V>(v));
    return slot_;
  }

  Json& root_;
  std::vector<Json*> open_;
  Json* slot_ = nullptr;
};

// The document's tree, once it keeps within the limits. `firstValueOnly` reads the first value
// and ignores what follows it; otherwise anything after the value is an error. Errors are of
// kind kDecode; nothing is thrown.
template <typename Json = nlohmann::json>
Result<Json> ParseJSON(std::string_view text, const JSONLimits& limits,
                       bool firstValueOnly = false) {
  if (Status bounded = CheckJSONBounds(text, limits); !bounded.ok()) return bounded.error();
  Json value;
  try {
    MovingTreeBuilder<Json> builder(value);
    Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json,
                    /*strict=*/!firstValueOnly);
  } catch (const nlohmann::json::exception& e) {
    return JSONParseError(e);
  }
  return value;
}

// The tree, or a discarded value (`is_discarded()`) when the document passes a bound or does not
// parse: for readers that only tell a usable document from one that is not.
template <typename Json = nlohmann::json>
Json ParseJSONOrDiscarded(std::string_view text, const JSONLimits& limits = kDocumentLimits) {
  Result<Json> value = ParseJSON<Json>(text, limits);
  if (!value.ok()) return Json(Json::value_t::discarded);
  return std::move(value).value();
}

}  // namespace zorvex::base
