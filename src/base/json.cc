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
  // Outside texts, every value but the first follows a "[", "{", "," or ":", so counting those
  // bounds the values and keys from above; inside a text only its length matters.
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

Error JSONParseError(const std::exception& e) {
  return Error(CutText(e.what(), 2 * kQuotedTextBytes), ErrorKind::kDecode);
}

}  // namespace zorvex::base
