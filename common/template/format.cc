/*
 * Turns template values into text: printf-style directives, plain and line printing, string
 * quoting, and the UTF-8 coding beneath them. Sprintf parses a directive into a Spec, picks an
 * argument and calls FormatValue, which switches on the value's kind and recurses through arrays
 * and objects. The formatters for single values build their text first and mostly end in Pad,
 * which applies the width. Nothing here reports failure: bad directives and unsuitable verbs leave
 * a %! note in the output. No state is kept between calls.
 */
#include "common/template/format.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace yub::common::tmpl::detail {

// Needs i < s.size(). Malformed input gives U+FFFD with length 1, so scans always move on. A
// genuine U+FFFD has length 3, and callers tell the two apart by that length.
char32_t DecodeRune(std::string_view s, size_t i, size_t* len) {
  auto c = static_cast<unsigned char>(s[i]);
  *len = 1;
  if (c < 0x80) return c;
  int n = 0;
  char32_t r = 0;
  // Smallest code point that needs this many bytes. It rejects overlong forms: C0 80 decodes to 0,
  // which is below 0x80.
  char32_t min = 0;
  if ((c & 0xE0) == 0xC0) { n = 1; r = c & 0x1F; min = 0x80; }
  else if ((c & 0xF0) == 0xE0) { n = 2; r = c & 0x0F; min = 0x800; }
  else if ((c & 0xF8) == 0xF0) { n = 3; r = c & 0x07; min = 0x10000; }
  else return 0xFFFD;
  for (int k = 1; k <= n; ++k) {
    if (i + k >= s.size()) return 0xFFFD;
    auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0xFFFD;
    // Six bits per continuation byte: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    r = (r << 6) | (cc & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0xFFFD;
  *len = n + 1;
  return r;
}

void AppendRune(std::string& out, char32_t r) {
  // Surrogates and values past the Unicode range become U+FFFD, so what is appended is always
  // valid UTF-8.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

namespace {

// Counts each malformed byte as one character, as DecodeRune steps over it alone.
size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size();) {
    size_t len;
    DecodeRune(s, i, &len);
    i += len;
    ++n;
  }
  return n;
}

// Close enough to the printable set for quoting: controls, surrogates, private use and a few
// format characters are escaped.
bool IsPrintRune(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r < 0xA0) return false;
  if (r == 0xAD || r == 0xFEFF) return false;
  if (r >= 0x2028 && r <= 0x202E) return false;
  if (r >= 0x2060 && r <= 0x206F) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;
  if (r >= 0xFFF0 && r <= 0xFFFB) return false;
  if (r >= 0xF0000) return false;
  // The last two code points of every plane, such as U+FFFF and U+1FFFE, are noncharacters.
  if ((r & 0xFFFE) == 0xFFFE) return false;
  return true;
}

constexpr char kLowerHex[] = "0123456789abcdef";
constexpr char kUpperHex[] = "0123456789ABCDEF";

void AppendQuotedRune(std::string& out, char32_t r, char quote, bool ascii_only) {
  // Must come before the printable test, since the quote and the backslash are printable and would
  // go out bare. Only the quote in use is escaped.
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  if (ascii_only ? (r < 0x80 && IsPrintRune(r)) : IsPrintRune(r)) {
    AppendRune(out, r);
    return;
  }
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  if (r < ' ' || r == 0x7F) {
    out += "\\x";
    out += kLowerHex[(r >> 4) & 0xF];
    out += kLowerHex[r & 0xF];
  } else if (r < 0x10000) {
    out += "\\u";
    for (int s = 12; s >= 0; s -= 4) out += kLowerHex[(r >> s) & 0xF];
  } else {
    out += "\\U";
    for (int s = 28; s >= 0; s -= 4) out += kLowerHex[(r >> s) & 0xF];
  }
}

void AppendQuotedWith(std::string& out, std::string_view s, char quote, bool ascii_only) {
  out += quote;
  for (size_t i = 0; i < s.size();) {
    size_t len;
    char32_t r = DecodeRune(s, i, &len);
    // Length 1 marks a malformed byte, which is written as \x and its two hex digits so that its
    // value is not lost. A real U+FFFD goes on to the normal path.
    if (r == 0xFFFD && len == 1) {
      auto b = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += kLowerHex[b >> 4];
      out += kLowerHex[b & 0xF];
      i += 1;
      continue;
    }
    AppendQuotedRune(out, r, quote, ascii_only);
    i += len;
  }
  out += quote;
}

// A backquoted string has no escapes, so text holding a backquote, a malformed byte or a control
// other than tab is refused. That includes newlines.
bool CanBackquote(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t len;
    char32_t r = DecodeRune(s, i, &len);
    if (r == 0xFFFD && len == 1) return false;
    i += len;
    if (r == '`' || r == 0xFEFF) return false;
    if (r < ' ' && r != '\t') return false;
    if (r == 0x7F) return false;
  }
  return true;
}

// Shortest digits and decimal point position of a finite, non-zero magnitude.
void ShortestDigits(double d, std::string& digits, int& dp) {
  char buf[64];
  // Without a precision, to_chars gives the fewest digits that read back as the same double.
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view s(buf, res.ptr - buf);
  size_t e = s.find('e');
  std::string_view mant = s.substr(0, e);
  int exp = std::atoi(std::string(s.substr(e + 1)).c_str());
  digits.clear();
  for (char c : mant)
    if (c >= '0' && c <= '9') digits += c;
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  // The value is 0.digits times ten to the dp: 1500 arrives as 1.5e+03 and gives digits 15 and dp
  // 4.
  dp = exp + 1;
}

// One parsed directive. width and prec count only when their has_ flag is set, and Sprintf never
// leaves zero and minus on together.
struct Spec {
  bool plus = false, minus = false, sharp = false, space = false, zero = false;
  bool sharp_v = false;  // %#v: the value spelled as Go source
  bool has_width = false, has_prec = false;
  int width = 0, prec = 0;
};

void Pad(std::string& out, std::string_view s, const Spec& f) {
  if (!f.has_width) {
    out += s;
    return;
  }
  // Width counts characters, not bytes, so a two-byte letter padded to 3 gets two spaces.
  size_t n = RuneCount(s);
  size_t w = static_cast<size_t>(f.width);
  if (n >= w) {
    out += s;
    return;
  }
  if (f.minus) {
    out += s;
    out.append(w - n, ' ');
  } else {
    // Zeros go before the whole text. Callers whose text may start with a sign or prefix therefore
    // clear zero first.
    out.append(w - n, f.zero ? '0' : ' ');
    out += s;
  }
}

void FormatInt(std::string& out, int64_t v, int base, char verb, const Spec& f) {
  bool neg = v < 0;
  // Negating as unsigned also works for the smallest int64_t, whose magnitude does not fit the
  // signed type.
  uint64_t u = neg ? (~static_cast<uint64_t>(v) + 1) : static_cast<uint64_t>(v);
  const char* digs = verb == 'X' ? kUpperHex : kLowerHex;
  std::string d;
  if (u == 0) d = "0";
  while (u > 0) {
    // Digits come out lowest first and are reversed below.
    d += digs[u % base];
    u /= base;
  }
  std::string digits(d.rbegin(), d.rend());
  int prec = 0;
  if (f.has_prec) {
    prec = f.prec;
    // An explicit precision of zero prints the value zero as nothing but padding.
    if (prec == 0 && v == 0) {
      Spec g = f;
      g.zero = false;
      Pad(out, "", g);
      return;
    }
  } else if (f.zero && f.has_width) {
    // Zero padding becomes a minimum digit count, so the zeros land after the sign: -42 with %06d
    // gives a count of 5, then 00042, then -00042. An explicit precision takes priority over this.
    prec = f.width;
    if (neg || f.plus || f.space) --prec;
  }
  while (static_cast<int>(digits.size()) < prec) digits.insert(digits.begin(), '0');
  std::string prefix;
  if (f.sharp) {
    if (base == 16) prefix = verb == 'X' ? "0X" : "0x";
    else if (base == 8 && digits[0] != '0') digits.insert(digits.begin(), '0');
    else if (base == 2) prefix = "0b";
  }
  if (verb == 'O') prefix = "0o";
  std::string s;
  if (neg) s += '-';
  else if (f.plus) s += '+';
  else if (f.space) s += ' ';
  s += prefix;
  s += digits;
  Spec g = f;
  // The zeros are already among the digits; padding with more would put them before the sign.
  g.zero = false;
  Pad(out, s, g);
}

// The mantissa and binary exponent form of %b: -4503599627370496p-53.
std::string BinaryFloat(double v) {
  uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  bool neg = bits >> 63;
  int exp = static_cast<int>((bits >> 52) & 0x7FF);
  uint64_t mant = bits & ((uint64_t{1} << 52) - 1);
  // Subnormals have no implied leading bit and share the exponent of the smallest normal numbers.
  if (exp == 0) {
    exp = 1;
  } else {
    mant |= uint64_t{1} << 52;
  }
  // The mantissa is read as an integer, so its 52 fraction bits are taken off along with the bias.
  // For -0.5 the stored exponent 1022 becomes -53.
  exp -= 1023 + 52;
  std::string s = neg ? "-" : "+";
  s += std::to_string(mant);
  s += 'p';
  s += exp >= 0 ? '+' : '-';
  s += std::to_string(exp < 0 ? -exp : exp);
  return s;
}

// 0x1.8p+01: a leading 1 (0 for zero), hex digits rounded half to even, and a binary exponent of
// at least two digits.
std::string HexFloat(double v, bool upper, int prec) {
  uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  std::string s = (bits >> 63) ? "-" : "+";
  int exp = static_cast<int>((bits >> 52) & 0x7FF);
  uint64_t mant = bits & ((uint64_t{1} << 52) - 1);
  if (exp == 0 && mant == 0) {
    exp = 0;
  } else if (exp == 0) {
    exp = -1022;
    // Shifts a subnormal up until its leading bit reaches 52, lowering the exponent to match, so
    // that it also prints with a leading 1.
    while (!(mant & (uint64_t{1} << 52))) {
      mant <<= 1;
      --exp;
    }
  } else {
    mant |= uint64_t{1} << 52;
    exp -= 1023;
  }
  // mant: a leading bit at 52 and 13 hex digits below it.
  int ndig = 13;
  if (prec >= 0 && prec < 13) {
    int shift = (13 - prec) * 4;
    uint64_t keep = mant >> shift;
    uint64_t rem = mant & ((uint64_t{1} << shift) - 1);
    uint64_t half = uint64_t{1} << (shift - 1);
    // Ties go to the even digit. For 3.0 at precision 0, keep is 1 and the remainder is exactly
    // half, so keep becomes 2.
    if (rem > half || (rem == half && (keep & 1))) ++keep;
    // Rounding carried past the leading digit. In the 3.0 case keep returns to 1 and the exponent
    // goes from 1 to 2, giving 0x1p+02.
    if (keep >> (prec * 4) >= 2) {
      keep >>= 1;
      ++exp;
    }
    mant = keep << shift;
  }
  const char* hex = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string digits;
  for (int i = 0; i < ndig; ++i) digits += hex[(mant >> (48 - 4 * i)) & 0xF];
  if (prec < 0) {
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
  } else {
    // A double has only 13 hex digits after the point; a larger precision is filled with zeros.
    digits.resize(static_cast<size_t>(std::min(prec, 13)));
    if (prec > 13) digits.append(static_cast<size_t>(prec - 13), '0');
  }
  s += upper ? "0X" : "0x";
  s += (mant >> 52) ? '1' : '0';
  if (!digits.empty()) s += "." + digits;
  s += upper ? 'P' : 'p';
  s += exp < 0 ? '-' : '+';
  int a = exp < 0 ? -exp : exp;
  if (a < 10) s += '0';
  s += std::to_string(a);
  return s;
}

// num always starts with its sign here, as the flags decide later whether it shows.
std::string FloatDigits(double v, char verb, int prec) {
  if (verb == 'b') return BinaryFloat(v);
  // Shortest form, where printf's own %g would settle for six digits.
  if (prec < 0 && (verb == 'g' || verb == 'G')) {
    std::string body;
    AppendFloat(body, std::fabs(v));
    if (verb == 'G')
      for (char& c : body)
        if (c == 'e') c = 'E';
    return (std::signbit(v) ? "-" : "+") + body;
  }
  if (verb == 'x' || verb == 'X') return HexFloat(v, verb == 'X', prec);
  const char fmtbuf[6] = {'%', '+', '.', '*', verb, 0};
  // The first call only measures. The buffer then gets one more byte for the terminator, which is
  // dropped at the end.
  int n = std::snprintf(nullptr, 0, fmtbuf, prec, v);
  std::string num(static_cast<size_t>(n > 0 ? n : 0) + 1, '\0');
  std::snprintf(num.data(), num.size(), fmtbuf, prec, v);
  num.resize(num.size() - 1);
  return num;
}

void FormatFloat(std::string& out, double v, char verb, int prec, const Spec& f) {
  std::string num;
  if (std::isnan(v)) {
    num = "+NaN";
  } else if (std::isinf(v)) {
    num = v > 0 ? "+Inf" : "-Inf";
  } else {
    num = FloatDigits(v, verb, prec);
  }
  // From here on a first character other than '+' means that the sign place must be shown, and a
  // space counts as such.
  if (f.space && num[0] == '+' && !f.plus) num[0] = ' ';
  // Index 0 is always the sign, so index 1 tells Inf and NaN from digits.
  if (num[1] == 'I' || num[1] == 'N') {
    // Not numbers: no zero padding, and NaN's sign only when asked for.
    if (num[1] == 'N' && !f.space && !f.plus) num.erase(0, 1);
    Spec g = f;
    g.zero = false;
    Pad(out, num, g);
    return;
  }
  if (f.sharp && verb != 'b') {
    // A decimal point always, and %g's trailing zeros kept.
    int digits = 0;
    // Counts the significant digits still owed. %#g of 1.5 starts at 6, uses up 2 and adds four
    // zeros: 1.50000.
    if (verb == 'g' || verb == 'G' || verb == 'x') digits = prec < 0 ? 6 : prec;
    std::string tail;
    bool point = false, nonzero = false;
    for (size_t i = 1; i < num.size(); ++i) {
      char c = num[i];
      if (c == '.') {
        point = true;
      } else if (c == 'p' || c == 'P' || ((c == 'e' || c == 'E') && verb != 'x' && verb != 'X')) {
        // The exponent is set aside so that the point and zeros go before it: 1e+06 becomes
        // 1.00000e+06.
        tail = num.substr(i);
        num.resize(i);
        break;
      } else {
        if (c != '0') nonzero = true;
        if (nonzero) --digits;
      }
    }
    if (!point) {
      // Leading zeros are not counted above, but a lone 0 does use up one digit, giving 0.00000.
      if (num.size() == 2 && num[1] == '0') --digits;
      num += '.';
    }
    while (digits-- > 0) num += '0';
    num += tail;
  }
  if (f.plus || num[0] != '+') {
    // The sign goes out first and the zeros follow: 3.14159 with %+08.2f has the text +3.14, which
    // becomes +0003.14.
    if (f.zero && f.has_width && !f.minus && f.width > static_cast<int>(num.size())) {
      out += num[0];
      out.append(static_cast<size_t>(f.width) - num.size(), '0');
      out.append(num, 1);
      return;
    }
    Spec g = f;
    g.zero = false;
    Pad(out, num, g);
    return;
  }
  // The plus sign was not asked for and is dropped, so zero padding can safely go in front.
  Pad(out, std::string_view(num).substr(1), f);
}

// The first prec characters when a precision is given.
std::string_view Truncate(std::string_view s, const Spec& f) {
  // Cuts between characters, never inside one, so the result may have more bytes than prec.
  if (!f.has_prec) return s;
  size_t i = 0;
  for (int n = 0; n < f.prec && i < s.size(); ++n) {
    size_t len;
    DecodeRune(s, i, &len);
    i += len;
  }
  return s.substr(0, i);
}

void FormatString(std::string& out, std::string_view s, char verb, const Spec& f) {
  switch (verb) {
    case 'v':
    case 's':
      Pad(out, Truncate(s, f), f);
      return;
    case 'q': {
      // Cut before quoting, so the quotes and escapes do not count towards the precision.
      s = Truncate(s, f);
      std::string q;
      if (f.sharp && CanBackquote(s)) {
        q = "`" + std::string(s) + "`";
      } else {
        AppendQuotedWith(q, s, '"', f.plus);
      }
      Pad(out, q, f);
      return;
    }
    case 'x':
    case 'X': {
      const char* digs = verb == 'X' ? kUpperHex : kLowerHex;
      size_t n = s.size();
      // For hex the precision counts bytes, unlike the character count in Truncate.
      if (f.has_prec && static_cast<size_t>(f.prec) < n) n = static_cast<size_t>(f.prec);
      std::string h;
      for (size_t i = 0; i < n; ++i) {
        if (f.space && i > 0) h += ' ';
        // With both flags each byte gets its own prefix: hi becomes 0x68 0x69. With # alone only
        // the first byte gets one.
        if (f.sharp && (f.space || i == 0)) h += verb == 'X' ? "0X" : "0x";
        auto b = static_cast<unsigned char>(s[i]);
        h += digs[b >> 4];
        h += digs[b & 0xF];
      }
      Pad(out, h, f);
      return;
    }
    default:
      break;
  }
}

// Sprint uses this to decide on spaces. Custom values do not count as text, even though they print
// through Text().
bool IsTextKind(const Value& v) { return v.kind() == Value::Kind::kString; }

// Declared early because the value formatters call one another.
void BadVerb(std::string& out, char32_t verb, const Value& v, const Spec& f, int depth);

void FormatValue(std::string& out, const Value& v, char32_t verb, const Spec& f, int depth);

// %#v: texts quoted, lists and maps with their Go types; numbers as %v under the same flags.
void FormatSharpV(std::string& out, const Value& v, const Spec& f, int depth) {
  using K = Value::Kind;
  Spec plain = f;
  // Must be cleared, or FormatValue would send the value straight back here without end.
  plain.sharp_v = false;
  switch (v.kind()) {
    case K::kMissing:
    case K::kNull:
      // Inside a list or map a nil is spelled with its type and ignores the width.
      if (depth > 0) out += "interface {}(nil)";
      else Pad(out, "<nil>", plain);
      return;
    case K::kString: {
      std::string q;
      AppendQuotedWith(q, Truncate(v.as_string(), f), '"', false);
      Pad(out, q, plain);
      return;
    }
    case K::kArray: {
      out += "[]interface {}{";
      bool first = true;
      for (const auto& e : v.as_array()) {
        if (!first) out += ", ";
        first = false;
        FormatSharpV(out, e, f, depth + 1);
      }
      out += "}";
      return;
    }
    case K::kObject: {
      out += "map[string]interface {}{";
      bool first = true;
      for (const auto& [k, e] : v.as_object()) {
        if (!first) out += ", ";
        first = false;
        FormatSharpV(out, Value(k), f, depth + 1);
        out += ':';
        FormatSharpV(out, e, f, depth + 1);
      }
      out += "}";
      return;
    }
    default:
      FormatValue(out, v, 'v', plain, depth);
      return;
  }
}

// depth is 0 for an argument itself and above 0 for anything inside a list or map, which changes
// how a nil is shown.
void FormatValue(std::string& out, const Value& v, char32_t verb, const Spec& f, int depth) {
  using K = Value::Kind;
  if (verb == 'T') {
    // A nil's type is padded but never cut by the precision.
    if (v.is_nil()) Pad(out, "<nil>", f);
    else FormatString(out, v.TypeName(), 's', f);
    return;
  }
  if (verb == 'v' && f.sharp_v) {
    FormatSharpV(out, v, f, depth);
    return;
  }
  switch (v.kind()) {
    case K::kMissing:
    case K::kNull:
      // A nil inside a list or map shows as a bare <nil> whatever the verb.
      if (depth > 0) {
        out += "<nil>";
      } else if (verb == 'v') {
        Pad(out, "<nil>", f);
      } else {
        BadVerb(out, verb, v, f, depth);
      }
      return;
    case K::kBool:
      if (verb == 'v' || verb == 't') Pad(out, v.as_bool() ? "true" : "false", f);
      else BadVerb(out, verb, v, f, depth);
      return;
    case K::kInt: {
      int64_t i = v.as_int();
      switch (verb) {
        case 'v':
        case 'd': FormatInt(out, i, 10, 'd', f); return;
        case 'b': FormatInt(out, i, 2, 'b', f); return;
        case 'o':
        case 'O': FormatInt(out, i, 8, static_cast<char>(verb), f); return;
        case 'x':
        case 'X': FormatInt(out, i, 16, static_cast<char>(verb), f); return;
        case 'c': {
          std::string s;
          // Numbers that are no code point print as U+FFFD.
          AppendRune(s, i < 0 || i > 0x10FFFF ? 0xFFFD : static_cast<char32_t>(i));
          Spec g = f;
          Pad(out, s, g);
          return;
        }
        case 'q': {
          std::string s;
          char32_t r = i < 0 || i > 0x10FFFF ? 0xFFFD : static_cast<char32_t>(i);
          s += '\'';
          AppendQuotedRune(s, r, '\'', f.plus);
          s += '\'';
          Pad(out, s, f);
          return;
        }
        case 'U': {
          std::string s = "U+";
          // A negative number shows its two's complement bits in hex.
          uint64_t u = static_cast<uint64_t>(i);
          std::string h;
          while (u > 0) {
            h.insert(h.begin(), kUpperHex[u & 0xF]);
            u >>= 4;
          }
          // At least four digits, so 10 prints as U+000A; only a precision above 4 makes it
          // longer.
          int minw = f.has_prec && f.prec > 4 ? f.prec : 4;
          while (static_cast<int>(h.size()) < minw) h.insert(h.begin(), '0');
          s += h;
          if (f.sharp && i >= 0 && i <= 0x10FFFF && IsPrintRune(static_cast<char32_t>(i))) {
            s += " '";
            AppendRune(s, static_cast<char32_t>(i));
            s += "'";
          }
          Spec g = f;
          // Zero padding would land before the U+ prefix.
          g.zero = false;
          Pad(out, s, g);
          return;
        }
        default: BadVerb(out, verb, v, f, depth); return;
      }
    }
    case K::kFloat: {
      double d = v.as_float();
      switch (verb) {
        case 'v': FormatFloat(out, d, 'g', f.has_prec ? f.prec : -1, f); return;
        case 'b': FormatFloat(out, d, 'b', -1, f); return;
        case 'e':
        case 'E':
        case 'f':
        // These verbs default to six decimals, while g and x pass -1 for the shortest exact form.
        case 'F': FormatFloat(out, d, static_cast<char>(verb), f.has_prec ? f.prec : 6, f); return;
        case 'g':
        case 'G': FormatFloat(out, d, static_cast<char>(verb), f.has_prec ? f.prec : -1, f); return;
        case 'x':
        case 'X': FormatFloat(out, d, static_cast<char>(verb), f.has_prec ? f.prec : -1, f); return;
        default: BadVerb(out, verb, v, f, depth); return;
      }
    }
    case K::kString:
      if (verb == 'v' || verb == 's' || verb == 'q' || verb == 'x' || verb == 'X')
        FormatString(out, v.as_string(), static_cast<char>(verb), f);
      else
        BadVerb(out, verb, v, f, depth);
      return;
    case K::kCustom:
      if (verb == 'v' || verb == 's' || verb == 'q' || verb == 'x' || verb == 'X')
        FormatString(out, v.as_custom().Text(), static_cast<char>(verb), f);
      else
        BadVerb(out, verb, v, f, depth);
      return;
    // The verb, flags and width apply to each element, not to the list: %3d on 1 and 2 gives [  1
    // 2].
    case K::kArray: {
      out += '[';
      bool first = true;
      for (const auto& e : v.as_array()) {
        if (!first) out += ' ';
        first = false;
        FormatValue(out, e, verb, f, depth + 1);
      }
      out += ']';
      return;
    }
    case K::kObject: {
      out += "map[";
      bool first = true;
      for (const auto& [k, e] : v.as_object()) {
        if (!first) out += ' ';
        first = false;
        // Keys are formatted with the same verb, so %d on a map leaves a %! note for each string
        // key.
        FormatValue(out, Value(k), verb, f, depth + 1);
        out += ':';
        FormatValue(out, e, verb, f, depth + 1);
      }
      out += ']';
      return;
    }
    // Functions print the same under every verb but %T, and without padding.
    case K::kFunc:
      out += "<func>";
      return;
  }
}

// The value is shown with %v under the same flags, width and precision.
void BadVerb(std::string& out, char32_t verb, const Value& v, const Spec& f, int depth) {
  out += "%!";
  AppendRune(out, verb);
  out += '(';
  if (v.is_nil()) {
    out += "<nil>";
  } else {
    out += v.TypeName();
    out += '=';
    // Each kind accepts 'v', so this cannot lead back here.
    FormatValue(out, v, 'v', f, depth);
  }
  out += ')';
}

// Parses a decimal number at format[i]; at most 1e6, as larger widths are refused.
bool ParseNum(std::string_view format, size_t& i, int& num) {
  size_t start = i;
  num = 0;
  bool ok = true;
  while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
    if (num > 1000000) ok = false;
    num = num * 10 + (format[i] - '0');
    if (num > 1000000) ok = false;
    // Moves past the digits even when the number is refused, so callers can tell a number that is
    // too large from no number at all.
    ++i;
  }
  if (!ok) num = 0;
  return i > start && ok;
}

}  // namespace

void AppendFloat(std::string& out, double d) {
  if (std::isnan(d)) {
    out += "NaN";
    return;
  }
  if (std::isinf(d)) {
    out += d > 0 ? "+Inf" : "-Inf";
    return;
  }
  // signbit also catches negative zero, which prints as -0.
  if (std::signbit(d)) out += '-';
  d = std::fabs(d);
  if (d == 0) {
    out += '0';
    return;
  }
  std::string digits;
  int dp;
  ShortestDigits(d, digits, dp);
  int exp = dp - 1;
  // 123456 has exponent 5 and stays plain, while 1000000 has exponent 6 and prints as 1e+06.
  if (exp < -4 || exp >= 6) {  // the %g rule with the shortest digits
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += exp < 0 ? '-' : '+';
    int a = exp < 0 ? -exp : exp;
    if (a < 10) out += '0';
    out += std::to_string(a);
    return;
  }
  int nd = static_cast<int>(digits.size());
  // Three layouts by point position: 5 with dp -1 gives 0.05, 15 with dp 4 gives 1500, and 125
  // with dp 2 gives 12.5.
  if (dp <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-dp), '0');
    out += digits;
  } else if (dp >= nd) {
    out += digits;
    out.append(static_cast<size_t>(dp - nd), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(dp));
    out += '.';
    out.append(digits, static_cast<size_t>(dp));
  }
}

void AppendQuoted(std::string& out, std::string_view s, bool ascii_only) {
  AppendQuotedWith(out, s, '"', ascii_only);
}

void Sprint(std::string& out, Args args) {
  for (size_t i = 0; i < args.size(); ++i) {
    // A space goes only between two neighbours that are both not strings: 1, 2, "a", 3 prints as 1
    // 2a3.
    if (i > 0 && !IsTextKind(args[i]) && !IsTextKind(args[i - 1])) out += ' ';
    FormatValue(out, args[i], 'v', Spec{}, 0);
  }
}

void Sprintln(std::string& out, Args args) {
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ' ';
    FormatValue(out, args[i], 'v', Spec{}, 0);
  }
  out += '\n';
}

// argnum is the next argument to use; widths and precisions given as * consume arguments too. Any
// directive that cannot be met leaves a note, and parsing goes on after it.
void Sprintf(std::string& out, std::string_view format, Args args) {
  size_t argnum = 0;
  bool reordered = false;
  size_t i = 0;
  const size_t end = format.size();
  while (i < end) {
    size_t lasti = i;
    while (i < end && format[i] != '%') ++i;
    if (i > lasti) out.append(format.substr(lasti, i - lasti));
    if (i >= end) break;
    ++i;  // the '%'
    Spec f;
    for (; i < end; ++i) {
      char c = format[i];
      if (c == '#') f.sharp = true;
      else if (c == '0') f.zero = !f.minus;
      else if (c == '+') f.plus = true;
      else if (c == '-') { f.minus = true; f.zero = false; }
      else if (c == ' ') f.space = true;
      else break;
    }
    bool good_arg = true;
    // Reads an optional one-based [n] that moves argnum, which then counts on from there. For
    // arguments 1 and 2, "%[2]d %[1]d" prints 2 1. A bad index is skipped up to its bracket and
    // reported once the verb is known.
    auto arg_index = [&]() {
      if (i < end && format[i] == '[') {
        reordered = true;
        size_t j = i + 1;
        int n = 0;
        bool ok = ParseNum(format, j, n);
        if (ok && j < end && format[j] == ']' && n >= 1 && static_cast<size_t>(n) <= args.size()) {
          argnum = static_cast<size_t>(n - 1);
          i = j + 1;
        } else {
          good_arg = false;
          while (j < end && format[j] != ']') ++j;
          i = j < end ? j + 1 : end;
        }
      }
    };
    arg_index();
    bool bad_width = false, bad_prec = false;
    if (i < end && format[i] == '*') {
      ++i;
      if (argnum < args.size() && args[argnum].kind() == Value::Kind::kInt &&
          std::llabs(args[argnum].as_int()) <= 1000000) {
        int64_t w = args[argnum].as_int();
        f.has_width = true;
        f.width = static_cast<int>(w);
        // A negative width means left alignment, which also rules out zero padding.
        if (w < 0) {
          f.minus = true;
          f.zero = false;
          f.width = static_cast<int>(-w);
        }
      } else {
        bad_width = true;
      }
      // The argument is used up even when it was no good as a width.
      ++argnum;
      arg_index();
    } else {
      size_t s = i;
      int n;
      if (ParseNum(format, i, n)) {
        f.has_width = true;
        f.width = n;
      } else if (i > s) {
        // Digits were read but refused as too large.
        bad_width = true;
      }
    }
    if (i < end && format[i] == '.') {
      ++i;
      arg_index();
      if (i < end && format[i] == '*') {
        ++i;
        if (argnum < args.size() && args[argnum].kind() == Value::Kind::kInt &&
            args[argnum].as_int() <= 1000000) {
          int64_t p = args[argnum].as_int();
          f.has_prec = p >= 0;
          f.prec = p >= 0 ? static_cast<int>(p) : 0;
          if (p < 0) bad_prec = true;
        } else {
          bad_prec = true;
        }
        ++argnum;
        arg_index();
      } else {
        int n;
        size_t s = i;
        if (ParseNum(format, i, n)) {
          f.prec = n;
        } else if (i > s) {
          bad_prec = true;
        }
        // A point with no digits after it means precision 0.
        f.has_prec = true;
      }
    }
    // These notes do not end the directive; the value still follows without the bad setting.
    if (bad_width) out += "%!(BADWIDTH)";
    if (bad_prec) out += "%!(BADPREC)";
    if (i >= end) {
      out += "%!(NOVERB)";
      break;
    }
    size_t vlen;
    // Decoded as a whole character so that an unknown multi-byte verb is repeated intact in its
    // note.
    char32_t verb = DecodeRune(format, i, &vlen);
    i += vlen;
    // Takes no argument, and any flags or width are ignored.
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (!good_arg) {
      out += "%!";
      AppendRune(out, verb);
      out += "(BADINDEX)";
      continue;
    }
    if (argnum >= args.size()) {
      out += "%!";
      AppendRune(out, verb);
      out += "(MISSING)";
      continue;
    }
    if (verb == 'v') {
      // %+v asks for field names, not signs; %#v for Go syntax.
      f.plus = false;
      if (f.sharp) {
        f.sharp = false;
        f.sharp_v = true;
      }
    }
    FormatValue(out, args[argnum], verb, f, 0);
    ++argnum;
  }
  // Leftover arguments are listed with type and value, but not if an explicit index was used, as
  // skipping arguments may then be intended.
  if (!reordered && argnum < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = argnum; k < args.size(); ++k) {
      if (k > argnum) out += ", ";
      if (args[k].is_nil()) {
        out += "<nil>";
      } else {
        out += args[k].TypeName();
        out += '=';
        FormatValue(out, args[k], 'v', Spec{}, 0);
      }
    }
    out += ')';
  }
}

}  // namespace yub::common::tmpl::detail
