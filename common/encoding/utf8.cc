/*
 * Measures, validates and decodes UTF-8 one sequence at a time, and uses that to look for control
 * characters and outer white space. Utf8SequenceLength does the checking and Utf8CodePoint trusts
 * its result, so callers measure first and decode only with a length that is not 0.
 */
#include "common/encoding/utf8.h"

namespace yub::common::encoding {
namespace {

bool IsUnicodeSpace(char32_t c) {
  return c == ' ' || (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000 || c == 0xFEFF;
}

bool IsControl(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

}  // namespace

size_t Utf8SequenceLength(std::string_view s, size_t i) {
  // Reads without a bounds check: i must be less than s.size().
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return 1;
  size_t n = (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k)
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 0;
  char32_t cp = Utf8CodePoint(s, i, n);
  // "\xC0\xAF" has the shape of a pair but decodes to 0x2F, which one byte can hold.
  if (n == 2 && cp < 0x80) return 0;                                     // overlong
  if (n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) return 0;  // overlong, surrogate
  if (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) return 0;
  return n;
}

bool IsValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t n = Utf8SequenceLength(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

char32_t Utf8CodePoint(std::string_view s, size_t i, size_t n) {
  // Indexed by n. For E2 82 AC the lead leaves 2, then cp grows to 0x82 and to 0x20AC.
  static constexpr unsigned char kLeadMask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  char32_t cp = static_cast<unsigned char>(s[i]) & kLeadMask[n];
  for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return cp;
}

bool HasControlOrEdgeSpace(std::string_view text) {
  bool first = true;
  char32_t last = 0;
  for (size_t i = 0; i < text.size();) {
    size_t n = Utf8SequenceLength(text, i);
    char32_t cp = n == 0 ? static_cast<unsigned char>(text[i]) : Utf8CodePoint(text, i, n);
    if (n == 0) n = 1;  // a stray byte is judged as itself
    if (IsControl(cp) || (first && IsUnicodeSpace(cp))) return true;
    first = false;
    last = cp;
    i += n;
  }
  // Only the final character is tested here, so inner blanks pass.
  return !first && IsUnicodeSpace(last);
}

}  // namespace yub::common::encoding
