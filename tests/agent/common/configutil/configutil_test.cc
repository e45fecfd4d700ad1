/*
 * Tests a YAML decoder and encoder that are driven by a schema. Each Describe function names a
 * struct's fields on a Fields object, and the same description drives DecodeDocument,
 * EncodeDocument, loadConfig and UpdateConfig. Decoding walks the schema in its own order, not the
 * file's, and stops at the first field that fails. Its error gives the YAML line and a dotted path
 * such as items[1] or inner.label. Other tests pin the bounds on nodes, text, open brackets and
 * document size, the handling of nulls and absent keys, and file updates that keep the file's mode
 * and write through a symbolic link.
 */
#include "agent/common/configutil/configutil.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "testing/temp_dir.h"

namespace zorvex::configutil {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// name is optional so the tests can tell an absent key, which leaves nullopt, from a present one;
// weight starts at 0.
struct Item {
  std::optional<std::string> name;
  int64_t weight = 0;
};

struct Inner {
  std::string label;
};

// Covers text, 64-bit integer, bool, nested record, list of records and optional record; last is
// described after number, so the stop-at-first-error test can show it untouched.
struct Sample {
  std::string text;
  int64_t number = 0;
  bool flag = false;
  Inner inner;
  std::vector<Item> items;
  std::optional<Inner> extra;
  int64_t last = 0;
};

void DescribeItem(Fields& f, Item& i) {
  f.OptionalText("name", i.name);
  f.Int64("weight", i.weight);
}
void DescribeInner(Fields& f, Inner& i) { f.Text("label", i.label); }
// The order of these calls is the schema order: decoding visits fields and encoding writes them in
// this sequence, so a failure in number leaves flag, inner and every later field unvisited.
void DescribeSample(Fields& f, Sample& s) {
  f.Text("text", s.text);
  f.Int64("number", s.number);
  f.Bool("flag", s.flag);
  f.Record("inner", s.inner, DescribeInner);
  f.List("items", s.items, DescribeItem);
  f.OptionalRecord("extra", s.extra, DescribeInner);
  f.Int64("last", s.last);
}

// Lets each test decode straight into a Sample; the callback describes s on whatever Fields
// instance DecodeDocument passes it.
base::Status Decode(std::string_view yaml, Sample& s) {
  return DecodeDocument(yaml, [&](Fields& f) { DescribeSample(f, s); });
}

// The unknown keys, top-level unknown and inner.other, are ignored; integers take a sign and hex,
// so 0x10 gives 16 and +9 gives 9; the item without name keeps nullopt.
TEST(DecodeTest, FillsEveryKind) {
  Sample s;
  ASSERT_TRUE(Decode(R"(
unknown: [1, 2]
text: plain words
number: -42
flag: true
inner: {label: in, other: x}
items:
  - name: a
    weight: 0x10
  - weight: 7
extra:
  label: ex
last: +9
)",
                     s)
                  .ok());
  EXPECT_EQ(s.text, "plain words");
  EXPECT_EQ(s.number, -42);
  EXPECT_TRUE(s.flag);
  EXPECT_EQ(s.inner.label, "in");
  ASSERT_EQ(s.items.size(), 2u);
  EXPECT_EQ(s.items[0].name, "a");
  EXPECT_EQ(s.items[0].weight, 16);
  EXPECT_EQ(s.items[1].name, std::nullopt);
  EXPECT_EQ(s.items[1].weight, 7);
  ASSERT_TRUE(s.extra.has_value());
  EXPECT_EQ(s.extra->label, "ex");
  EXPECT_EQ(s.last, 9);
}

// Text fields keep scalars as written even when they read like booleans or octal: yes, 010 and off
// stay texts.
TEST(DecodeTest, TextsStayTexts) {
  Sample s;
  ASSERT_TRUE(Decode("text: yes\ninner:\n  label: 010\nitems:\n  - name: off\n", s).ok());
  EXPECT_EQ(s.text, "yes");
  EXPECT_EQ(s.inner.label, "010");
  EXPECT_EQ(s.items[0].name, "off");
}

TEST(DecodeTest, StopsAtTheFirstBadFieldInSchemaOrder) {
  Sample s;
  s.last = 5;
  // `last` comes first in the file but after `number` in the schema: it is not reached.
  auto status = Decode("last: 1\ntext: kept\nnumber: \"abc\"\nflag: true\n", s);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message(),
            "YAML line 3: number is the quoted text \"abc\", not a whole number of 64 bits");
  EXPECT_TRUE(status.error().Is(base::ErrorKind::kDecode));
  EXPECT_EQ(s.text, "kept");
  EXPECT_FALSE(s.flag);
  EXPECT_EQ(s.last, 5);
}

TEST(DecodeTest, Errors) {
  struct Case {
    std::string yaml;
    std::string message;
  };
  // A quoted "7200" is a text and is refused as a number; 99999999999999999999 is beyond 64 bits;
  // a 1000-byte value is shown as its first 241 bytes followed by the full length.
  const Case cases[] = {
      {"", "no YAML document: the text is empty or only comments"},
      {"# only a comment\n", "no YAML document: the text is empty or only comments"},
      {"number: 12abc\n", "YAML line 1: number is \"12abc\", not a whole number of 64 bits"},
      {"number: \"7200\"\n",
       "YAML line 1: number is the quoted text \"7200\", not a whole number of 64 bits"},
      {"number: 99999999999999999999\n",
       "YAML line 1: number is \"99999999999999999999\", not a whole number of 64 bits"},
      {"number: [1]\n", "YAML line 1: number is a list, not a whole number of 64 bits"},
      {"flag: maybe\n", "YAML line 1: flag is \"maybe\", not true or false"},
      {"text: {a: b}\n", "YAML line 1: text is a map, not a text"},
      {"inner: word\n", "YAML line 1: inner is \"word\", not a record"},
      {"inner:\n  label: [x]\n", "YAML line 2: inner.label is a list, not a text"},
      {"items: {a: b}\n", "YAML line 1: items is a map, not a list"},
      {"items:\n  - weight: 1\n  - [x]\n", "YAML line 3: items[1] is a list, not a record"},
      {"items:\n  - weight: x\n",
       "YAML line 2: items[0].weight is \"x\", not a whole number of 64 bits"},
      {"just a scalar\n", "YAML line 1: the document is \"just a scalar\", not a record"},
      // A text from the file is cut in the error.
      {"number: " + std::string(1000, 'y') + "\n",
       "YAML line 1: number is \"" + std::string(241, 'y') +
           "...(1000 bytes)\", not a whole number of 64 bits"},
      {"text: [unclosed\n", ""},
  };
  // The unclosed bracket is the only case with an empty message, and for it only the "YAML line "
  // prefix is checked.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    Sample s;
    auto status = Decode(c.yaml, s);
    ASSERT_FALSE(status.ok());
    if (c.message.empty()) {
      EXPECT_THAT(status.error().message(), HasSubstr("YAML line "));
    } else {
      EXPECT_EQ(status.error().message(), c.message);
    }
  }
}

// Joins n copies of piece with separator; n of 0 gives an empty string, and an empty separator
// builds runs such as [[[.
std::string Repeat(std::string_view piece, size_t n, std::string_view separator = ", ") {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) out += separator;
    out += piece;
  }
  return out;
}

// Each bound refuses a document just past it and lets one at it through; an alias counts the
// nodes and the text of the node it names.
TEST(BoundsTest, EachBoundJustPastItAndOnlyThere) {
  const std::string tooManyNodes =
      "YAML document of more than 2048 nodes (an alias counts the nodes it repeats)";
  const std::string tooMuchText =
      "YAML document with more than 131072 bytes of text (an alias counts the text it repeats)";
  const std::string anchored63 = "a: &a [" + Repeat("0", 63) + "]\n";  // 64 nodes
  const std::string text1024 = "a: &a " + std::string(1024, 't') + "\n";
  struct Case {
    std::string label;
    std::string yaml;
    std::string refusal;  // empty: decodes
  };
  // Alias bomb, traced: a is 11 nodes, b is 1 + 10 × 11 = 111, c is 1 + 10 × 111 = 1111 and d is 1
  // + 10 × 1111 = 11111, far past 2048 before items: *d adds more. Written back, each null entry
  // becomes a map with two keys and two values, which is five nodes: 400 × 5 = 2000 fits and 500 ×
  // 5 = 2500 does not. For the size cap, "text: kept\n#" is 12 bytes, so 12 + (kMaxDocumentBytes -
  // 13) + 1 is exactly the cap, and one more byte exceeds it.
  const Case cases[] = {
      // The map, its key and the list: three nodes besides the elements.
      {"2048 nodes", "other: [" + Repeat("0", 2045) + "]\n", ""},
      {"2049 nodes", "other: [" + Repeat("0", 2046) + "]\n", tooManyNodes},
      // 4 + 31 x 64 nodes, then 4 + 32 x 64.
      {"aliases within the node bound", anchored63 + "b: [" + Repeat("*a", 30) + "]\n", ""},
      {"aliases past the node bound", anchored63 + "b: [" + Repeat("*a", 31) + "]\n", tooManyNodes},
      // Keys count as text: 2 + 127 x 1024 bytes, then 2 + 128 x 1024.
      {"aliases within the text bound", text1024 + "b: [" + Repeat("*a", 126) + "]\n", ""},
      {"aliases past the text bound", text1024 + "b: [" + Repeat("*a", 127) + "]\n", tooMuchText},
      {"texts past the text bound", "a: " + std::string(128 << 10, 't') + "\n", tooMuchText},
      {"alias bomb",
       "a: &a [x, x, x, x, x, x, x, x, x, x]\nb: &b [*a, *a, *a, *a, *a, *a, *a, *a, *a, *a]\n"
       "c: &c [*b, *b, *b, *b, *b, *b, *b, *b, *b, *b]\n"
       "d: &d [*c, *c, *c, *c, *c, *c, *c, *c, *c, *c]\nitems: *d\n",
       tooManyNodes},
      // Entries written back in full: five nodes each, and the record's other keys.
      {"entries written back within the node bound", "items: [" + Repeat("~", 400) + "]\n", ""},
      {"entries written back past the node bound", "items: [" + Repeat("~", 500) + "]\n",
       "YAML document whose record, written back with every key, is refused: " + tooManyNodes},
      // Brackets open at once, wherever they stand.
      {"64 brackets open", "other: " + Repeat("[", 64, "") + Repeat("]", 64, "") + "\n", ""},
      {"65 brackets open", "other: " + Repeat("[", 65, "") + Repeat("]", 65, "") + "\n",
       "YAML document with more than 64 brackets open at once"},
      {"65 brackets in a comment", "# " + Repeat("{", 65, "") + "\ntext: x\n",
       "YAML document with more than 64 brackets open at once"},
      {"alias inside the node it names", "items:\n  - &a {name: [*a]}\n",
       "YAML line 2: an alias inside the node it names"},
      {"a comment up to the size cap",
       "text: kept\n#" + std::string(kMaxDocumentBytes - 13, 'c') + "\n", ""},
      {"one byte over the size cap",
       "text: kept\n#" + std::string(kMaxDocumentBytes - 12, 'c') + "\n",
       "YAML document larger than 1048576 bytes"},
  };
  // An empty refusal means the document must decode; otherwise the exact message and the kDecode
  // kind are both checked.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Sample s;
    base::Status status = Decode(c.yaml, s);
    if (c.refusal.empty()) {
      EXPECT_TRUE(status.ok()) << status.error().message();
    } else {
      ASSERT_FALSE(status.ok());
      EXPECT_EQ(status.error().message(), c.refusal);
      EXPECT_TRUE(status.error().Is(base::ErrorKind::kDecode));
    }
  }
}

// A null or empty value resets its field: text to "", number to 0, items cleared and extra
// emptied. The absent key inner keeps its earlier label.
TEST(DecodeTest, NullsAndAbsentKeys) {
  Sample s;
  s.text = "old";
  s.number = 3;
  s.items = {Item{"x", 1}};
  s.extra = Inner{"e"};
  s.inner.label = "keep";
  ASSERT_TRUE(Decode("text: ~\nnumber:\nitems: null\nextra: null\n", s).ok());
  EXPECT_EQ(s.text, "");
  EXPECT_EQ(s.number, 0);
  EXPECT_TRUE(s.items.empty());
  EXPECT_FALSE(s.extra.has_value());
  EXPECT_EQ(s.inner.label, "keep");
  // A document that is null decodes to nothing at all.
  EXPECT_TRUE(Decode("~\n", s).ok());
  // Only the first document counts.
  ASSERT_TRUE(Decode("text: one\n---\ntext: [broken\n", s).ok());
  EXPECT_EQ(s.text, "one");
}

// The texts would read as other kinds if written bare: yes, 123, and one holding a colon, a hash,
// a newline, quotes and a two-byte UTF-8 character. The INT64 extremes must survive the round
// trip, and the empty extra is written yet decodes as absent.
TEST(EncodeTest, RoundTripKeepsTrickyTexts) {
  Sample in;
  in.text = "yes";
  in.number = INT64_MIN;
  in.flag = true;
  in.inner.label = "";
  in.items = {Item{"123", 1}, Item{std::nullopt, -2}, Item{"a: b # c\n\"q\" \xc3\xa9", 0}};
  in.last = INT64_MAX;
  std::string yaml = EncodeDocument([&](Fields& f) { DescribeSample(f, in); });
  // Every key is written, in schema order.
  size_t pos = 0;
  // Each key is searched from where the previous one was found, so the check fails if any key is
  // missing or out of order.
  for (std::string key : {"text:", "number:", "flag:", "inner:", "items:", "extra:", "last:"}) {
    size_t at = yaml.find(key, pos);
    ASSERT_NE(at, std::string::npos) << key << " in\n" << yaml;
    pos = at;
  }
  Sample out;
  ASSERT_TRUE(Decode(yaml, out).ok()) << yaml;
  EXPECT_EQ(out.text, "yes");
  EXPECT_EQ(out.number, INT64_MIN);
  EXPECT_TRUE(out.flag);
  EXPECT_EQ(out.inner.label, "");
  ASSERT_EQ(out.items.size(), 3u);
  EXPECT_EQ(out.items[0].name, "123");
  EXPECT_EQ(out.items[1].name, std::nullopt);
  EXPECT_EQ(out.items[1].weight, -2);
  EXPECT_EQ(out.items[2].name, in.items[2].name);
  EXPECT_FALSE(out.extra.has_value());
  EXPECT_EQ(out.last, INT64_MAX);
}

// The whole Sample is written back: the old file's comment and unknown key are dropped, text is
// written quoted, the 0600 mode is kept and only conf.yml remains in the directory.
TEST(StoreTest, RewritesAnExistingFileInPlaceOfTheOld) {
  testing::TempDir dir;
  std::string path = dir.WriteFile("conf.yml", "text: old\n# a comment\nunknown: 1\n", 0600);
  Sample s;
  s.text = "new";
  ASSERT_TRUE(UpdateConfig(path, s, DescribeSample).ok());
  std::string content = testing::ReadFile(path);
  EXPECT_THAT(content, HasSubstr("text: \"new\""));
  EXPECT_THAT(content, ::testing::Not(HasSubstr("unknown")));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // No temporary file is left beside it.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    names.push_back(e.path().filename());
  }
  EXPECT_THAT(names, ElementsAre("conf.yml"));
}

// A missing file is refused with a kNotFound error that names the open step and the path, and no
// file is created.
TEST(StoreTest, MissingFileIsAnErrorAndNotCreated) {
  testing::TempDir dir;
  Sample s;
  auto status = UpdateConfig(dir.Join("absent.yml"), s, DescribeSample);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message(),
            "open " + dir.Join("absent.yml") + ": no such file or directory");
  EXPECT_TRUE(status.error().Is(base::ErrorKind::kNotFound));
  EXPECT_FALSE(std::filesystem::exists(dir.Join("absent.yml")));
}

// After the update the link is still a symbolic link, and the target file holds the new text.
TEST(StoreTest, WritesThroughASymbolicLink) {
  testing::TempDir dir;
  std::string target = dir.WriteFile("real/conf.yml", "text: old\n");
  ASSERT_EQ(::symlink(target.c_str(), dir.Join("link.yml").c_str()), 0);
  Sample s;
  s.text = "via link";
  ASSERT_TRUE(UpdateConfig(dir.Join("link.yml"), s, DescribeSample).ok());
  EXPECT_TRUE(std::filesystem::is_symlink(dir.Join("link.yml")));
  Sample back;
  ASSERT_TRUE(loadConfig(target, back, DescribeSample).ok());
  EXPECT_EQ(back.text, "via link");
}

// Decode errors are prefixed with "decode <path>: ", and a file one byte past kMaxDocumentBytes is
// refused with a "read" error.
TEST(LoadTest, ErrorsNameTheFile) {
  testing::TempDir dir;
  Sample s;
  std::string bad = dir.WriteFile("bad.yml", "number: abc\n");
  auto status = loadConfig(bad, s, DescribeSample);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message(),
            "decode " + bad + ": YAML line 1: number is \"abc\", not a whole number of 64 bits");
  std::string large = dir.WriteFile("large.yml", std::string(kMaxDocumentBytes + 1, '#'));
  status = loadConfig(large, s, DescribeSample);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message(), "read " + large + ": larger than 1048576 bytes");
}

TEST(LoadTest, MissingFile) {
  testing::TempDir dir;
  Sample s;
  auto status = loadConfig(dir.Join("nope.yml"), s, DescribeSample);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message(),
            "open " + dir.Join("nope.yml") + ": no such file or directory");
}

}  // namespace
}  // namespace zorvex::configutil
