// Documents from outside: JSON measured before it is parsed, files read up to a bound.
#include <gtest/gtest.h>

#include <fstream>

#include "base/file.h"
#include "base/json.h"
#include "testing/temp_dir.h"

namespace zorvex::base {
namespace {

constexpr JSONLimits kSmall{.maxBytes = 64, .maxDepth = 3, .maxValues = 8, .maxTokenBytes = 10};

std::string Repeat(std::string_view piece, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += piece;
  return out;
}

TEST(JSONBoundsTest, RefusesEachBoundJustPastItAndOnlyThere) {
  struct Case {
    std::string doc;
    const char* refusal;  // null: within the bounds
  } cases[] = {
      {R"({"a":{"b":[1,2]}})", nullptr},  // three levels, 6 values
      {R"({"a":{"b":[[1]]}})", "JSON nesting deeper than 3 levels"},
      {"[0,0,0,0,0,0,0]", nullptr},  // 8 values counted with the array
      {"[0,0,0,0,0,0,0,0]", "JSON document of more than 8 values"},
      {R"({"a":1,"b":2,"c":3,"d":4})", "JSON document of more than 8 values"},  // keys count
      {R"(["12345678"])", nullptr},  // 10 bytes with its quotes
      {R"(["123456789"])", "JSON token longer than 10 bytes"},
      {"[1234567890]", nullptr},
      {"[12345678901]", "JSON token longer than 10 bytes"},
      {R"(["ab\"cd\\ef"])", "JSON token longer than 10 bytes"},  // escapes count as bytes
      {"[" + std::string(63, ' '), nullptr},
      {"[" + std::string(64, ' '), "JSON document larger than 64 bytes"},
      // Brackets and separators inside texts are text, and an escaped quote does not end one.
      {R"(["[[[[,:,:", "\"[[[["])", nullptr},
      // Bounds hold for documents that do not even parse.
      {"[[[[", "JSON nesting deeper than 3 levels"},
      {",,,,,,,,,", "JSON document of more than 8 values"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    Status st = CheckJSONBounds(c.doc, kSmall);
    if (c.refusal == nullptr) {
      EXPECT_TRUE(st.ok()) << st.error().message();
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().message(), c.refusal);
      EXPECT_EQ(st.error().kind(), ErrorKind::kDecode);
    }
  }
}

// The shapes that cost a tree many times their size: each is refused by its bound, not by the
// parser, so nothing of it is built.
TEST(JSONBoundsTest, HostileShapesAreRefusedBeforeParsing) {
  struct Case {
    std::string doc;
    const char* refusal;
  } cases[] = {
      {Repeat("[", 500000) + Repeat("]", 500000), "JSON nesting deeper than 32 levels"},
      {"[" + Repeat("0,", 499999) + "0]", "JSON document of more than 16384 values"},
      {Repeat("{}", 10) + "[" + Repeat("{},", 20000) + "{}]",
       "JSON document of more than 16384 values"},
      {"{\"a\":\"" + std::string(900000, 'x') + "\"}", "JSON token longer than 65536 bytes"},
      {"[" + std::string(900000, '1') + "]", "JSON token longer than 65536 bytes"},
      {std::string(size_t{1} << 20, ' ') + "0", "JSON document larger than 1048576 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.refusal);
    Result<nlohmann::json> got = ParseJSON(c.doc, kDocumentLimits);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), c.refusal);
    EXPECT_TRUE(ParseJSONOrDiscarded(c.doc).is_discarded());
  }
}

TEST(ParseJSONTest, WholeOrFirstValueAndAParseErrorOfBoundedLength) {
  auto whole = ParseJSON(R"({"a":[1,"x"]})", kDocumentLimits);
  ASSERT_TRUE(whole.ok());
  EXPECT_EQ((*whole)["a"][1], "x");
  auto ordered = ParseJSON<nlohmann::ordered_json>(R"({"b":1,"a":2})", kDocumentLimits);
  ASSERT_TRUE(ordered.ok());
  EXPECT_EQ(ordered->begin().key(), "b");

  // What follows the first value: an error for a whole document, ignored for the first value.
  EXPECT_FALSE(ParseJSON(R"({"a":1} trailing)", kDocumentLimits).ok());
  auto first = ParseJSON(R"({"a":1} trailing)", kDocumentLimits, /*firstValueOnly=*/true);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ((*first)["a"], 1);

  // The parser's message quotes the token it last read; it is cut.
  std::string bad = "[\"" + std::string(60000, 'k') + "\" x]";
  auto failed = ParseJSON(bad, kDocumentLimits);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind(), ErrorKind::kDecode);
  EXPECT_LE(failed.error().message().size(), 2 * kQuotedTextBytes);
  EXPECT_NE(failed.error().message().find("parse error"), std::string::npos);
}

// A text longer than a piece is read in pieces cut between whole escapes, UTF-8 sequences and
// surrogate pairs: whatever falls on a cut, the tree is the one the parser builds from the whole
// document, and a text the parser refuses is refused.
TEST(ParseJSONTest, LongTextsReadInPiecesAsTheParserReadsThemWhole) {
  const size_t n = kTextPieceBytes;
  const std::string units[] = {
      "x",
      "\\n",
      "\\\"\\\\",
      "\\u00e9",
      "\\uD83D\\uDE00",
      "\\ud83d\\ude00x",
      "\xc3\xa9",
      "\xe2\x82\xac",
      "\xf0\x9f\x98\x80",
      "a\\/\xe2\x82\xac\\uDBFF\\uDFFF",
  };
  for (const std::string& unit : units) {
    for (size_t shift = 0; shift < 7; ++shift) {
      // Long enough for three pieces, moved against the cuts by `shift` bytes.
      const std::string text = std::string(shift, 's') + Repeat(unit, 2 * n / unit.size() + 1);
      const std::string docs[] = {
          "\"" + text + "\"",
          R"({")" + text + R"(":"",")" + text + "x" + R"(":[")" + text + R"(","",1]})",
          R"(["",")" + text + R"(",{"":")" + text + R"("}])",
      };
      for (const std::string& doc : docs) {
        SCOPED_TRACE(doc.substr(0, 40));
        auto got = ParseJSON(doc, kMetadataDocumentLimits);
        ASSERT_TRUE(got.ok()) << got.error().message();
        EXPECT_EQ(*got, nlohmann::json::parse(doc));
      }
    }
  }

  const std::string before = std::string(n + 3, 'x');
  const std::string refused[] = {
      before + "\x01" + before,      // a control character
      before + "\\uD83Dx" + before,  // a high surrogate alone
      before + "\\uDE00" + before,   // a low surrogate alone
      before + "\x80\x80" + before,  // continuation bytes without a lead
      before + "\xe2\x82" + before,  // a sequence cut short
      before + "\\x" + before,       // no such escape
      before + "\\u12g4" + before,   // not a hexadecimal digit
      Repeat("\x80", 3 * n),         // no place to cut at all
      before + "\\uD83D",            // a high surrogate at the very end
  };
  for (const std::string& text : refused) {
    const std::string doc = "[\"" + text + "\"]";
    SCOPED_TRACE(text.substr(n, 12));
    EXPECT_FALSE(nlohmann::json::accept(doc));
    auto got = ParseJSON(doc, kMetadataDocumentLimits);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().kind(), ErrorKind::kDecode);
    EXPECT_NE(got.error().message().find("parse error"), std::string::npos);
  }
}

TEST(ReadFileTest, BoundedReadRefusesALargerFileAndKeepsTheRest) {
  testing::TempDir dir;
  const std::string path = dir.path() + "/doc";
  std::ofstream(path) << std::string(100, 'a');
  auto exact = ReadFile(path, 100);
  ASSERT_TRUE(exact.ok());
  EXPECT_EQ(exact->size(), 100u);
  auto over = ReadFile(path, 99);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().message(), "read " + path + ": larger than 99 bytes");
  // An endless file costs no more than the bound.
  auto endless = ReadFile("/dev/zero", 1 << 20);
  ASSERT_FALSE(endless.ok());
  EXPECT_EQ(endless.error().kind(), ErrorKind::kDecode);
  EXPECT_FALSE(ReadFile(dir.path() + "/missing", 10).ok());
}

}  // namespace
}  // namespace zorvex::base
