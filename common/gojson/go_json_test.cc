#include "common/gojson/go_json.h"

#include <gtest/gtest.h>

namespace yub::gojson {
namespace {

TEST(GoJSON, QuotesLikeThePeers) {
  struct Case {
    std::string in, out;
  };
  for (const Case& c : std::vector<Case>{
           {"", R"("")"},
           {"a<b>&c", R"("a\u003cb\u003e\u0026c")"},
           {"q\"b\\n\n\t\r", R"("q\"b\\n\n\t\r")"},
           {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
           {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
           {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
           {"a\xff" "b\xc3", R"("a\ufffdb\ufffd")"},
           {"\xc0\xaf", R"("\ufffd\ufffd")"},      // overlong
           {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // surrogate
       }) {
    EXPECT_EQ(Quote(c.in), c.out) << c.in;
  }
}

TEST(GoJSON, ObjectsAreCompactAndSorted) {
  EXPECT_EQ(Object({}), "{}");
  EXPECT_EQ(Object({{"b", "1"}, {"B", "<"}, {"a", ""}}), R"({"B":"\u003c","a":"","b":"1"})");
}

}  // namespace
}  // namespace yub::gojson
