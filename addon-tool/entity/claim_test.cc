/*
 * Runs Claim as record "b" against scripted views of its rivals, on a virtual clock so that the
 * pauses take no real time.
 */
#include "addon-tool/entity/claim.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "addon-tool/retry/virtual_clock.h"

namespace yub::addon::entity {
namespace {

TEST(ClaimTest, OneOfTwoRecordsStaysAndTheLookingRunWaitsOnlyForLargerOnes) {
  struct Case {
    std::string name;
    std::vector<std::vector<std::string>> looks;  // what each look sees; the last repeats
    std::optional<std::string> yields_to;
    std::size_t looked;
  };
  const std::vector<Case> cases = {
      {"alone", {{"b"}}, std::nullopt, 1},
      {"a smaller rival", {{"a", "b", "c"}}, "a", 1},
      {"a larger rival that goes", {{"b", "c"}, {"b", "c"}, {"b"}}, std::nullopt, 3},
      {"a larger rival that stays", {{"b", "d", "c"}}, "c", 10},
      {"a smaller rival that comes while waiting", {{"b", "c"}, {"a", "b", "c"}}, "a", 2},
  };
  for (const Case& k : cases) {
    retry::VirtualClock clock;
    std::size_t looked = 0;
    auto others = [&]() -> errors::Result<std::vector<std::string>> {
      // The index stops at the last view while looked keeps counting, so one view can serve all
      // ten looks of a rival that stays.
      return k.looks[std::min(looked++, k.looks.size() - 1)];
    };
    auto decided = Claim(clock, "b", others);
    ASSERT_TRUE(decided) << k.name;
    EXPECT_EQ(*decided, k.yields_to) << k.name;
    // The count shows that Claim stops as soon as the outcome is settled.
    EXPECT_EQ(looked, k.looked) << k.name;
  }
}

}  // namespace
}  // namespace yub::addon::entity
