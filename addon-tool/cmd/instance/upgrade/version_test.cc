// Which source versions a target's `upgradesFrom` lets through, and how versions read and order.
#include "addon-tool/cmd/instance/upgrade/version.h"

#include <gtest/gtest.h>

namespace yub::addon::cmd::instance::upgrade {
namespace {

// Each row gives a source version, a pattern list and the expected answer. The rows pin down that
// the source is normalized before matching while the patterns are taken literally.
TEST(UpgradePath, PatternsAgainstSourceVersions) {
  struct Case {
    const char* source;
    const char* patterns;
    bool allowed;
  };
  const Case cases[] = {
      {"1.0", "1.0", false},  // read as 1.0.0: three numbers, the pattern has two
      {"1.0", "1.0.0", true},
      {"1.0", "1.*.*", true},
      {"2.0.0-beta", "2.0.0-beta", true},
      {"2.0.0-beta", "2.0.0-*", true},
      {"2.0.0-beta", "2.0.0", false},
      {"2.0.0", "2.0.0-beta", false},
      {"2.0.0", "2.0.0-*", true},
      {"1.2.3.4", "1.2.3", false},
      {"1.2.3.4", "1.2.3.*", true},
      {"1.1.5", "1.0.0 , 1.1.*", true},  // two patterns, blanks trimmed
      {"1.0.0", "1.0.0 , 1.1.*", true},
      {"1.2.0", "1.0.0 , 1.1.*", false},
      {"1.2.3", "1.2.3+5", false},  // its last core part is 3+5
      {"1.2.3+5", "1.2.3+5", false},
      {"1.0.1", "01.0.1", false},  // a core part is the number's plain decimal text
      {"v1.0.1", "1.0.*", true},
      {"1.0.0", "", false},
      {"2.0.0-rc.1", "2.0.0-rc.1", true},
      {"2.0.0-rc.1", "2.0.0-rc", false},
  };
  for (const Case& c : cases) {
    // Names the pair in a failure message, since all rows share the same assertion.
    SCOPED_TRACE(std::string(c.source) + " / " + c.patterns);
    auto source = ParseVersion(c.source);
    // Stops the whole test, not just this row, because the next line dereferences the result.
    ASSERT_TRUE(source);
    EXPECT_EQ(MatchesUpgradePath(*source, c.patterns), c.allowed);
  }
}

TEST(UpgradePath, RefusalNamesBothVersionsAsWritten) {
  // An empty list is one empty pattern with a single core part, which cannot match the three
  // numbers of 1.0.0. The message still shows 1.0, not the normalized form.
  auto refused = ValidateUpgradePath("1.0", "1.2", "");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Plain(), "add-on version 1.0 is not eligible for upgrade to 1.2");
  EXPECT_TRUE(ValidateUpgradePath("1.0.0", "1.1.0", "1.0.*"));
  // The source is parsed before the patterns are looked at, so the error is about the version and
  // not about eligibility.
  auto malformed = ValidateUpgradePath("one", "1.1.0", "*");
  ASSERT_FALSE(malformed);
  EXPECT_EQ(malformed.error().Plain(), "Malformed version: one");
}

TEST(UpgradeVersion, ReadingOrderAndNormalForm) {
  struct Case {
    const char* lower;
    const char* higher;
  };
  const Case ordered[] = {
      {"1.0", "1.0.1"},           {"1.0.0-beta", "1.0.0"},     {"1.0.0-alpha", "1.0.0-alpha.1"},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta"}, {"1.0.0-beta.2", "1.0.0-beta.11"}, {"1.0.0-rc.1", "1.0.0"},
      {"1.2.3", "1.2.3.1"},       {"v1.9.0", "1.10.0"},
  };
  for (const Case& c : ordered) {
    SCOPED_TRACE(std::string(c.lower) + " < " + c.higher);
    auto a = ParseVersion(c.lower);
    auto b = ParseVersion(c.higher);
    ASSERT_TRUE(a && b);
    EXPECT_LT(*a, *b);
  }
  auto a = ParseVersion("1.0.0+a");
  auto b = ParseVersion("1.0.0+b");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);  // build metadata does not count
  EXPECT_EQ(ParseVersion("1.0")->String(), "1.0.0");
  // The normal form drops the leading v and fills in the missing number, but it keeps the build
  // metadata that comparison ignores.
  EXPECT_EQ(ParseVersion("v2.1-rc.1+b7")->String(), "2.1.0-rc.1+b7");
  // Lenient reading still refuses empty text, an empty core number, an empty pre-release or build
  // part, a leading letter other than v, and a core part that is not a number.
  for (const char* bad : {"", "1..0", "1.0-", "x1.0", "1.0.0+", "1.a"}) {
    SCOPED_TRACE(bad);
    auto v = ParseVersion(bad);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().Plain(), std::string("Malformed version: ") + bad);
  }
}

}  // namespace
}  // namespace yub::addon::cmd::instance::upgrade
