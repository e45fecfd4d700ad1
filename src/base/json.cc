#include "base/json.h"

#include "base/format.h"

namespace zorvex::base {
namespace {

Error boundError(std::string text) { return Error(std::move(text), ErrorKind::kDecode); }

}  // namespace

Status CheckJSONBounds(std::string_view text, const JSONLimits& limits) {
  if (text.size() > limits.maxBytes) {
    return boundError(Sprintf("JSON document larger than %d bytes", limits.maxBytes));
  }
  // Outside texts, every value but the first follows an opening bracket of either kind, a comma
  // or a colon, so counting those bounds the values and keys from above; inside a text only its
  // length matters.
  size_t depth = 0;
  size_t values = 1;
  size_t token = 0;
  bool inText = false;
  bool escaped = false;
  for (char c : text) {
    if (inText) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inText = false;
      }
      if (++token > limits.maxTokenBytes) break;
      continue;
    }
    switch (c) {
      case '"':
        inText = true;
        token = 1;
        break;
      case '[':
      case '{':
        if (++depth > limits.maxDepth) {
          return boundError(Sprintf("JSON nesting deeper than %d levels", limits.maxDepth));
        }
        [[fallthrough]];
      case ',':
      case ':':
        if (++values > limits.maxValues) {
          return boundError(Sprintf("JSON document of more than %d values", limits.maxValues));
        }
        token = 0;
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        token = 0;
        break;
      case ' ':
      case '\t':
      case '\r':
      case '\n':
        token = 0;
        break;
      default:
        ++token;
        break;
    }
    if (token > limits.maxTokenBytes) break;
  }
  if (token > limits.maxTokenBytes) {
    return boundError(Sprintf("JSON token longer than %d bytes", limits.maxTokenBytes));
  }
  return OkStatus();
}

std::vector<TextSpan> LongTexts(std::string_view text, size_t bytes) {
  std::vector<TextSpan> spans;
  bool inText = false;
  bool escaped = false;
  size_t begin = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!inText) {
      if (c == '"') {
        inText = true;
        begin = i + 1;
      }
    } else if (escaped) {
      escaped = false;
    } else if (c == '\\') {
      escaped = true;
    } else if (c == '"') {
      inText = false;
      if (i - begin > bytes) spans.push_back({begin, i});
    }
  }
  return spans;
}

size_t NextTextCut(std::string_view raw, size_t from, size_t bytes) {
  if (raw.size() - from <= bytes) return raw.size();
  const size_t limit = from + bytes;
  size_t cut = 0;
  bool afterHighSurrogate = false;
  // Walks whole units (a byte, or an escape) and notes the last place before `limit` where the
  // text may be cut: not before a UTF-8 continuation byte, nor between the two escapes of a
  // surrogate pair.
  for (size_t i = from; i < raw.size() && i <= limit;) {
    const auto c = static_cast<unsigned char>(raw[i]);
    if (i > from && (c & 0xC0) != 0x80 && !(afterHighSurrogate && c == '\\')) cut = i;
    size_t unit = 1;
    afterHighSurrogate = false;
    if (c == '\\') {
      if (i + 1 < raw.size() && raw[i + 1] == 'u') {
        unit = 6;
        afterHighSurrogate = i + 3 < raw.size() && (raw[i + 2] == 'd' || raw[i + 2] == 'D') &&
                             std::string_view("89abAB").find(raw[i + 3]) != std::string_view::npos;
      } else {
        unit = 2;
      }
    }
    i += unit;
  }
  return cut > from ? cut : limit;
}

Error JSONParseError(const std::exception& e) {
  return Error(CutText(e.what(), 2 * kQuotedTextBytes), ErrorKind::kDecode);
}

}  // namespace zorvex::base
