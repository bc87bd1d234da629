#include "common/encoding/quote.h"

#include <gtest/gtest.h>

#include <vector>

namespace yub::common::encoding {
namespace {

// One row per input: what Go's "%q" writes and what the JSON encoder writes. The rows cover
// the texts of every caller (yub's flag errors, the add-on tool's errors and logs, the image
// pusher's log values, the keeper's documents).
TEST(Quote, GoAndJsonForms) {
  struct Case {
    std::string in, go, json;
  };
  std::vector<Case> cases = {
      {"", R"("")", R"("")"},
      {"--port", R"("--port")", R"("--port")"},
      {"a\"b\\c\n", R"("a\"b\\c\n")", R"("a\"b\\c\n")"},
      {"\r\t", R"("\r\t")", R"("\r\t")"},
      {"\a\b\f\v", R"("\a\b\f\v")", R"("\u0007\u0008\u000c\u000b")"},
      {"a\x01\tb", R"("a\x01\tb")", R"("a\u0001\tb")"},
      {std::string("nul\0\x1f", 5), R"("nul\x00\x1f")", R"("nul\u0000\u001f")"},
      {"del\x7f", R"("del\x7f")", "\"del\x7f\""},
      {"a<b>&c", R"("a<b>&c")", R"("a\u003cb\u003e\u0026c")"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\"",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")", R"("\u2028\u2029")"},
      {"nb\xc2\xa0sp\xc2\x85", R"("nb\u00a0sp\u0085")", "\"nb\xc2\xa0sp\xc2\x85\""},
      {"\xef\xbb\xbfx", R"("\ufeffx")", "\"\xef\xbb\xbfx\""},
      {"bad\xff", R"("bad\xff")", R"("bad\ufffd")"},
      {"a\xff" "b\xc3", R"("a\xffb\xc3")", R"("a\ufffdb\ufffd")"},
      {"\xe2\x82", R"("\xe2\x82")", R"("\ufffd\ufffd")"},             // cut short
      {"\xc0\xaf", R"("\xc0\xaf")", R"("\ufffd\ufffd")"},             // overlong
      {"\xed\xa0\x80", R"("\xed\xa0\x80")", R"("\ufffd\ufffd\ufffd")"},  // surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")", R"("\ufffd\ufffd\ufffd\ufffd")"},  // > U+10FFFF
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GoQuote(c.in), c.go) << c.in;
    EXPECT_EQ(JsonQuote(c.in), c.json) << c.in;
  }
}

TEST(Quote, LogValuesAreQuotedOnlyWhenTheyNeedIt) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"P/a/b-c_d.e@f^g+h", "P/a/b-c_d.e@f^g+h"},
      {"1/12", "1/12"},
      {"has blank", "\"has blank\""},
      {"12:00", "\"12:00\""},
      {"say \"hi\"\\", "\"say \\\"hi\\\"\\\\\""},
      {"line1\nline2\t", "\"line1\\nline2\\t\""},
      {std::string("bell\x07", 5), "\"bell\\a\""},
      {std::string("nul\0", 4), "\"nul\\x00\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"bad\xff", "\"bad\\xff\""},
  };
  for (const auto& c : cases) EXPECT_EQ(LogValue(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace yub::common::encoding
