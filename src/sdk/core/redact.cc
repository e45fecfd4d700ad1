/*
 * Redacts a text in three passes: secret header lines first, then JSON string values under token,
 * private-key or password keys, then PEM private-key blocks, each replaced by kRedactionMarker.
 */
#include "sdk/core/redact.h"

#include <re2/re2.h>

#include "base/strings.h"

namespace zorvex::sdk {

namespace {

// Group 1 keeps the quoted key, which may hold no backslash or quote, with its colon and spacing;
// the rewrite swaps only the value, so "token":"a\"b" becomes "token":"<redacted>".
const re2::RE2& JsonSecretMember() {
  // "securityToken": "..." / "token":"..." / "privateKey": "..."; escaped quotes stay inside.
  static const re2::RE2 re(
      R"re(("[^"\\]*(?i:token|private_?key|password)[^"\\]*"\s*:\s*)"(?:[^"\\]|\\.)*")re");
  return re;
}

const re2::RE2& PemPrivateKey() {
  static const re2::RE2 re(
      R"re((?s)-----BEGIN [A-Z0-9 ]*PRIVATE KEY-----.*?(?:-----END [A-Z0-9 ]*PRIVATE KEY-----|$))re");
  return re;
}

// Walks the text line by line, keeping each line ending: "Authorization: Bearer x\r\n" becomes
// "Authorization: <redacted>\r\n", and other lines are copied unchanged.
std::string RedactHeaderLines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    size_t next = end == std::string_view::npos ? text.size() : end + 1;
    std::string_view line = text.substr(pos, next - pos);
    size_t colon = line.find(':');
    if (colon != std::string_view::npos && IsSecretHeader(base::TrimSpace(line.substr(0, colon)))) {
      out.append(line.substr(0, colon + 1));
      out.push_back(' ');
      out.append(kRedactionMarker);
      if (line.size() >= 2 && line[line.size() - 2] == '\r') out.push_back('\r');
      if (line.back() == '\n') out.push_back('\n');
    } else {
      out.append(line);
    }
    pos = next;
  }
  return out;
}

}  // namespace

bool IsSecretHeader(std::string_view name) {
  return base::EqualFold(name, "Authorization") || base::EqualFold(name, "Proxy-Authorization") ||
         base::EqualFold(name, "wmk-obo-token");
}

std::string RedactSecrets(std::string_view text) {
  std::string out = RedactHeaderLines(text);
  static const std::string member_rewrite = "\\1\"" + std::string(kRedactionMarker) + "\"";
  re2::RE2::GlobalReplace(&out, JsonSecretMember(), member_rewrite);
  re2::RE2::GlobalReplace(&out, PemPrivateKey(), std::string(kRedactionMarker));
  return out;
}

}  // namespace zorvex::sdk
