#include "common/yamljson/yaml_json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <vector>

namespace yub::common::yamljson {
namespace {

TEST(YamlJson, ScalarsTakeCoreSchemaTypesAndQuotedStayText) {
  auto doc = DecodeOne(R"(
a: 1
b: "1"
c: true
d: 'true'
e: ~
f: 1.5
g: text
h: [x, 2]
i: {}
j: 0x10
k: -3
l: !!str 5
m: !custom 5
)");
  ASSERT_TRUE(doc) << doc.error();
  EXPECT_EQ(*doc, nlohmann::json::parse(
                      R"({"a":1,"b":"1","c":true,"d":"true","e":null,"f":1.5,"g":"text",
                          "h":["x",2],"i":{},"j":16,"k":-3,"l":"5","m":"5"})"));
}

// The plain-scalar rules that manifests and the add-on tool's untyped values share.
TEST(YamlJson, PlainScalarsTakeTheirCoreSchemaValue) {
  using nlohmann::json;
  struct Case {
    std::string in;
    json want;
  };
  const std::vector<Case> cases = {
      {"", nullptr},
      {"~", nullptr},
      {"Null", nullptr},
      {"NULL", nullptr},
      {"nULL", "nULL"},
      {"True", true},
      {"FALSE", false},
      {"yes", "yes"},  // a YAML 1.1 boolean is text here
      {"0", 0u},
      {"+7", 7u},
      {"-3", -3},
      {"007", 7u},
      {"0x1F", 31u},
      {"-0x10", -16},
      {"0o17", 15u},
      {"0b101", 5u},
      {"0x", "0x"},
      {"18446744073709551615", 18446744073709551615u},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"18446744073709551616", 18446744073709551616.0},  // too large for 64 bits: a float
      {"-9223372036854775809", -9223372036854775809.0},
      {"1.5", 1.5},
      {".5", 0.5},
      {"1.", 1.0},
      {"-2e3", -2000.0},
      {"1e", "1e"},
      {".", "."},
      {"1.2.3", "1.2.3"},
      {"v1", "v1"},
      {" 1", " 1"},
  };
  for (const auto& c : cases) {
    json got = PlainScalar(c.in);
    EXPECT_EQ(got, c.want) << c.in;
    EXPECT_EQ(got.type(), c.want.type()) << c.in;
  }
  EXPECT_EQ(PlainScalar(".inf"), std::numeric_limits<double>::infinity());
  EXPECT_EQ(PlainScalar("-.Inf"), -std::numeric_limits<double>::infinity());
  EXPECT_TRUE(std::isnan(PlainScalar(".NaN").get<double>()));
  EXPECT_EQ(PlainScalar("-.nan"), "-.nan");
}

TEST(YamlJson, MultiDocumentStreamsDropEmptyDocuments) {
  auto docs = DecodeDocuments("---\nkind: A\n---\n---\nkind: B\n...\n");
  ASSERT_TRUE(docs) << docs.error();
  ASSERT_EQ(docs->size(), 2u);
  EXPECT_EQ((*docs)[1]["kind"], "B");
  auto json_doc = DecodeOne(R"({"kind": "C", "n": [1, "2"]})");
  ASSERT_TRUE(json_doc);
  EXPECT_EQ((*json_doc)["n"][1], "2");
}

TEST(YamlJson, BadInputIsAnErrorNotAThrow) {
  EXPECT_FALSE(DecodeDocuments("a: [1, 2\nb: {"));
  EXPECT_FALSE(DecodeOne("a: 1\n---\nb: 2\n"));
  EXPECT_FALSE(DecodeOne(""));
}

// Aliases used as they are meant expand; nested ones that would blow the document up far
// beyond its size are refused with one clear error instead of being expanded.
TEST(YamlJson, AliasesExpandButAnAliasBombIsRefused) {
  auto doc = DecodeOne("base: &b {x: 1}\nuse: *b\nlist: [*b, *b]\n");
  ASSERT_TRUE(doc) << doc.error();
  EXPECT_EQ((*doc)["list"][1]["x"], 1);
  std::string bomb = "a: &a [lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
  for (char c = 'b'; c <= 'i'; ++c) {
    std::string prev(1, static_cast<char>(c - 1));
    bomb += std::string(1, c) + ": &" + c + " [*" + prev + ", *" + prev + ", *" + prev + ", *" + prev + ", *" + prev +
            ", *" + prev + ", *" + prev + ", *" + prev + ", *" + prev + "]\n";
  }
  auto refused = DecodeDocuments(bomb);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "document contains excessive aliasing");
  EXPECT_FALSE(DecodeOne(bomb));
}


// Padding does not raise the budget: the bomb after a long comment is refused as the bare one.
// An alias inside its own anchor and a chain of aliases each nesting the one before are refused
// by the depth bound, the first named as such.
TEST(YamlJson, PaddedBombsSelfAliasesAndDeepChainsAreRefused) {
  std::string bomb = "a: &a [lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
  for (char c = 'b'; c <= 'i'; ++c) {
    std::string p = std::string("*") + static_cast<char>(c - 1);
    bomb += std::string(1, c) + ": &" + c + " [" + p;
    for (int i = 0; i < 8; ++i) bomb += ", " + p;
    bomb += "]\n";
  }
  auto padded = DecodeDocuments("# " + std::string(4 << 20, 'x') + "\n" + bomb);
  ASSERT_FALSE(padded);
  EXPECT_EQ(padded.error(), kExcessiveAliasing);

  for (std::string self : {"label: &s [*s]\n", "label: &s {k: *s}\n", "x: &s [1, {k: [*s]}]\n"}) {
    auto r = DecodeDocuments(self);
    ASSERT_FALSE(r) << self;
    EXPECT_EQ(r.error(), kAliasInOwnAnchor) << self;
  }

  std::string chain = "a0: &a0 [x]\n";
  for (int i = 1; i < 2000; ++i)
    chain += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [*a" + std::to_string(i - 1) + "]\n";
  auto deep = DecodeDocuments(chain);
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error(), "nesting deeper than 512 levels");

  // Past the parser's own depth the cause is named too.
  auto flow = DecodeDocuments("a: " + std::string(5000, '[') + std::string(5000, ']') + "\n");
  ASSERT_FALSE(flow);
  EXPECT_NE(flow.error().find("nesting too deep"), std::string::npos) << flow.error();

  // At the bound itself a document still reads.
  std::string ok = "a0: &a0 [x]\n";
  for (int i = 1; i < 511; ++i)
    ok += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [*a" + std::to_string(i - 1) + "]\n";
  EXPECT_TRUE(DecodeDocuments(ok));
}

}  // namespace
}  // namespace yub::common::yamljson
