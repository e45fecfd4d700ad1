// YAML load and store of configuration records.
//
// A record describes its fields once, in schema order, as a function
// `void Describe(configutil::Fields& f, Record& r)`; the same description decodes the record
// from a file and encodes it back, so the written file always holds every key in the order of
// the schema. Decoding goes field by field in that order and stops at the first field that does
// not decode: fields before it keep their new values. Keys the description does not name are
// ignored. Texts are read as written (a plain `yes` stays the text "yes").
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace zorvex::configutil {

// One record's fields, visited in schema order by its description.
class Fields {
 public:
  virtual ~Fields() = default;

  // Absent keys leave the value unchanged; a null value sets it to its zero (the empty text, 0,
  // false, no value).
  virtual void Text(std::string_view key, std::string& value) = 0;
  virtual void OptionalText(std::string_view key, std::optional<std::string>& value) = 0;
  virtual void Int64(std::string_view key, int64_t& value) = 0;
  virtual void Bool(std::string_view key, bool& value) = 0;

  template <typename R, typename Describe>
  void Record(std::string_view key, R& record, Describe describe) {
    Nested(key, [&](Fields& f) { describe(f, record); });
  }

  // Written as null when absent.
  template <typename R, typename Describe>
  void OptionalRecord(std::string_view key, std::optional<R>& record, Describe describe) {
    OptionalNested(
        key, record.has_value(),
        [&](Fields& f) {
          if (!record) record.emplace();
          describe(f, *record);
        },
        [&] { record.reset(); });
  }

  // A list of records. A decoded list replaces the whole list.
  template <typename R, typename Describe>
  void List(std::string_view key, std::vector<R>& items, Describe describe) {
    Sequence(
        key, items.size(), [&](size_t n) { items.assign(n, R{}); },
        [&](size_t i, Fields& f) { describe(f, items[i]); });
  }

 protected:
  using Body = std::function<void(Fields&)>;
  virtual void Nested(std::string_view key, const Body& body) = 0;
  virtual void OptionalNested(std::string_view key, bool present, const Body& body,
                              const std::function<void()>& clear) = 0;
  virtual void Sequence(std::string_view key, size_t size,
                        const std::function<void(size_t)>& resize,
                        const std::function<void(size_t, Fields&)>& item) = 0;
};

using Description = std::function<void(Fields&)>;

// Bounds of a configuration document. yaml-cpp builds a tree of the whole document before a
// field is read, at several hundred bytes a node, and an alias repeats the node it names
// wherever it stands (decoding copies what it reaches through each alias). So the document is
// measured first, in one pass over the parser's events that builds nothing and stops at the
// first bound passed; each alias is counted as the nodes and text bytes it repeats. yaml-cpp's
// scanner holds every token of unclosed flow collections ("[", "{") until they close, so the
// brackets open at once are bounded before that pass, counted wherever they stand. Comments and
// blank lines cost nothing once parsed, so the size cap is loose: real files are a few
// kilobytes, a heavily commented one a few hundred. Two hundred repositories (seven nodes and a
// hundred or two bytes of text each) stay within the node and text bounds. A document within
// the bounds costs less than three times the size cap, a refused one little more than itself.
inline constexpr size_t kMaxDocumentBytes = size_t{1} << 20;
inline constexpr size_t kMaxDocumentNodes = 2048;
inline constexpr size_t kMaxDocumentTextBytes = 128 << 10;  // the texts of all nodes
inline constexpr size_t kMaxOpenBrackets = 64;

// Decodes the first YAML document of `content` through the description, once the document keeps
// within the bounds. No document at all (an empty text, only comments) is an error too.
base::Status DecodeDocument(std::string_view content, const Description& describe);

// Encodes the description's fields as one YAML document.
std::string EncodeDocument(const Description& describe);

// Reads the file at `path` and decodes it (DecodeDocument); a decoding error names the file.
base::Status LoadDocument(const std::string& path, const Description& describe);

// Replaces the content of the existing file at `path` with the encoded document. A missing file
// is an error (it is not created). The new content is written to a temporary file beside it and
// renamed over it, with the old file's permissions and owner: the file is either rewritten whole
// or left as it was.
base::Status StoreDocument(const std::string& path, const Description& describe);

// Fills `record` from the YAML file at `path`.
template <typename R, typename Describe>
base::Status loadConfig(const std::string& path, R& record, Describe describe) {
  return LoadDocument(path, [&](Fields& f) { describe(f, record); });
}

// Rewrites the existing YAML file at `path` with `record`, every key in schema order.
template <typename R, typename Describe>
base::Status UpdateConfig(const std::string& path, const R& record, Describe describe) {
  R copy = record;
  return StoreDocument(path, [&](Fields& f) { describe(f, copy); });
}

}  // namespace zorvex::configutil
