/*
 * Checks the selector parser and matcher: label terms against one fixed label map, malformed text
 * against the error's opening words, and field selectors for their narrower set of operators.
 */
#include "operator/kube/selector.h"

#include <gtest/gtest.h>

namespace yub::op::kube {
namespace {

TEST(SelectorTest, LabelSelectorsParseAndMatch) {
  const std::map<std::string, std::string> labels{{"app", "web"}, {"tier", "1"}};
  struct Case {
    const char* text;
    bool match;
  } cases[] = {
      {"", true},           {"app=web", true},          {"app==web", true},     {"app!=web", false},
      {"app!=db", true},    {"tier in (1, 2)", true},   {"tier notin (1)", false}, {"missing notin (1)", true},
      {"tier", true},       {"!tier", false},           {"!missing", true},    {"app=web,tier=2", false},
      {" app = web , tier in (1) ", true},
  };
  for (const auto& c : cases) {
    auto s = Selector::ParseLabels(c.text);
    ASSERT_TRUE(s) << c.text;
    EXPECT_EQ(s->Matches(labels), c.match) << c.text;
  }
  // "a in (x=y)" is refused because the "=" is found first, leaving "a in (x" as an invalid key.
  for (const char* bad : {"a b", "=x", "a in 1", "a in (1", "a=b=c", "a in (x=y)"}) {
    auto s = Selector::ParseLabels(bad);
    ASSERT_FALSE(s) << bad;
    EXPECT_TRUE(s.error().Text().starts_with("unable to parse requirement: ")) << s.error().Text();
  }
}

TEST(SelectorTest, FieldSelectorsKnowOnlyComparisons) {
  auto s = Selector::ParseFields("metadata.name=x,status.phase!=Done");
  ASSERT_TRUE(s);
  ASSERT_EQ(s->Requirements().size(), 2u);
  EXPECT_EQ(s->Requirements()[0].key, "metadata.name");
  EXPECT_EQ(s->Requirements()[1].op, "!=");
  // Both of these parse as label selectors, so it is the field mode that refuses them.
  EXPECT_FALSE(Selector::ParseFields("a in (b)"));
  EXPECT_FALSE(Selector::ParseFields("!a"));
}

}  // namespace
}  // namespace yub::op::kube
