/*
 * Tests the strict and lenient readings of version texts and the order between versions. One table
 * gives, for each text, the normal form expected from either reading. The other test takes an
 * ascending list, checks its neighbours, sorts a reversed copy back into place, and ends with
 * pairs that must tie or differ in one rule.
 */
#include "common/semver/semver.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace yub::semver {
namespace {

TEST(SemverTest, StrictAndLenientReading) {
  struct Case {
    const char* text;
    const char* strict;   // normal form, or "" when refused
    const char* lenient;  // normal form, or "" when refused
  };
  // Rows that both readings accept come first, then those only the lenient one takes, then those
  // refused by both. Lenient "01.2.3" loses its zero because numbers are stored as integers, while
  // "1.2.3-01" keeps it because identifiers stay text. The last row is one more than 64 bits can
  // hold.
  const Case cases[] = {
      {"1.2.3", "1.2.3", "1.2.3"},
      {"37.2.0", "37.2.0", "37.2.0"},
      {"39.0.0-alpha-7", "39.0.0-alpha-7", "39.0.0-alpha-7"},
      {"1.0.0-rc.1+build.5", "1.0.0-rc.1+build.5", "1.0.0-rc.1+build.5"},
      {"1.0.0+20130313144700", "1.0.0+20130313144700", "1.0.0+20130313144700"},
      {"1.0.0-0.3.7", "1.0.0-0.3.7", "1.0.0-0.3.7"},
      {"1.0.0-x-y-z.--", "1.0.0-x-y-z.--", "1.0.0-x-y-z.--"},
      {"1.0.0+001", "1.0.0+001", "1.0.0+001"},  // leading zeros are fine in build data
      {"1.0", "", "1.0.0"},
      {"37", "", "37.0.0"},
      {"v1.2.3", "", "1.2.3"},
      {"10.4.1.0", "", "10.4.1.0"},
      {"01.2.3", "", "1.2.3"},
      {"1.2.3-01", "", "1.2.3-01"},
      {"1.2.3-a~b", "", "1.2.3-a~b"},
      {"", "", ""},
      {"v", "", ""},
      {"1..2", "", ""},
      {"1.2.", "", ""},
      {"1.2.3-", "", ""},
      {"1.2.3+", "", ""},
      {"1.2.3-a..b", "", ""},
      {"1.2.3-a_b", "", ""},
      {"1.2.x", "", ""},
      {" 1.2.3", "", ""},
      {"-1.2.3", "", ""},
      {"18446744073709551616.0.0", "", ""},
  };
  for (const auto& c : cases) {
    auto s = Parse(c.text);
    // A version that was read prints at least three numbers, so "" can only mean a refusal.
    EXPECT_EQ(s ? s->String() : "", c.strict) << c.text;
    auto l = ParseLenient(c.text);
    EXPECT_EQ(l ? l->String() : "", c.lenient) << c.text;
    if (!l) {
      EXPECT_EQ(l.error(), std::string("invalid semantic version \"") + c.text + "\"");
    }
  }
}

TEST(SemverTest, PrecedenceFollowsTheStandard) {
  // Ascending, from the standard's own example and the number rules.
  const char* ordered[] = {"1.0.0-alpha",      "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                           "1.0.0-beta.2",     "1.0.0-beta.11", "1.0.0-rc.1",       "1.0.0",
                           "1.0.1",            "1.9.0",         "1.10.0",           "2.0.0",
                           "10.4.0",           "10.4.1.0",      "10.4.1.1",         "36.0",
                           "37.2",             "38.0",          "39.0.0-alpha"};
  std::vector<Version> vs;
  // Dereferenced without a check, so a text added to the list must be one the lenient reading
  // accepts.
  for (const char* t : ordered) vs.push_back(*ParseLenient(t));
  for (size_t i = 0; i + 1 < vs.size(); ++i) {
    EXPECT_LT(vs[i], vs[i + 1]) << ordered[i] << " < " << ordered[i + 1];
    // The swapped call checks the opposite sign as well, which the operator above doesn't show.
    EXPECT_GT(Compare(vs[i + 1], vs[i]), 0);
  }
  std::vector<Version> shuffled(vs.rbegin(), vs.rend());
  std::sort(shuffled.begin(), shuffled.end());
  // Compared as texts, because == would also accept versions that differ in build metadata or
  // trailing zero numbers.
  for (size_t i = 0; i < vs.size(); ++i) EXPECT_EQ(shuffled[i].String(), vs[i].String());

  struct Same {
    const char* a;
    const char* b;
  };
  // Ties come from ignored build metadata, from a missing fourth number counting as 0, and from
  // equal identifiers too long for 64 bits.
  for (auto [a, b] : {Same{"1.0.0+a", "1.0.0+b"}, Same{"10.4.1", "10.4.1.0"}, Same{"1.0", "v1.0.0"},
                      Same{"1.0.0-99999999999999999999999", "1.0.0-99999999999999999999999"}})
    EXPECT_EQ(*ParseLenient(a), *ParseLenient(b)) << a << " == " << b;
  // The right identifier has more digits and so is larger, although a plain text comparison would
  // put "1" before "9".
  EXPECT_LT(*ParseLenient("1.0.0-99999999999999999999"), *ParseLenient("1.0.0-100000000000000000000"));
  EXPECT_LT(*ParseLenient("1.0.0-999"), *ParseLenient("1.0.0-a"));
}

}  // namespace
}  // namespace yub::semver
