/*
 * Escapes text for URLs and forms, byte by byte. The public functions share Encode, whose two
 * flags decide only what becomes of '/' and of a blank.
 */
#include "common/encoding/percent.h"

namespace yub::common::encoding {
namespace {

bool Unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

std::string Encode(std::string_view text, bool keep_slash, bool blank_as_plus) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Unsigned, so that c >> 4 stays within 0 to 15 as an index: 0xE9 becomes "%E9".
  for (unsigned char c : text) {
    if (Unreserved(c) || (keep_slash && c == '/')) {
      out += static_cast<char>(c);
    } else if (blank_as_plus && c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

std::string PercentEncode(std::string_view text, bool keep_slash) { return Encode(text, keep_slash, false); }

std::string PathSegment(std::string_view text) {
  // Dots are unreserved and would pass through Encode unchanged, hence these two whole-text cases.
  if (text == ".") return "%2E";
  if (text == "..") return "%2E%2E";
  return PercentEncode(text);
}

std::string FormEscape(std::string_view text) { return Encode(text, false, true); }

}  // namespace yub::common::encoding
