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

struct Item {
  std::optional<std::string> name;
  int64_t weight = 0;
};

struct Inner {
  std::string label;
};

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
void DescribeSample(Fields& f, Sample& s) {
  f.Text("text", s.text);
  f.Int64("number", s.number);
  f.Bool("flag", s.flag);
  f.Record("inner", s.inner, DescribeInner);
  f.List("items", s.items, DescribeItem);
  f.OptionalRecord("extra", s.extra, DescribeInner);
  f.Int64("last", s.last);
}

base::Status Decode(std::string_view yaml, Sample& s) {
  return DecodeDocument(yaml, [&](Fields& f) { DescribeSample(f, s); });
}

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
  EXPECT_EQ(status.error().message(), "yaml: line 3: cannot unmarshal !!str `abc` into int64");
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
  const Case cases[] = {
      {"", "EOF"},
      {"# only a comment\n", "EOF"},
      {"number: 12abc\n", "yaml: line 1: cannot unmarshal !!str `12abc` into int64"},
      {"number: \"7200\"\n", "yaml: line 1: cannot unmarshal !!str `7200` into int64"},
      {"number: 99999999999999999999\n",
       "yaml: line 1: cannot unmarshal !!str `99999999999999999999` into int64"},
      {"number: [1]\n", "yaml: line 1: cannot unmarshal !!seq into int64"},
      {"text: {a: b}\n", "yaml: line 1: cannot unmarshal !!map into string"},
      {"inner: word\n", "yaml: line 1: cannot unmarshal !!str `word` into a record"},
      {"items: {a: b}\n", "yaml: line 1: cannot unmarshal !!map into a list"},
      {"just a scalar\n", "yaml: line 1: cannot unmarshal !!str `just a scalar` into a record"},
      {"text: [unclosed\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    Sample s;
    auto status = Decode(c.yaml, s);
    ASSERT_FALSE(status.ok());
    if (c.message.empty()) {
      EXPECT_THAT(status.error().message(), HasSubstr("yaml: line"));
    } else {
      EXPECT_EQ(status.error().message(), c.message);
    }
  }
}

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
