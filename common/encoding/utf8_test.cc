#include "common/encoding/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace yub::common::encoding {
namespace {

TEST(Utf8, ValidityOfSequences) {
  struct Case {
    std::string text;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain ascii", true},
      {"gr\xC3\xBC\xC3\x9F", true},         // two-byte letters
      {"\xE2\x82\xAC \xF0\x9F\x98\x80", true},  // euro sign, emoji
      {"\xFF\xFE", false},
      {"\xC0\xAF", false},                  // overlong "/"
      {"\xE0\x80\xAF", false},              // overlong, three bytes
      {"\xED\xA0\x80", false},              // surrogate
      {"\xF4\x90\x80\x80", false},          // above U+10FFFF
      {"cut \xE2\x82", false},              // truncated at the end
      {"\xC3(", false},                     // bad continuation
  };
  for (const auto& c : cases) EXPECT_EQ(IsValidUtf8(c.text), c.valid) << c.text;
  EXPECT_EQ(Utf8CodePoint("\xE2\x82\xAC", 0, 3), U'\u20AC');
}

TEST(Utf8, KeysWithControlsOrEdgeSpaceAreFlagged) {
  struct Case {
    std::string text;
    bool flagged;
  } cases[] = {
      {"zomi.system.info", false},
      {"inner blank is fine", false},
      {"caf\xC3\xA9.key", false},
      {"", false},
      {"zomi.system.info ", true},
      {" zomi.system.info", true},
      {"a\tb", true},
      {std::string("a\0b", 3), true},
      {"a\vb", true},
      {"a\x7F", true},
      {"a\xC2\x85z", true},          // C1 control NEL
      {"\xC2\xA0key", true},          // no-break space in front
      {"key\xE3\x80\x80", true},      // ideographic space at the end
      {"a\x85", true},                // a stray byte is judged as itself: here a C1 control
      {"\xFF\xFE", false},            // not UTF-8, but neither control nor space
  };
  for (const auto& c : cases) EXPECT_EQ(HasControlOrEdgeSpace(c.text), c.flagged) << c.text;
}

}  // namespace
}  // namespace yub::common::encoding
