#include "common/yamljson/yaml_json.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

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
)");
  ASSERT_TRUE(doc) << doc.error();
  EXPECT_EQ(*doc, nlohmann::json::parse(
                      R"({"a":1,"b":"1","c":true,"d":"true","e":null,"f":1.5,"g":"text",
                          "h":["x",2],"i":{},"j":16,"k":-3})"));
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

}  // namespace
}  // namespace yub::common::yamljson
