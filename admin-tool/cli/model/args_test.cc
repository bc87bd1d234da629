/*
 * Feeds JSON texts straight to FormatArgsList and checks the printed list and the decode errors,
 * with no server involved.
 */
#include "admin-tool/cli/model/args.h"

#include <gtest/gtest.h>

namespace yub::admin::model {
namespace {

TEST(ArgsList, PrintsKeysInByteOrderUnderTheHeading) {
  EXPECT_EQ(*FormatArgsList("{}"), "[Args]\n");
  EXPECT_EQ(*FormatArgsList(R"({"b":"2","B":"x","a.c":"1 2"})"), "[Args]\n\tB = x\n\ta.c = 1 2\n\tb = 2\n");
  // An array, broken JSON, a number as value and a bare text must each fail.
  for (const char* bad : {"[]", "not json", R"({"a":1})", "\"text\""}) {
    auto r = FormatArgsList(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind, Kind::kDecode);
    EXPECT_TRUE(r.error().Text().starts_with("Decode error: ")) << r.error().Text();
  }
}

}  // namespace
}  // namespace yub::admin::model
