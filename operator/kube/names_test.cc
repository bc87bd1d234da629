/*
 * A table runs each text through all four checks and compares the number of reasons, which tells a
 * single failure from length and pattern failing together. Two exact results are then compared, so
 * that the wording is held as well.
 */
#include "operator/kube/names.h"

#include <gtest/gtest.h>

namespace yub::op::kube {
namespace {

// One row per text: how many reasons each check gives (0: accepted).
TEST(Names, TheApiServersRulesWithLengths) {
  struct Case {
    std::string text;
    size_t subdomain, label, label1035, label_value;
  };
  // The lengths sit on both sides of the limits: 63 and 64, 253 and 254. The 300 capital letters
  // give 2 where upper case is forbidden, but 1 as a label value, whose pattern allows them.
  const std::vector<Case> cases = {
      {"plr-yub-cfg-1", 0, 0, 0, 0},
      {"a.b", 0, 1, 1, 0},
      {"1abc", 0, 0, 1, 0},
      {"..", 1, 1, 1, 1},
      {"plr-yub-../../etc", 1, 1, 1, 1},
      {"a/b", 1, 1, 1, 1},
      {"Op_8!", 1, 1, 1, 1},
      {"Op_8", 1, 1, 1, 0},
      {"", 1, 1, 1, 0},
      {"-a", 1, 1, 1, 1},
      {std::string(63, 'a'), 0, 0, 0, 0},
      {std::string(64, 'a'), 0, 1, 1, 1},
      {std::string(253, 'a'), 0, 1, 1, 1},
      {std::string(254, 'a'), 1, 1, 1, 1},
      {std::string(300, 'A'), 2, 2, 2, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsDNS1123Subdomain(c.text).size(), c.subdomain) << c.text;
    EXPECT_EQ(IsDNS1123Label(c.text).size(), c.label) << c.text;
    EXPECT_EQ(IsDNS1035Label(c.text).size(), c.label1035) << c.text;
    EXPECT_EQ(IsValidLabelValue(c.text).size(), c.label_value) << c.text;
  }
  // Comparing the whole vector also requires that no second reason is returned: 254 letters fail
  // on length alone.
  EXPECT_EQ(IsDNS1123Subdomain(std::string(254, 'a')), std::vector<std::string>{"must be no more than 253 characters"});
  EXPECT_EQ(IsDNS1035Label("1abc"),
            std::vector<std::string>{"a DNS-1035 label must consist of lower case alphanumeric characters or '-', start "
                                     "with an alphabetic character, and end with an alphanumeric character (e.g. "
                                     "'my-name',  or 'abc-123', regex used for validation is '[a-z]([-a-z0-9]*[a-z0-9])?')"});
}

}  // namespace
}  // namespace yub::op::kube
