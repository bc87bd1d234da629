/*
 * Draws passwords from factories with different settings and checks their length, their count per
 * class, and the policies that must fail. The output is random, so properties are tested over many
 * draws instead of against one expected string. ClassOf sorts a byte into a class and Counts
 * tallies a password with it; the policy table then compares those tallies with a least and a most
 * per class.
 */
#include "addon-tool/crypto/password.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace yub::addon::crypto {
namespace {

enum Class { kLower, kUpper, kDigit, kSymbol };

// Symbol is the fallback: a byte outside the ASCII letters and digits lands there, so each byte of
// a multi-byte UTF-8 character would count as one symbol.
Class ClassOf(char c) {
  if (c >= 'a' && c <= 'z') return kLower;
  if (c >= 'A' && c <= 'Z') return kUpper;
  if (c >= '0' && c <= '9') return kDigit;
  return kSymbol;
}

std::map<Class, int> Counts(const std::string& p) {
  std::map<Class, int> n;
  for (char c : p) ++n[ClassOf(c)];
  return n;
}

TEST(PasswordFactory, DefaultsGiveOneOfEachClassFirst) {
  auto factory = NewPasswordFactory();
  for (int i = 0; i < 300; ++i) {
    auto p = factory.Next();
    ASSERT_TRUE(p);
    ASSERT_GE(p->size(), 8u);
    ASSERT_LE(p->size(), 20u);
    std::set<Class> first;
    // The defaults require one character of each class and required ones come first, so the first
    // four positions hold four different classes in some order. A repeated class would leave the
    // set smaller than 4.
    for (int k = 0; k < 4; ++k) first.insert(ClassOf((*p)[k]));
    EXPECT_EQ(first.size(), 4u) << *p;
    for (char c : *p) {
      if (ClassOf(c) == kSymbol) {
        EXPECT_NE(kDefaultSymbols.find(c), std::string_view::npos) << *p;
      }
    }
  }
  EXPECT_EQ(kDefaultSymbols.size(), 30u);
  EXPECT_EQ(kDefaultSymbols.find('"'), std::string_view::npos);
  EXPECT_EQ(kDefaultSymbols.find('\\'), std::string_view::npos);
}

TEST(PasswordFactory, PoliciesShapeLengthAndClasses) {
  auto with = [](auto change) {
    PasswordFactory f = NewPasswordFactory();
    change(f);
    return f;
  };
  struct Case {
    std::string name;
    PasswordFactory factory;
    std::size_t min_len, max_len;
    std::map<Class, std::pair<int, int>> counts;  // class -> [least, most]
  };
  // Each case starts from the defaults and names just what it changes. In "required counts beat
  // the maximum" the minimums add up to 6 + 4 + 3 + 2 = 15, above the maximum of 10, so the length
  // is exactly 15. With an empty symbol set the default minimum of one symbol asks for nothing.
  const std::vector<Case> cases = {
      {"fixed length without maximum", with([](auto& f) { f.MinLength = 12; f.MaxLength = 0; }), 12, 12, {}},
      {"required counts beat the maximum",
       with([](auto& f) { f.MinLowerLetters = 6; f.MinUpperLetters = 4; f.MinDigits = 3; f.MinSymbols = 2; f.MaxLength = 10; }),
       15, 15, {{kLower, {6, 15}}, {kUpper, {4, 15}}, {kDigit, {3, 15}}, {kSymbol, {2, 15}}}},
      {"required twice, limit 0", with([](auto& f) { f.MinDigits = 2; f.MaxDigits = 0; }), 8, 20,
       {{kDigit, {2, 2}}}},
      {"class not required and limit 0 never occurs",
       with([](auto& f) { f.MinSymbols = 0; f.MaxSymbols = 0; f.MinDigits = 0; f.MaxDigits = 0; }), 8, 20,
       {{kSymbol, {0, 0}}, {kDigit, {0, 0}}}},
      {"empty symbol set takes no symbols", with([](auto& f) { f.Symbols.clear(); }), 8, 20, {{kSymbol, {0, 0}}}},
      {"positive limit caps a class", with([](auto& f) { f.MaxUpperLetters = 2; f.MinLength = 20; }), 20, 20,
       {{kUpper, {1, 2}}}},
      {"limit below required count still places them",
       with([](auto& f) { f.MinLowerLetters = 5; f.MaxLowerLetters = 2; }), 8, 20, {{kLower, {5, 5}}}},
      {"own symbol set", with([](auto& f) { f.Symbols = "#"; f.MinSymbols = 3; }), 8, 20, {{kSymbol, {3, 20}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (int i = 0; i < 100; ++i) {
      auto p = c.factory.Next();
      ASSERT_TRUE(p) << ErrorText(p.error());
      ASSERT_GE(p->size(), c.min_len) << *p;
      ASSERT_LE(p->size(), c.max_len) << *p;
      auto n = Counts(*p);
      // Indexing the tally adds a zero for a class that did not occur, which lets a range of 0 to
      // 0 be checked like the others.
      for (const auto& [cls, range] : c.counts) {
        EXPECT_GE(n[cls], range.first) << *p;
        EXPECT_LE(n[cls], range.second) << *p;
      }
      if (c.factory.Symbols == "#") {
        for (char ch : *p) {
          if (ClassOf(ch) == kSymbol) {
            EXPECT_EQ(ch, '#');
          }
        }
      }
    }
  }
}

TEST(PasswordFactory, LimitsThatCannotFillTheLength) {
  // A default-constructed factory has minimum 0 and limit 0 for each class, so digits are the sole
  // source here: at most 4 characters against a minimum length of 6.
  PasswordFactory only_digits;
  only_digits.MinDigits = 2;
  only_digits.MaxDigits = 4;
  only_digits.MinLength = 6;
  auto r = only_digits.Next();
  ASSERT_FALSE(r);
  EXPECT_EQ(ErrorText(r.error()),
            "password policy cannot be met: the class limits allow 4 characters but the length is at least 6");

  PasswordFactory nothing;
  nothing.MinLength = 1;
  EXPECT_FALSE(nothing.Next());

  // A maximum beyond what the limits allow is lowered to it: never a short or padded password.
  only_digits.MinLength = 3;
  // The digit limit lowers this 20 to 4, so the lengths drawn are 3 or 4.
  only_digits.MaxLength = 20;
  for (int i = 0; i < 100; ++i) {
    auto p = only_digits.Next();
    ASSERT_TRUE(p);
    EXPECT_GE(p->size(), 3u);
    EXPECT_LE(p->size(), 4u);
    EXPECT_EQ(p->find('\0'), std::string::npos);
    EXPECT_EQ(Counts(*p)[kDigit], static_cast<int>(p->size()));
  }
}

TEST(PasswordFactory, SymbolsAreWholeCharacters) {
  PasswordFactory f;
  f.Symbols = "€§";
  f.MinSymbols = 3;
  auto p = f.Next();
  ASSERT_TRUE(p);
  std::string rest = *p;
  int found = 0;
  for (std::string s : {"€", "§"}) {
    // Symbols are cut out whole, several bytes at a time, and the search restarts on the shortened
    // text until none is left. Three must be found and nothing may remain; a split character would
    // leave stray bytes behind.
    for (auto at = rest.find(s); at != std::string::npos; at = rest.find(s)) {
      rest.erase(at, s.size());
      ++found;
    }
  }
  EXPECT_EQ(found, 3) << *p;
  EXPECT_TRUE(rest.empty()) << *p;
}

}  // namespace
}  // namespace yub::addon::crypto
