// JSON documents that come from outside (service answers and errors, the metadata documents,
// the repository index, token payloads, local settings files): each is measured first in one
// pass that allocates nothing, and refused when it is larger, nests deeper, holds more values or
// a longer token than its kind ever needs; only then does the parser build a tree. A parsed
// value costs 16 bytes and more (a member of an object about a hundred), and the parser holds a
// token twice while it reads it, so bounding these four bounds what a document can cost: a
// hostile one of any shape is refused at the price of a small multiple of its size.
#pragma once

#include <cstddef>
#include <iterator>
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
// Such a text is read in pieces (kTextPieceBytes below), so it costs its own length once beside
// the document.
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

// A text longer than this is read in pieces of about this size. The parser holds the text it
// reads twice (the text and the bytes it came from, for its error messages), so a text as long as
// the document would cost twice the document beside the document itself; read in pieces, it is
// held once, beside pieces of a few kilobytes.
inline constexpr size_t kTextPieceBytes = size_t{16} << 10;

// Where a text lies in a document: its first byte after the opening quote, and its closing quote.
struct TextSpan {
  size_t begin = 0;
  size_t end = 0;
};

// The texts (keys included) of `text` that are longer than `bytes` between their quotes, in order.
std::vector<TextSpan> LongTexts(std::string_view text, size_t bytes);

// The end of the piece of the text between quotes `raw` that starts at `from`: at most `bytes`
// further, where the text can be cut without splitting an escape, a UTF-8 sequence or a surrogate
// pair; the end of `raw` when the rest fits. Only a text that cannot be valid has no such place;
// it is cut at `from + bytes`, and its piece fails to parse as the whole text would.
size_t NextTextCut(std::string_view raw, size_t from, size_t bytes);

// The document as the parser reads it, each long text skipped: the parser sees it as "" and reads
// no byte of it. The tree builder then takes the skipped text, read piece by piece.
class LongTextSkipper {
 public:
  LongTextSkipper(std::string_view text, std::vector<TextSpan> spans)
      : text_(text), spans_(std::move(spans)) {}

  class Iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    Iterator() = default;
    Iterator(const char* at, LongTextSkipper* skipper) : at_(at), skipper_(skipper) {}
    reference operator*() const { return *at_; }
    Iterator& operator++() {
      at_ = skipper_->After(at_ + 1);
      return *this;
    }
    Iterator operator++(int) {
      Iterator before = *this;
      ++*this;
      return before;
    }
    bool operator==(const Iterator& other) const { return at_ == other.at_; }
    bool operator!=(const Iterator& other) const { return at_ != other.at_; }

   private:
    const char* at_ = nullptr;
    LongTextSkipper* skipper_ = nullptr;
  };

  Iterator begin() { return Iterator(text_.data(), this); }
  Iterator end() { return Iterator(text_.data() + text_.size(), this); }

  // The text the parser has just read as "", when it was a skipped one: the next text the tree
  // builder is handed after a skip is that one, as the parser hands each text over as soon as it
  // has read its closing quote. Its bytes are parsed in pieces into one buffer reserved at once.
  template <typename Json>
  bool TakeSkipped(typename Json::string_t* out) {
    if (!pending_) return false;
    pending_ = false;
    const TextSpan span = spans_[next_ - 1];
    const std::string_view raw = text_.substr(span.begin, span.end - span.begin);
    typename Json::string_t whole;
    whole.reserve(raw.size());  // escapes only shorten a text
    std::string piece;
    piece.reserve(kTextPieceBytes + 16);
    for (size_t from = 0; from < raw.size();) {
      const size_t cut = NextTextCut(raw, from, kTextPieceBytes);
      piece.assign(1, '"');
      piece.append(raw.substr(from, cut - from));
      piece.push_back('"');
      Json part = Json::parse(piece);
      whole.append(part.template get_ref<const typename Json::string_t&>());
      from = cut;
    }
    *out = std::move(whole);
    return true;
  }

 private:
  const char* After(const char* at) {
    if (next_ < spans_.size() && at == text_.data() + spans_[next_].begin) {
      pending_ = true;
      return text_.data() + spans_[next_++].end;
    }
    return at;
  }

  std::string_view text_;
  std::vector<TextSpan> spans_;
  size_t next_ = 0;
  bool pending_ = false;
};

// Builds the tree as the parser's own builder does, but moves each text and key out of the
// parser's token buffer instead of copying it, and takes each long text from `skipper`: a text
// as long as the document is then held once in the tree, and nowhere else.
template <typename Json>
class MovingTreeBuilder {
 public:
  using number_integer_t = typename Json::number_integer_t;
  using number_unsigned_t = typename Json::number_unsigned_t;
  using number_float_t = typename Json::number_float_t;
  using string_t = typename Json::string_t;
  using binary_t = typename Json::binary_t;

  MovingTreeBuilder(Json& root, LongTextSkipper& skipper) : root_(root), skipper_(skipper) {}

  bool null() { return Put(nullptr) != nullptr; }
  bool boolean(bool v) { return Put(v) != nullptr; }
  bool number_integer(number_integer_t v) { return Put(v) != nullptr; }
  bool number_unsigned(number_unsigned_t v) { return Put(v) != nullptr; }
  bool number_float(number_float_t v, const string_t&) { return Put(v) != nullptr; }
  bool string(string_t& v) {
    skipper_.TakeSkipped<Json>(&v);
    return Put(std::move(v)) != nullptr;
  }
  bool binary(binary_t& v) { return Put(Json::binary(std::move(v))) != nullptr; }
  bool start_object(std::size_t) {
    open_.push_back(Put(Json::value_t::object));
    return true;
  }
  bool key(string_t& k) {
    skipper_.TakeSkipped<Json>(&k);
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
  LongTextSkipper& skipper_;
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
    LongTextSkipper skipper(text, LongTexts(text, kTextPieceBytes));
    MovingTreeBuilder<Json> builder(value, skipper);
    Json::sax_parse(skipper.begin(), skipper.end(), &builder, nlohmann::json::input_format_t::json,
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
