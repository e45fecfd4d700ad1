/*
 * Provides request and response bodies that are read in chunks, a shared empty body, size-limited
 * reads, a header map keyed by canonical field names, URL escaping, parsing and formatting, and
 * attaching an HTTP response to an error. StringBody keeps a position that Read advances and Seek
 * moves. Header normalises every key through CanonicalKey, so lookups ignore case. Parse and
 * String work together through raw_path, which keeps an encoding that re-escaping the path would
 * lose.
 */
#include "sdk/core/http.h"

#include <cstdio>
#include <limits>

#include "base/format.h"
#include "base/strings.h"

namespace zorvex::sdk {

base::Result<int64_t> Body::Seek(int64_t, int) {
  // By default a body cannot be repositioned; only overrides such as StringBody support Seek.
  return base::Error("body is not seekable", base::ErrorKind::kInvalidArgument);
}

base::Result<size_t> StringBody::Read(char* buf, size_t n) {
  // Returning 0 signals the end of the body, which is how ReadAll stops.
  if (pos_ >= data_.size()) return size_t{0};
  size_t k = std::min(n, data_.size() - pos_);
  data_.copy(buf, k, pos_);
  pos_ += k;
  return k;
}

base::Result<int64_t> StringBody::Seek(int64_t offset, int whence) {
  // Any whence other than SEEK_SET or SEEK_CUR counts from the end. With 10 bytes, Seek(-3,
  // SEEK_END) gives 7. A target past the end is accepted, and Read then returns 0.
  int64_t base = whence == SEEK_SET   ? 0
                 : whence == SEEK_CUR ? static_cast<int64_t>(pos_)
                                      : static_cast<int64_t>(data_.size());
  int64_t target = base + offset;
  if (target < 0) return base::Error("seek: negative position", base::ErrorKind::kInvalidArgument);
  pos_ = static_cast<size_t>(target);
  return target;
}

std::shared_ptr<Body> MakeStringBody(std::string data) {
  return std::make_shared<StringBody>(std::move(data));
}

namespace {

class NoBodyType final : public Body {
 public:
  base::Result<size_t> Read(char*, size_t) override { return size_t{0}; }
};

}  // namespace

std::shared_ptr<Body> NoBody() {
  // A single shared instance, so IsNoBody can test pointer identity.
  static const std::shared_ptr<Body> instance = std::make_shared<NoBodyType>();
  return instance;
}

// Only NoBody() itself matches; some other empty body does not.
bool IsNoBody(const std::shared_ptr<Body>& body) { return body != nullptr && body == NoBody(); }

base::Result<std::string> ReadAll(Body& body) {
  return ReadAll(body, std::numeric_limits<size_t>::max());
}

base::Result<std::string> ReadAll(Body& body, size_t maxBytes) {
  std::string out;
  char buf[32 * 1024];
  while (true) {
    auto n = body.Read(buf, sizeof buf);
    if (!n.ok()) return n.error();
    if (*n == 0) return out;
    // Written as a subtraction so the sum cannot overflow, and out.size() never exceeds maxBytes,
    // so the subtraction cannot wrap either. With maxBytes = 100, 90 bytes read and a 20-byte
    // chunk: 20 > 10, so the read fails even if the body would have ended there. A chunk that
    // exactly fills the limit is accepted.
    if (*n > maxBytes - out.size()) {
      return base::Error(base::Sprintf("response body larger than %d bytes", maxBytes),
                         base::ErrorKind::kDecode);
    }
    out.append(buf, *n);
  }
}

namespace {

bool ValidHeaderFieldByte(char c) {
  // These are the token characters HTTP allows in field names.
  static const std::string_view kSpecial = "!#$%&'*+-.^_`|~";
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         kSpecial.find(c) != std::string_view::npos;
}

}  // namespace

std::string Header::CanonicalKey(std::string_view key) {
  for (char c : key) {
    // A key holding any other byte, such as a space, is stored as it is.
    if (!ValidHeaderFieldByte(c)) return std::string(key);
  }
  std::string out(key);
  bool upper = true;
  // The first letter and each letter right after '-' are upper-cased; all other letters are
  // lower-cased. "content-TYPE" becomes "Content-Type", and "x-1abc" becomes "X-1abc".
  for (auto& c : out) {
    if (upper && c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 'a' + 'A');
    else if (!upper && c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

std::string Header::Get(std::string_view key) const {
  auto it = values_.find(CanonicalKey(key));
  // An absent key and an empty value both give "", so use Has or Values to tell them apart.
  if (it == values_.end() || it->second.empty()) return {};
  return it->second.front();
}

const std::vector<std::string>* Header::Values(std::string_view key) const {
  auto it = values_.find(CanonicalKey(key));
  // The pointer refers to the header's own storage and lasts only while the key is not deleted.
  return it == values_.end() ? nullptr : &it->second;
}

void Header::Set(std::string_view key, std::string value) {
  // Set replaces every earlier value of the key; Add keeps them and appends.
  values_[CanonicalKey(key)] = {std::move(value)};
}

void Header::Add(std::string_view key, std::string value) {
  values_[CanonicalKey(key)].push_back(std::move(value));
}

void Header::Del(std::string_view key) { values_.erase(CanonicalKey(key)); }

bool Header::Has(std::string_view key) const { return values_.count(CanonicalKey(key)) > 0; }

namespace {

enum class Mode { kPath, kPathSegment, kQueryComponent };

bool ShouldEscape(unsigned char c, Mode mode) {
  // Unreserved characters are never escaped. The reserved set below depends on the mode, and every
  // other byte, including bytes of 0x80 and above, is escaped.
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return false;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
      return false;
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '?':
    case '@':
      switch (mode) {
        case Mode::kPath:
          return c == '?';
        case Mode::kPathSegment:
          return c == '/' || c == ';' || c == ',' || c == '?';
        case Mode::kQueryComponent:
          return true;
      }
  }
  return true;
}

std::string Escape(std::string_view s, Mode mode) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    // In a query component, "a b/c" becomes "a+b%2Fc"; as a path segment it becomes "a%20b%2Fc".
    if (c == ' ' && mode == Mode::kQueryComponent) {
      out.push_back('+');
    } else if (ShouldEscape(c, mode)) {
      out.push_back('%');
      // The high nibble is written first, then the low one, in upper-case hex.
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string QueryEscape(std::string_view s) { return Escape(s, Mode::kQueryComponent); }
std::string PathEscape(std::string_view s) { return Escape(s, Mode::kPathSegment); }

base::Result<std::string> Unescape(std::string_view s, bool query) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '%') {
      // '%' must be followed by two hex digits. "%4" at the end fails, and the error quotes up to
      // three bytes starting at the '%'.
      if (i + 2 >= s.size() || HexVal(s[i + 1]) < 0 || HexVal(s[i + 2]) < 0) {
        std::string bad(s.substr(i, std::min<size_t>(3, s.size() - i)));
        return base::Errorf("invalid URL escape %q", bad)
            .WithKind(base::ErrorKind::kInvalidArgument);
      }
      out.push_back(static_cast<char>(HexVal(s[i + 1]) * 16 + HexVal(s[i + 2])));
      i += 2;
    } else if (s[i] == '+' && query) {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::string URL::EscapedPath() const {
  // raw_path is kept only while it still decodes to path, which preserves an encoding such as
  // "%2F" inside a segment. Otherwise path is escaped afresh.
  if (!raw_path.empty()) {
    auto un = Unescape(raw_path, false);
    if (un.ok() && *un == path) return raw_path;
  }
  if (path == "*") return "*";
  return Escape(path, Mode::kPath);
}

std::string URL::String() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (!scheme.empty() || !host.empty()) out += "//" + host;
  std::string p = EscapedPath();
  if (!p.empty() && p[0] != '/' && !host.empty()) out += '/';
  out += p;
  if (!raw_query.empty()) out += "?" + raw_query;
  return out;
}

base::Result<URL> URL::Parse(std::string_view text) {
  URL u;
  std::string_view rest = text;
  size_t hash = rest.find('#');
  if (hash != std::string_view::npos) rest = rest.substr(0, hash);
  size_t q = rest.find('?');
  if (q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  size_t colon = rest.find(':');
  size_t slash = rest.find('/');
  if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash) &&
      colon > 0) {
    u.scheme = base::ToLower(rest.substr(0, colon));
    rest = rest.substr(colon + 1);
  }
  if (rest.substr(0, 2) == "//") {
    rest = rest.substr(2);
    size_t end = rest.find('/');
    u.host = std::string(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  auto path = Unescape(rest, false);
  if (!path.ok()) return base::Errorf("parse %q: %v", std::string(text), path.error());
  u.path = *path;
  if (Escape(u.path, Mode::kPath) != rest) u.raw_path = std::string(rest);
  return u;
}

std::shared_ptr<Response> ResponseOf(const base::Error& err) {
  const auto* detail = err.As<ResponseErrorDetail>();
  // The result is null when As finds no ResponseErrorDetail on the error.
  return detail != nullptr ? detail->ErrorResponse() : nullptr;
}

base::Error WithResponse(base::Error err, std::shared_ptr<Response> response) {
  // The first response attached is the one kept; a null response leaves the error unchanged.
  if (response == nullptr || ResponseOf(err) != nullptr) return err;
  auto detail = std::make_shared<const ResponseDetail>(std::move(response));
  if (err.detail() == nullptr) return std::move(err).WithDetail(std::move(detail));
  // An existing detail is not overwritten: the error is wrapped in a new one with the same message
  // and kind, with the original as its cause, and the response detail goes on the wrapper.
  base::Error outer(err.message(), err.kind());
  return std::move(outer).WithCause(std::move(err)).WithDetail(std::move(detail));
}

}  // namespace zorvex::sdk
