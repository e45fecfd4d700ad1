#include "agent/common/configutil/configutil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <sstream>
#include <utility>

#include "base/file.h"
#include "base/format.h"
#include "base/oserror.h"
#include "base/strings.h"
#include "base/write.h"
#include "yaml-cpp/eventhandler.h"
#include "yaml-cpp/yaml.h"

namespace zorvex::configutil {
namespace {

// Counts whether the input holds a document at all; the node API cannot tell an empty input
// from a document that is just null.
class DocumentProbe final : public YAML::EventHandler {
 public:
  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t,
                const std::string&) override {}
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                       YAML::EmitterStyle::value) override {}
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                  YAML::EmitterStyle::value) override {}
  void OnMapEnd() override {}
};

bool HasDocument(std::string_view content) {
  std::istringstream in{std::string(content)};
  YAML::Parser parser(in);
  DocumentProbe probe;
  return parser.HandleNextDocument(probe);
}

bool IsPlain(const YAML::Node& n) { return n.Tag() == "?"; }

bool ParseInt64(std::string_view s, int64_t* out) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  } else if (s.size() > 2 && s[0] == '0' && (s[1] == 'o' || s[1] == 'O')) {
    base = 8;
    s.remove_prefix(2);
  }
  if (s.empty()) return false;
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude, base);
  if (ec != std::errc() || end != s.data() + s.size()) return false;
  if (negative) {
    if (magnitude > static_cast<uint64_t>(INT64_MAX) + 1) return false;
    *out = static_cast<int64_t>(0 - magnitude);
  } else {
    if (magnitude > static_cast<uint64_t>(INT64_MAX)) return false;
    *out = static_cast<int64_t>(magnitude);
  }
  return true;
}

// The YAML tag a node would resolve to, for error texts.
std::string TagOf(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Map:
      return "!!map";
    case YAML::NodeType::Sequence:
      return "!!seq";
    case YAML::NodeType::Null:
      return "!!null";
    default:
      break;
  }
  if (!IsPlain(n)) return "!!str";
  int64_t i = 0;
  if (ParseInt64(n.Scalar(), &i)) return "!!int";
  bool b = false;
  if (YAML::convert<bool>::decode(n, b)) return "!!bool";
  return "!!str";
}

class Decoder final : public Fields {
 public:
  Decoder(const YAML::Node& node, std::optional<base::Error>* error) : node_(node), error_(error) {}

  void Text(std::string_view key, std::string& value) override {
    YAML::Node n;
    if (!Lookup(key, &n)) return;
    if (n.IsNull()) {
      value.clear();
    } else if (n.IsScalar()) {
      value = n.Scalar();
    } else {
      Fail(n, "string");
    }
  }

  void OptionalText(std::string_view key, std::optional<std::string>& value) override {
    YAML::Node n;
    if (!Lookup(key, &n)) return;
    if (n.IsNull()) {
      value.reset();
    } else if (n.IsScalar()) {
      value = n.Scalar();
    } else {
      Fail(n, "string");
    }
  }

  void Int64(std::string_view key, int64_t& value) override {
    YAML::Node n;
    if (!Lookup(key, &n)) return;
    if (n.IsNull()) {
      value = 0;
      return;
    }
    int64_t v = 0;
    if (!n.IsScalar() || !IsPlain(n) || !ParseInt64(n.Scalar(), &v)) {
      Fail(n, "int64");
      return;
    }
    value = v;
  }

  void Bool(std::string_view key, bool& value) override {
    YAML::Node n;
    if (!Lookup(key, &n)) return;
    if (n.IsNull()) {
      value = false;
      return;
    }
    bool v = false;
    if (!n.IsScalar() || !IsPlain(n) || !YAML::convert<bool>::decode(n, v)) {
      Fail(n, "bool");
      return;
    }
    value = v;
  }

 protected:
  void Nested(std::string_view key, const Body& body) override {
    YAML::Node n;
    if (!Lookup(key, &n) || n.IsNull()) return;
    if (!n.IsMap()) {
      Fail(n, "a record");
      return;
    }
    Decoder inner(n, error_);
    body(inner);
  }

  void OptionalNested(std::string_view key, bool /*present*/, const Body& body,
                      const std::function<void()>& clear) override {
    YAML::Node n;
    if (!Lookup(key, &n)) return;
    if (n.IsNull()) {
      clear();
      return;
    }
    if (!n.IsMap()) {
      Fail(n, "a record");
      return;
    }
    Decoder inner(n, error_);
    body(inner);
  }

  void Sequence(std::string_view key, size_t /*size*/, const std::function<void(size_t)>& resize,
                const std::function<void(size_t, Fields&)>& item) override {
    YAML::Node n;
    if (!Lookup(key, &n)) return;
    if (n.IsNull()) {
      resize(0);
      return;
    }
    if (!n.IsSequence()) {
      Fail(n, "a list");
      return;
    }
    resize(n.size());
    for (size_t i = 0; i < n.size() && !error_->has_value(); ++i) {
      YAML::Node element = n[i];
      if (element.IsNull()) continue;
      if (!element.IsMap()) {
        Fail(element, "a record");
        return;
      }
      Decoder inner(element, error_);
      item(i, inner);
    }
  }

 private:
  // Finds the value of `key`; false when decoding has already failed or the key is absent.
  bool Lookup(std::string_view key, YAML::Node* out) const {
    if (error_->has_value()) return false;
    const YAML::Node& map = node_;
    YAML::Node n = map[std::string(key)];
    if (!n.IsDefined()) return false;
    *out = n;
    return true;
  }

  void Fail(const YAML::Node& n, std::string_view into) {
    std::string what = TagOf(n);
    if (n.IsScalar()) what += " `" + n.Scalar() + "`";
    *error_ =
        base::Errorf("yaml: line %d: cannot unmarshal %s into %s", n.Mark().line + 1, what, into)
            .WithKind(base::ErrorKind::kDecode);
  }

  YAML::Node node_;
  std::optional<base::Error>* error_;
};

class Encoder final : public Fields {
 public:
  explicit Encoder(YAML::Emitter& out) : out_(out) {}

  void Text(std::string_view key, std::string& value) override {
    Key(key);
    out_ << YAML::DoubleQuoted << value;
  }
  void OptionalText(std::string_view key, std::optional<std::string>& value) override {
    Key(key);
    if (value) {
      out_ << YAML::DoubleQuoted << *value;
    } else {
      out_ << YAML::Null;
    }
  }
  void Int64(std::string_view key, int64_t& value) override {
    Key(key);
    out_ << value;
  }
  void Bool(std::string_view key, bool& value) override {
    Key(key);
    out_ << YAML::TrueFalseBool << value;
  }

 protected:
  void Nested(std::string_view key, const Body& body) override {
    Key(key);
    out_ << YAML::BeginMap;
    body(*this);
    out_ << YAML::EndMap;
  }
  void OptionalNested(std::string_view key, bool present, const Body& body,
                      const std::function<void()>& /*clear*/) override {
    if (present) {
      Nested(key, body);
      return;
    }
    Key(key);
    out_ << YAML::Null;
  }
  void Sequence(std::string_view key, size_t size, const std::function<void(size_t)>& /*resize*/,
                const std::function<void(size_t, Fields&)>& item) override {
    Key(key);
    if (size == 0) {
      out_ << YAML::Flow << YAML::BeginSeq << YAML::EndSeq;
      return;
    }
    out_ << YAML::BeginSeq;
    for (size_t i = 0; i < size; ++i) {
      out_ << YAML::BeginMap;
      item(i, *this);
      out_ << YAML::EndMap;
    }
    out_ << YAML::EndSeq;
  }

 private:
  void Key(std::string_view key) { out_ << YAML::Key << std::string(key) << YAML::Value; }

  YAML::Emitter& out_;
};

}  // namespace

base::Status DecodeDocument(std::string_view content, const Description& describe) {
  if (content.size() > kMaxDocumentBytes) {
    return base::Errorf("yaml: document larger than %d bytes", kMaxDocumentBytes)
        .WithKind(base::ErrorKind::kDecode);
  }
  YAML::Node root;
  try {
    // Nesting deeper than yaml-cpp's fixed limit raises YAML::DeepRecursion, one of the
    // exceptions caught here: a parse failure like any other.
    root = YAML::Load(std::string(content));
    if (root.IsNull() && !HasDocument(content)) {
      return base::Error("EOF", base::ErrorKind::kDecode);
    }
  } catch (const YAML::Exception& e) {
    return base::Errorf("yaml: line %d: %s", e.mark.line + 1, e.msg)
        .WithKind(base::ErrorKind::kDecode);
  }
  if (root.IsNull()) return base::OkStatus();
  std::optional<base::Error> error;
  if (!root.IsMap()) {
    std::string what = TagOf(root);
    if (root.IsScalar()) what += " `" + root.Scalar() + "`";
    return base::Errorf("yaml: line %d: cannot unmarshal %s into a record", root.Mark().line + 1,
                        what)
        .WithKind(base::ErrorKind::kDecode);
  }
  try {
    Decoder decoder(root, &error);
    describe(decoder);
  } catch (const YAML::Exception& e) {
    return base::Errorf("yaml: %s", e.what()).WithKind(base::ErrorKind::kDecode);
  }
  if (error) return std::move(*error);
  return base::OkStatus();
}

std::string EncodeDocument(const Description& describe) {
  YAML::Emitter out;
  out << YAML::BeginMap;
  Encoder encoder(out);
  describe(encoder);
  out << YAML::EndMap;
  std::string text = out.c_str();
  text.push_back('\n');
  return text;
}

base::Status LoadDocument(const std::string& path, const Description& describe) {
  auto content = base::ReadFile(path, kMaxDocumentBytes);
  if (!content.ok()) return content.error();
  return DecodeDocument(*content, describe);
}

base::Status StoreDocument(const std::string& path, const Description& describe) {
  // The file must exist and be writable, as when it is opened for rewriting in place.
  struct stat st {};
  {
    base::UniqueFd existing(::open(path.c_str(), O_RDWR | O_CLOEXEC));
    if (existing.get() < 0) return base::PathError("open", path, errno);
    if (::fstat(existing.get(), &st) != 0) return base::PathError("stat", path, errno);
  }
  // Replace the file a symbolic link points at, not the link.
  std::string target = path;
  if (char* real = ::realpath(path.c_str(), nullptr)) {
    target = real;
    std::free(real);
  }
  std::string content = EncodeDocument(describe);

  std::string tmp =
      base::JoinPath({base::DirName(target), "." + base::BaseName(target) + ".tmp-XXXXXX"});
  base::UniqueFd fd(::mkostemp(tmp.data(), O_CLOEXEC));
  if (fd.get() < 0) return base::PathError("open", tmp, errno);
  auto fail = [&](base::Error e) -> base::Status {
    fd.reset();
    ::unlink(tmp.c_str());
    return e;
  };
  if (auto s = base::WriteAll(fd.get(), content, target); !s.ok()) return fail(s.error());
  if (::fchmod(fd.get(), st.st_mode & 07777) != 0)
    return fail(base::PathError("chmod", tmp, errno));
  // Keeping the owner needs privileges; without them the file belongs to the writer.
  if (::fchown(fd.get(), st.st_uid, st.st_gid) != 0 && errno != EPERM) {
    return fail(base::PathError("chown", tmp, errno));
  }
  if (::fsync(fd.get()) != 0) return fail(base::PathError("sync", tmp, errno));
  if (::close(fd.release()) != 0) {
    ::unlink(tmp.c_str());
    return base::PathError("close", tmp, errno);
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return base::PathError("rename", target, err);
  }
  base::UniqueFd dir(::open(base::DirName(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());
  return base::OkStatus();
}

}  // namespace zorvex::configutil
