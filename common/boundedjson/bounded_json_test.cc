#include "common/boundedjson/bounded_json.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace yub::common::boundedjson {
namespace {

std::string Nested(std::size_t depth, char open = '[', char close = ']') {
  return std::string(depth, open) + std::string(depth, close);
}

TEST(BoundedJson, DocumentsUpToTheBoundReadAndDeeperOnesAreRefused) {
  struct Case {
    std::string text;
    bool ok;
  };
  std::string objects;
  for (int i = 0; i < 513; ++i) objects += "{\"k\":";
  objects += "1" + std::string(513, '}');
  for (const Case& c : std::vector<Case>{
           {Nested(512), true},
           {Nested(513), false},
           {Nested(100'000), false},
           {objects, false},
           {"{\"a\":" + Nested(511) + "}", true},
       }) {
    auto v = Parse(c.text);
    EXPECT_EQ(v.has_value(), c.ok) << c.text.size();
    if (!c.ok) {
      ASSERT_FALSE(v);
      EXPECT_TRUE(v.error().too_deep);
      EXPECT_EQ(v.error().message, "nesting deeper than 512 levels");
    }
    EXPECT_EQ(Accept(c.text), c.ok);
    EXPECT_EQ(ParseOrDiscarded(c.text).is_discarded(), !c.ok);
  }
}

TEST(BoundedJson, ReadsAsNlohmannDoesAndReportsItsSyntaxErrors) {
  auto v = Parse(R"({"b": [1, 2.5, "x", null, true], "a": {"c": -3}})");
  ASSERT_TRUE(v) << v.error().message;
  EXPECT_EQ(*v, nlohmann::json::parse(R"({"a":{"c":-3},"b":[1,2.5,"x",null,true]})"));
  // Order kept for ordered_json.
  auto o = Parse<nlohmann::ordered_json>(R"({"z": 1, "a": 2})");
  ASSERT_TRUE(o);
  EXPECT_EQ(o->begin().key(), "z");

  for (std::string bad : {"", "[1,", "{\"a\" 1}", "1 2", "\"\xff\"", "[1]x"}) {
    auto e = Parse(bad);
    ASSERT_FALSE(e) << bad;
    EXPECT_FALSE(e.error().too_deep);
    EXPECT_NE(e.error().message.find("parse error"), std::string::npos) << e.error().message;
  }
  EXPECT_EQ(Parse("[1,").error().byte, 4u);
}

// As a stream's operator>>: the first value, what follows unread; the same bound.
TEST(BoundedJson, ParseFirstReadsTheFirstValueOnly) {
  auto v = ParseFirst(R"({"a": 1} trailing)");
  ASSERT_TRUE(v) << v.error().message;
  EXPECT_EQ(*v, nlohmann::json({{"a", 1}}));
  EXPECT_EQ(*ParseFirst("[1] [2]"), nlohmann::json({1}));
  EXPECT_FALSE(ParseFirst(""));
  EXPECT_FALSE(ParseFirst("[1,"));
  auto deep = ParseFirst(Nested(100'000) + " x");
  ASSERT_FALSE(deep);
  EXPECT_TRUE(deep.error().too_deep);
}

TEST(BoundedJson, DeeperThanWalksAnyValueWithoutRecursion) {
  nlohmann::json v = 1;
  EXPECT_FALSE(DeeperThan(v, 0));
  // Built by hand 200,000 deep (released level by level at the end).
  nlohmann::json deep = nlohmann::json::array();
  nlohmann::json* inner = &deep;
  for (int i = 0; i < 200'000; ++i) inner = &inner->emplace_back(nlohmann::json::array());
  EXPECT_TRUE(DeeperThan(deep));
  EXPECT_FALSE(DeeperThan(*Parse(Nested(512))));
  EXPECT_TRUE(DeeperThan(*Parse(Nested(512)), 511));
}

TEST(BoundedJson, AListAnswerRefusesItsTooDeepRecordsOneByOne) {
  // 300,000 deep among shallow records: those two are listed, the others read whole.
  const std::string deep = Nested(300'000);
  auto big = ParseList(R"({"page":1,"values":[{"a":1},{"b":)" + deep + R"(,"c":2},3,)" + deep + "]}", "values");
  ASSERT_TRUE(big) << big.error().message;
  EXPECT_EQ(big->too_deep, (std::vector<std::size_t>{1, 3}));
  EXPECT_EQ(big->value["values"][0], nlohmann::json::parse(R"({"a":1})"));
  EXPECT_EQ(big->value["values"][1]["c"], 2);
  EXPECT_EQ(big->value["values"][2], 3);
  EXPECT_FALSE(DeeperThan(big->value));

  // With a bound of 4 (a page is 2 deep, so a record may hold 2 more levels): what is cut.
  struct Case {
    std::string text, key;
    std::vector<std::size_t> too_deep;
    std::string value;  // as read
  };
  for (const Case& c : std::vector<Case>{
           {R"({"values":[{"x":[[[]]]},{"y":[1]},[[[1]]]]})", "values", {0, 2},
            R"({"values":[{"x":[null]},{"y":[1]},[[null]]]})"},
           // A record cut twice is listed once; a record cut whole keeps its place.
           {R"({"n":2,"values":[{"a":[[1]],"b":[[2]]},[[[[]]]],{}]})", "values", {0, 1},
            R"({"n":2,"values":[{"a":[null],"b":[null]},[[null]],{}]})"},
           // The top value as the list.
           {"[[[[[1]]]],[1]]", "", {0}, "[[[[null]]],[1]]"},
           // A repeated key: the last list holds, as the value read does.
           {R"({"values":[[[[[1]]]]],"values":[1,2]})", "values", {}, R"({"values":[1,2]})"},
       }) {
    auto v = ParseList(c.text, c.key, 4);
    ASSERT_TRUE(v) << c.text << ": " << v.error().message;
    EXPECT_EQ(v->too_deep, c.too_deep) << c.text;
    EXPECT_EQ(v->value, nlohmann::json::parse(c.value)) << c.text << " -> " << v->value.dump();
  }
  // Too deep outside the list, or the list itself too deep: the whole answer is refused.
  for (const auto& [bad, bound] : std::vector<std::pair<std::string, std::size_t>>{
           {R"({"other":)" + deep + R"(,"values":[]})", kMaxDepth},
           {R"({"values":[]})", 1},
           {R"({"page":{"values":[[[[1]]]]}})", 4},
       }) {
    auto v = ParseList(bad, "values", bound);
    ASSERT_FALSE(v) << bad.substr(0, 40);
    EXPECT_TRUE(v.error().too_deep);
  }
  EXPECT_FALSE(ParseList(R"({"values":[1,})", "values"));
}

}  // namespace
}  // namespace yub::common::boundedjson
