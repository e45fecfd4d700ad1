#include "agent/common/configutil/configutil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <istream>
#include <streambuf>
#include <utility>
#include <vector>

#include "base/file.h"
#include "base/format.h"
#include "base/oserror.h"
#include "base/strings.h"
#include "base/write.h"
#include "yaml-cpp/eventhandler.h"
#include "yaml-cpp/yaml.h"

namespace zorvex::configutil {
namespace {

// The document's text as an input stream, without a copy of it.
class TextBuffer final : public std::streambuf {
 public:
  explicit TextBuffer(std::string_view text) {
    char* begin = const_cast<char*>(text.data());
    setg(begin, begin, begin + text.size());
  }
};

// Thrown out of the parser by the measure, so the pass ends at the first bound passed.
struct Refusal {
  base::Error error;
};

base::Error DecodeError(std::string text) {
  return base::Error(std::move(text), base::ErrorKind::kDecode);
}

// Measures the first document from the parser's events (configutil.h): its nodes and the bytes
// of their texts, each alias counted as the nodes and bytes of the node it names. Nothing is
// kept but one count per anchor and one entry per open anchored collection.
class DocumentMeasure final : public YAML::EventHandler {
 public:
  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t anchor) override { Leaf(anchor, 0); }
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t anchor,
                const std::string& value) override {
    Leaf(anchor, value.size());
  }
  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    // An alias met while the node it names is still open would make the tree a loop.
    if (anchor >= named_.size() || !named_[anchor].closed) {
      throw Refusal{DecodeError(
          base::Sprintf("YAML line %d: an alias inside the node it names", mark.line + 1))};
    }
    Add(named_[anchor].nodes, named_[anchor].bytes);
  }
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    Open(anchor);
  }
  void OnSequenceEnd() override { Close(); }
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    Open(anchor);
  }
  void OnMapEnd() override { Close(); }

 private:
  struct Weight {
    size_t nodes = 0;
    size_t bytes = 0;
    bool closed = false;
  };
  struct OpenNode {
    YAML::anchor_t anchor;
    size_t nodes;
    size_t bytes;
  };

  void Add(size_t nodes, size_t bytes) {
    nodes_ += nodes;
    bytes_ += bytes;
    if (nodes_ > kMaxDocumentNodes) {
      throw Refusal{DecodeError(base::Sprintf(
          "YAML document of more than %d nodes (an alias counts the nodes it repeats)",
          kMaxDocumentNodes))};
    }
    if (bytes_ > kMaxDocumentTextBytes) {
      throw Refusal{DecodeError(base::Sprintf(
          "YAML document with more than %d bytes of text (an alias counts the text it repeats)",
          kMaxDocumentTextBytes))};
    }
  }
  // Anchors are numbered from 1 in the order they appear, one per node at most.
  void Name(YAML::anchor_t anchor, Weight weight) {
    if (anchor == YAML::NullAnchor) return;
    if (anchor >= named_.size()) named_.resize(anchor + 1);
    named_[anchor] = weight;
  }
  void Leaf(YAML::anchor_t anchor, size_t bytes) {
    Add(1, bytes);
    Name(anchor, Weight{1, bytes, true});
  }
  void Open(YAML::anchor_t anchor) {
    open_.push_back(OpenNode{anchor, nodes_, bytes_});
    Add(1, 0);
    Name(anchor, Weight{});
  }
  void Close() {
    if (open_.empty()) return;
    OpenNode node = open_.back();
    open_.pop_back();
    Name(node.anchor, Weight{nodes_ - node.nodes, bytes_ - node.bytes, true});
  }

  size_t nodes_ = 0;
  size_t bytes_ = 0;
  std::vector<Weight> named_;
  std::vector<OpenNode> open_;
};

// Measures the first document of `content`; false when there is none. A bound passed throws
// Refusal, a parse failure YAML::Exception.
bool MeasureFirstDocument(std::string_view content) {
  TextBuffer buffer(content);
  std::istream in(&buffer);
  YAML::Parser parser(in);
  DocumentMeasure measure;
  return parser.HandleNextDocument(measure);
}

// The most "[" and "{" open at once, counted wherever they stand (in texts and comments too), so
// that no quoting can hide one from the count.
base::Status CheckBrackets(std::string_view content) {
  size_t open = 0;
  for (char c : content) {
    if (c == '[' || c == '{') {
      if (++open > kMaxOpenBrackets) {
        return DecodeError(base::Sprintf("YAML document with more than %d brackets open at once",
                                         kMaxOpenBrackets));
      }
    } else if ((c == ']' || c == '}') && open > 0) {
      --open;
    }
  }
  return base::OkStatus();
}

base::Error ParseError(const YAML::Exception& e) {
  return DecodeError(base::Sprintf("YAML line %d: %s", e.mark.line + 1, base::CutText(e.msg)));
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

// What a node holds, for error texts: a text from the file is quoted and cut.
std::string Held(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Map:
      return "a map";
    case YAML::NodeType::Sequence:
      return "a list";
    case YAML::NodeType::Null:
      return "null";
    default:
      break;
  }
  std::string text = base::Sprintf("%q", base::CutText(n.Scalar()));
  return IsPlain(n) ? text : "the quoted text " + text;
}

class Decoder final : public Fields {
 public:
  Decoder(const YAML::Node& node, std::string path, std::optional<base::Error>* error)
      : node_(node), path_(std::move(path)), error_(error) {}

  void Text(std::string_view key, std::string& value) override {
    YAML::Node n;
    if (!Lookup(key, &n)) return;
    if (n.IsNull()) {
      value.clear();
    } else if (n.IsScalar()) {
      value = n.Scalar();
    } else {
      Fail(n, key, "a text");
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
      Fail(n, key, "a text");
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
      Fail(n, key, "a whole number of 64 bits");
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
      Fail(n, key, "true or false");
      return;
    }
    value = v;
  }

 protected:
  void Nested(std::string_view key, const Body& body) override {
    YAML::Node n;
    if (!Lookup(key, &n) || n.IsNull()) return;
    if (!n.IsMap()) {
      Fail(n, key, "a record");
      return;
    }
    Decoder inner(n, Path(key), error_);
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
      Fail(n, key, "a record");
      return;
    }
    Decoder inner(n, Path(key), error_);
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
      Fail(n, key, "a list");
      return;
    }
    resize(n.size());
    for (size_t i = 0; i < n.size() && !error_->has_value(); ++i) {
      YAML::Node element = n[i];
      if (element.IsNull()) continue;
      std::string at = base::Sprintf("%s[%d]", key, i);
      if (!element.IsMap()) {
        Fail(element, at, "a record");
        return;
      }
      Decoder inner(element, Path(at), error_);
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

  // The key's place in the document, as "agent.repos[2].url".
  std::string Path(std::string_view key) const {
    return path_.empty() ? std::string(key) : path_ + "." + std::string(key);
  }

  void Fail(const YAML::Node& n, std::string_view key, std::string_view want) {
    *error_ = DecodeError(base::Sprintf("YAML line %d: %s is %s, not %s", n.Mark().line + 1,
                                        Path(key), Held(n), want));
  }

  YAML::Node node_;
  std::string path_;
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
    return DecodeError(base::Sprintf("YAML document larger than %d bytes", kMaxDocumentBytes));
  }
  if (base::Status brackets = CheckBrackets(content); !brackets.ok()) return brackets;
  {
    YAML::Node root;
    try {
      // The node API cannot tell an empty input from a document that is just null.
      if (!MeasureFirstDocument(content)) {
        return DecodeError("no YAML document: the text is empty or only comments");
      }
      // Nesting deeper than yaml-cpp's fixed limit raises YAML::DeepRecursion, one of the
      // exceptions caught here: a parse failure like any other.
      TextBuffer buffer(content);
      std::istream in(&buffer);
      root = YAML::Load(in);
    } catch (const Refusal& refused) {
      return refused.error;
    } catch (const YAML::Exception& e) {
      return ParseError(e);
    }
    if (root.IsNull()) return base::OkStatus();
    if (!root.IsMap()) {
      return DecodeError(base::Sprintf("YAML line %d: the document is %s, not a record",
                                       root.Mark().line + 1, Held(root)));
    }
    std::optional<base::Error> error;
    try {
      Decoder decoder(root, "", &error);
      describe(decoder);
    } catch (const YAML::Exception& e) {
      return ParseError(e);
    }
    if (error) return std::move(*error);
  }
  // A rewrite of the file writes every key of every entry, and an alias as the text it
  // repeats: what is read here must still be read from the rewritten file at the next start.
  const std::string written = EncodeDocument(describe);
  auto refusedWhenWritten = [](const base::Error& refused) {
    return DecodeError("YAML document whose record, written back with every key, is refused: " +
                       refused.message());
  };
  if (base::Status brackets = CheckBrackets(written); !brackets.ok()) {
    return refusedWhenWritten(brackets.error());
  }
  try {
    MeasureFirstDocument(written);
  } catch (const Refusal& refused) {
    return refusedWhenWritten(refused.error);
  } catch (const YAML::Exception& e) {
    return ParseError(e);
  }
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
  base::Status decoded = DecodeDocument(*content, describe);
  if (!decoded.ok()) {
    return DecodeError(base::Sprintf("decode %s: %s", path, decoded.error().message()));
  }
  return decoded;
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
