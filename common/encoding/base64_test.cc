/*
 * Checks base64 with tables of texts and expected results: round trips for each length of the last
 * group, refusal of malformed text, the offset reported for an error, and decoding across line
 * breaks. Each table row is judged by itself, and its text is printed on failure so that the row
 * can be found.
 */
#include "common/encoding/base64.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace yub::common::encoding {
namespace {

TEST(Base64, RoundTripsEveryTailLength) {
  struct Case {
    std::string plain, encoded;
  };
  // The last row has bytes above 0x7f, which would show a sign-extension mistake, and a zero byte,
  // so its length is given: a plain literal would end at the zero.
  for (const auto& c : std::vector<Case>{{"", ""},
                                         {"f", "Zg=="},
                                         {"fo", "Zm8="},
                                         {"foo", "Zm9v"},
                                         {"foob", "Zm9vYg=="},
                                         {"fooba", "Zm9vYmE="},
                                         {"foobar", "Zm9vYmFy"},
                                         {std::string("\xff\xfe\x00\x80", 4), "//4AgA=="}}) {
    EXPECT_EQ(Base64Encode(c.plain), c.encoded) << c.encoded;
    auto back = Base64Decode(c.encoded);
    // Must stop the test on failure, since *back may be read only when there is a value.
    ASSERT_TRUE(back.has_value()) << c.encoded;
    EXPECT_EQ(*back, c.plain) << c.encoded;
  }
}

TEST(Base64, StrictStandardAlphabet) {
  struct Case {
    std::string text;
    bool ok;
    std::string bytes;
  } cases[] = {
      {"", true, ""},       {"Zg==", true, "f"},   {"Zm8=", true, "fo"},
      {"Zm9v", true, "foo"}, {"Zm9vYg", false, ""}, {"Zm9v!A==", false, ""},
      {"Zg=a", false, ""},  {"-_8=", false, ""},
  };
  // "-_8=" is written in the URL-safe alphabet, whose '-' and '_' are refused here.
  for (const auto& c : cases) {
    auto got = Base64Decode(c.text);
    EXPECT_EQ(got.has_value(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(*got, c.bytes);
      EXPECT_EQ(Base64Encode(c.bytes), c.text);
    }
  }
}

TEST(Base64, ReportsTheFirstBadByte) {
  struct Case {
    std::string text;
    bool skip_line_breaks;
    std::size_t at;
  };
  // Offsets start at 0 and refer to the text as given, breaks included.
  for (const auto& c : std::vector<Case>{
           {"not base64!", false, 3},   // outside the alphabet
           {"abcde", false, 4},         // short last group
           {"Zg=", false, 0},           // short last group with padding
           {"Zg=A", false, 3},          // one '=' where two belong
           {"Z===", false, 1},          // padding too early
           {"Zg==Zg==", false, 2},      // padding before the end
           {"Zm9v\nYmFy", false, 4},    // line breaks are bad unless passed over
           {"Zm9v\r\nYm!y", true, 8},   // offsets count the passed-over breaks
           {"Zm9v\nYmF", true, 5},      // short group after a break
           {"Zm9vYm\n\n", true, 4},     // short group before trailing breaks
       }) {
    auto r = Base64Decode(c.text, {.skip_line_breaks = c.skip_line_breaks});
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error(), c.at) << c.text;
  }
}

TEST(Base64, PassesOverLineBreaksWhenAsked) {
  // The final break follows the padding. "Zg==" counts as the last group only because the breaks
  // are removed before the groups are decoded.
  auto r = Base64Decode("Zm9v\r\nYmFy\nZg==\n", {.skip_line_breaks = true});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, "foobarf");
}

}  // namespace
}  // namespace yub::common::encoding
