/*
 * Runs the password policy and the argument counts; the prompts are not exercised. Marks boils a
 * report down to its Y and N letters, so the table can cover each rule in a few characters, and a
 * second test pins the full layout. Colour is a setting of the whole process, so the policy tests
 * set it before they look at a report.
 */
#include "admin-tool/cli/model/checker.h"

#include <gtest/gtest.h>

#include "admin-tool/cli/model/colour.h"

namespace yub::admin::model {
namespace {

// Marks of the five rules in report order, "" when the policy passes.
std::string Marks(const std::string& secret) {
  auto r = CheckPassword(secret);
  if (r) return "";
  std::string marks;
  const std::string& t = r.error().cause;
  // Each line break but the last is followed by the mark of the next rule; the first one ends the
  // heading. pos + 1 < t.size() stops at the final break, so "Abcde1!" gives NYYYY.
  for (size_t pos = t.find('\n'); pos != std::string::npos && pos + 1 < t.size(); pos = t.find('\n', pos + 1)) {
    marks += t[pos + 1];
  }
  return marks;
}

TEST(PasswordPolicy, EvaluatesEveryRule) {
  SetColourForTest(false);
  struct Case {
    std::string secret, marks;
  };
  for (const Case& c : std::vector<Case>{
           {"Abcdef1!", ""},
           {"Abcde1!", "NYYYY"},          // seven bytes
           {"abcdefg1!", "YNYYY"},
           {"ABCDEFG1!", "YYNYY"},
           {"Abcdefgh!", "YYYNY"},
           {"Abcdefgh1", "YYYYN"},
           {"Abcdefg1 ", "YYYYN"},        // a blank is not special
           {"Abcdefg1\xc3\xa9", "YYYYN"},  // nor is a letter outside ASCII
           {"Abcdefg1_", ""}, {"Abcdefg1\\", ""}, {"Abcdefg1[", ""}, {"Abcdefg1^", ""}, {"Abcdefg1`", ""},
           {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", "YNNNN"},  // eight bytes, four letters
       }) {
    EXPECT_EQ(Marks(c.secret), c.marks) << c.secret;
  }
}

TEST(PasswordPolicy, ReportLayoutAndColours) {
  SetColourForTest(false);
  auto r = CheckPassword("Abcde1!");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "The given password does not meet criteria of the enforcing password policy:\n"
            "N  [At least 8 characters in length]\n"
            "Y  [Minimum 1 uppercase character]\n"
            "Y  [Minimum 1 lowercase character]\n"
            "Y  [Minimum 1 numeric digit character]\n"
            "Y  [Minimum 1 special character. Only visible ASCII characters, excluding space and "
            "non-printing control characters such as BEL, Nul,...]\n");
  // The override takes effect at once because it is looked up on each call.
  SetColourForTest(true);
  r = CheckPassword("Abcde1!");
  EXPECT_NE(r.error().Text().find("N  [\x1b[31mAt least 8 characters in length\x1b[0m]"), std::string::npos);
  EXPECT_NE(r.error().Text().find("Y  [\x1b[32mMinimum 1 uppercase character\x1b[0m]"), std::string::npos);
  EXPECT_EQ(Title("x"), "\x1b[37;1mx\x1b[0m");
  // Switched off again so that later tests do not inherit the colours.
  SetColourForTest(false);
  EXPECT_EQ(Title("x"), "x");
}

TEST(ArgumentChecks, CountPositionalArguments) {
  EXPECT_TRUE(CheckEqualZeroArgs({}));
  EXPECT_EQ(CheckEqualZeroArgs({"a"}).error().Text(), "Input is invalid: accept 0 args, got 1 args");
  EXPECT_TRUE(CheckAtMostOneArgs({"a"}));
  EXPECT_EQ(CheckAtMostOneArgs({"a", "b"}).error().Text(), "Input is invalid: accept at most 1 args, got 2 args");
}

}  // namespace
}  // namespace yub::admin::model
