/*
 * Writes text as a double-quoted literal in Go's or JSON's form, or bare for a log line where that
 * is possible. Both quoting functions walk the text alike: ASCII goes through a switch, while a
 * byte from 0x80 up is first measured as a UTF-8 sequence and then copied, escaped or replaced.
 * LogValue falls back on GoQuote.
 */
#include "common/encoding/quote.h"

#include "common/encoding/utf8.h"

namespace yub::common::encoding {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Code points Go prints as \u escapes although they are valid: those that show nothing.
bool Invisible(char32_t cp) {
  return (cp >= 0x80 && cp <= 0xA0) || cp == 0xAD || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200F) ||
         (cp >= 0x2028 && cp <= 0x202F) || (cp >= 0x205F && cp <= 0x206F) || cp == 0x3000 ||
         cp == 0xFEFF || (cp >= 0xFFF9 && cp <= 0xFFFB);
}

void HexByte(std::string& out, const char* prefix, unsigned char c) {
  out += prefix;
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

void U4(std::string& out, char32_t cp) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(cp >> shift) & 15];
}

}  // namespace

std::string GoQuote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      // A length of 0 marks an invalid sequence. Only one byte is then consumed, so the scan
      // resumes at the very next one and a cut "\xe2\x82" yields two escapes.
      size_t n = Utf8SequenceLength(s, i);
      if (n == 0) {
        HexByte(out, "\\x", c);
        ++i;
      } else {
        if (char32_t cp = Utf8CodePoint(s, i, n); Invisible(cp))
          U4(out, cp);
        else
          out.append(s.substr(i, n));
        i += n;
      }
      // i has already moved past the sequence, so the increment at the end of the loop must not
      // run.
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (c < 0x20 || c == 0x7F)
          HexByte(out, "\\x", c);
        else
          out += static_cast<char>(c);
    }
    ++i;
  }
  return out + "\"";
}

std::string JsonQuote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      size_t n = Utf8SequenceLength(s, i);
      if (n == 0) {
        out += "\\ufffd";
        ++i;
      } else {
        if (char32_t cp = Utf8CodePoint(s, i, n); cp == 0x2028 || cp == 0x2029)
          U4(out, cp);
        else
          out.append(s.substr(i, n));
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == '<' || c == '>' || c == '&')
          HexByte(out, "\\u00", c);
        else
          out += static_cast<char>(c);
    }
    ++i;
  }
  return out + "\"";
}

std::string LogValue(std::string_view s) {
  for (unsigned char c : s) {
    bool bare = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
    // One such byte quotes the whole value, and bytes from 0x80 up always count as such. Empty
    // text never enters the loop and stays empty.
    if (!bare) return GoQuote(s);
  }
  return std::string(s);
}

}  // namespace yub::common::encoding
