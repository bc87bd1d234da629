#include "common/encoding/percent.h"

#include <gtest/gtest.h>

#include <vector>

namespace yub::common::encoding {
namespace {

// One row per input: the segment form, the path form (slash kept) and the form-field form. The
// rows cover every caller: Kubernetes paths and label selectors, signed Amazon requests, OAuth
// form bodies, the add-on tool's queries and the templates' urlquery.
TEST(PercentEncode, SegmentPathAndFormForms) {
  struct Case {
    std::string in, segment, path, form;
  };
  std::vector<Case> cases = {
      {"", "", "", ""},
      {"AZaz09-._~", "AZaz09-._~", "AZaz09-._~", "AZaz09-._~"},
      {"a b/c+d=e~f*", "a%20b%2Fc%2Bd%3De~f%2A", "a%20b/c%2Bd%3De~f%2A", "a+b%2Fc%2Bd%3De~f%2A"},
      {"/a b/c", "%2Fa%20b%2Fc", "/a%20b/c", "%2Fa+b%2Fc"},
      {"a b&c=d/~-_.", "a%20b%26c%3Dd%2F~-_.", "a%20b%26c%3Dd/~-_.", "a+b%26c%3Dd%2F~-_."},
      {"app in (x,y)!", "app%20in%20%28x%2Cy%29%21", "app%20in%20%28x%2Cy%29%21", "app+in+%28x%2Cy%29%21"},
      {"?#%:@", "%3F%23%25%3A%40", "%3F%23%25%3A%40", "%3F%23%25%3A%40"},
      {std::string("\0\n\x7f", 3), "%00%0A%7F", "%00%0A%7F", "%00%0A%7F"},
      {"caf\xc3\xa9 \xff", "caf%C3%A9%20%FF", "caf%C3%A9%20%FF", "caf%C3%A9+%FF"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PercentEncode(c.in), c.segment) << c.in;
    EXPECT_EQ(PercentEncode(c.in, true), c.path) << c.in;
    EXPECT_EQ(FormEscape(c.in), c.form) << c.in;
  }
}

TEST(PathSegment, NoTextClimbsOrSplitsThePath) {
  for (const auto& [in, out] : std::vector<std::pair<std::string, std::string>>{
           {".", "%2E"}, {"..", "%2E%2E"}, {"...", "..."}, {"../../etc", "..%2F..%2Fetc"}, {"a/b", "a%2Fb"},
           {"plr-yub-..", "plr-yub-.."}, {"a?b#c", "a%3Fb%23c"}, {"", ""}}) {
    EXPECT_EQ(PathSegment(in), out) << in;
  }
}

}  // namespace
}  // namespace yub::common::encoding
