/*
 * Turns the source text of a Go-style template into node trees and files them by name in a Set.
 * ParseInto first stores a copy of the text in the set, then Parser::Run has Lexer cut all of it
 * into tokens and walks these by recursive descent: lists of nodes, actions, pipelines, commands,
 * operands, terms. Tokens and the source fields of the tree are views into the stored copy, so it
 * has to outlive the trees. The functions in between decode quoted literals and numbers. Parsing
 * stops at the first error, which carries a line and column.
 */
#include "common/template/parse.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fmt/format.h>
#include <optional>
#include <unordered_map>

#include "common/template/format.h"
#include "common/template/stack.h"

namespace yub::common::tmpl::detail {

namespace {

constexpr std::string_view kLeft = "{{";
constexpr std::string_view kRight = "}}";
// Limit for depth_, which Action and ParsePipeline both raise. A plain top-level action already
// uses two levels, so 998 nested parentheses reach 1000 and one more fails, unless StackLeft stops
// it sooner.
constexpr int kMaxNesting = 1000;

// Blanks inside actions are kept as kSpace, because ParseCommand needs them to tell ".a .b", two
// operands, from ".a.b", one operand with two fields.
enum class Tok {
  kError, kEOF, kText, kLeftDelim, kRightDelim, kSpace, kPipe, kLeftParen, kRightParen, kChar,
  kDeclare, kAssign, kField, kDot, kVariable, kIdentifier, kBool, kNil, kNumber, kCharConst,
  kString, kRawString,
  // keywords
  kBlock, kBreak, kContinue, kDefine, kElse, kEnd, kIf, kRange, kTemplate, kWith,
};

// val views the lexed text without a copy and is empty for kEOF and kError. Field tokens keep
// their dot and variables their dollar sign.
struct Token {
  Tok type = Tok::kEOF;
  size_t pos = 0;
  std::string_view val;
  std::string error;  // kError
};

std::string_view TokName(const Token& t) {
  switch (t.type) {
    case Tok::kEOF: return "EOF";
    case Tok::kRightDelim: return "}}";
    case Tok::kLeftDelim: return "{{";
    case Tok::kRightParen: return ")";
    default: return t.val;
  }
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
// Bytes from 0x80 up count as letters, so UTF-8 names pass through whole without being decoded.
// The parameter is unsigned because a plain char may be negative there and would fail the last
// comparison.
bool IsAlnum(unsigned char c) {
  return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c >= 0x80;
}
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

std::string RuneText(std::string_view s, size_t i) {
  size_t len;
  char32_t r = DecodeRune(s, i, &len);
  std::string out = fmt::format("U+{:04X}", static_cast<uint32_t>(r));
  if (r >= 0x20 && r != 0x7F) {
    out += " '";
    AppendRune(out, r);
    out += "'";
  }
  return out;
}

// Alternates between two states: LexText handles what lies outside the braces and LexAction the
// inside. Both return false once the list is closed by kEOF or kError, so one of these two is
// always the last token, and Parser relies on it.
class Lexer {
 public:
  explicit Lexer(std::string_view in) : in_(in) {}

  std::vector<Token> Run() {
    while (LexText()) {
      if (!LexAction()) break;
    }
    return std::move(toks_);
  }

 private:
  void Emit(Tok t, size_t start, size_t end) {
    toks_.push_back(Token{t, start, in_.substr(start, end - start), {}});
  }
  bool Error(size_t at, std::string msg) {
    toks_.push_back(Token{Tok::kError, at, {}, std::move(msg)});
    return false;
  }
  // The dash trims only when a blank follows, so "{{- 3}}" trims the text before it while "{{-3}}"
  // is the number -3.
  bool HasLeftTrim(size_t p) const {
    return p + 1 < in_.size() && in_[p] == '-' && IsSpace(in_[p + 1]);
  }
  // At "}}" or " -}}"; sets trim for the latter.
  bool AtRightDelim(size_t p, bool* trim) const {
    if (p + 1 < in_.size() && IsSpace(in_[p]) && in_[p + 1] == '-' &&
        in_.substr(p + 2, 2) == kRight) {
      *trim = true;
      return true;
    }
    *trim = false;
    return in_.substr(p, 2) == kRight;
  }
  size_t SkipSpace(size_t p) const {
    while (p < in_.size() && IsSpace(in_[p])) ++p;
    return p;
  }

  // Text up to the next action; false at the end or on error.
  bool LexText() {
    size_t x = in_.find(kLeft, pos_);
    if (x == std::string_view::npos) {
      if (pos_ < in_.size()) Emit(Tok::kText, pos_, in_.size());
      toks_.push_back(Token{Tok::kEOF, in_.size(), {}, {}});
      return false;
    }
    size_t after = x + kLeft.size();
    bool trim = HasLeftTrim(after);
    size_t text_end = x;
    if (trim)
      while (text_end > pos_ && IsSpace(in_[text_end - 1])) --text_end;
    if (text_end > pos_) Emit(Tok::kText, pos_, text_end);
    pos_ = after + (trim ? 2 : 0);
    if (in_.substr(pos_, 2) == "/*") {
      size_t e = in_.find("*/", pos_ + 2);
      if (e == std::string_view::npos) return Error(x, "unclosed comment");
      pos_ = e + 2;
      bool rtrim;
      if (!AtRightDelim(pos_, &rtrim)) return Error(x, "comment ends before closing delimiter");
      pos_ += (rtrim ? 2 : 0) + kRight.size();
      if (rtrim) pos_ = SkipSpace(pos_);
      return LexText();
    }
    Emit(Tok::kLeftDelim, x, after);
    action_start_ = x;
    paren_ = 0;
    return true;
  }

  // Names, fields and variables must be followed by one of these. The colon lets "$x:=1" through,
  // whereas "$x=1" stops at the equals sign as a bad character and needs a blank before it.
  bool AtTerminator(size_t p) const {
    if (p >= in_.size()) return true;
    char c = in_[p];
    if (IsSpace(c)) return true;
    switch (c) {
      case '.': case ',': case '|': case ':': case ')': case '(': case '}': return true;
      default: return false;
    }
  }

  // The inside of an action, up to and including its closing delimiter.
  bool LexAction() {
    for (;;) {
      bool trim;
      // Has to precede the blank handling below, which leaves pos_ on the blank of " -}}" and
      // counts on this check to consume it in the next round.
      if (AtRightDelim(pos_, &trim)) {
        if (paren_ > 0) return Error(pos_, "unclosed left paren");
        size_t start = pos_;
        pos_ += (trim ? 2 : 0) + kRight.size();
        Emit(Tok::kRightDelim, start, pos_);
        if (trim) pos_ = SkipSpace(pos_);
        return true;
      }
      if (pos_ >= in_.size()) return Error(action_start_, "unclosed action");
      char c = in_[pos_];
      size_t start = pos_;
      if (IsSpace(c)) {
        size_t j = SkipSpace(pos_);
        // A space that starts " -}}" belongs to the delimiter.
        if (in_.substr(j, 3) == "-}}") --j;
        if (j > start) Emit(Tok::kSpace, start, j);
        pos_ = j;
        continue;
      }
      switch (c) {
        case '=': ++pos_; Emit(Tok::kAssign, start, pos_); continue;
        case ':':
          if (pos_ + 1 >= in_.size() || in_[pos_ + 1] != '=') return Error(pos_, "expected :=");
          pos_ += 2;
          Emit(Tok::kDeclare, start, pos_);
          continue;
        case '|': ++pos_; Emit(Tok::kPipe, start, pos_); continue;
        case '"': if (!LexQuote()) return false; continue;
        case '`': if (!LexRaw()) return false; continue;
        case '\'': if (!LexChar()) return false; continue;
        case '$': if (!LexFieldOrVariable(Tok::kVariable)) return false; continue;
        case '.':
          if (pos_ + 1 < in_.size() && IsDigit(in_[pos_ + 1])) {
            if (!LexNumber()) return false;
            continue;
          }
          if (!LexFieldOrVariable(Tok::kField)) return false;
          continue;
        case '(':
          ++pos_;
          ++paren_;
          Emit(Tok::kLeftParen, start, pos_);
          continue;
        case ')':
          // Balance is settled here, so Parser meets no stray ")" and no "}}" inside an open
          // parenthesis.
          --paren_;
          if (paren_ < 0) return Error(pos_, "unexpected right paren " + RuneText(in_, pos_));
          ++pos_;
          Emit(Tok::kRightParen, start, pos_);
          continue;
        case ',': ++pos_; Emit(Tok::kChar, start, pos_); continue;
        default: break;
      }
      if (c == '+' || c == '-' || IsDigit(c)) {
        if (!LexNumber()) return false;
        continue;
      }
      if (IsAlnum(static_cast<unsigned char>(c))) {
        if (!LexIdentifier()) return false;
        continue;
      }
      return Error(pos_, "unrecognized character in action: " + RuneText(in_, pos_));
    }
  }

  bool LexIdentifier() {
    size_t start = pos_;
    while (pos_ < in_.size() && IsAlnum(static_cast<unsigned char>(in_[pos_]))) ++pos_;
    if (!AtTerminator(pos_)) return Error(pos_, "bad character " + RuneText(in_, pos_));
    static const std::unordered_map<std::string_view, Tok> kKeywords = {
        {"block", Tok::kBlock}, {"break", Tok::kBreak}, {"continue", Tok::kContinue},
        {"define", Tok::kDefine}, {"else", Tok::kElse}, {"end", Tok::kEnd}, {"if", Tok::kIf},
        {"range", Tok::kRange}, {"nil", Tok::kNil}, {"template", Tok::kTemplate},
        {"with", Tok::kWith}, {"true", Tok::kBool}, {"false", Tok::kBool}};
    auto word = in_.substr(start, pos_ - start);
    auto it = kKeywords.find(word);
    Emit(it == kKeywords.end() ? Tok::kIdentifier : it->second, start, pos_);
    return true;
  }

  // A lone sigil is a token of its own: "." becomes kDot and "$" the variable of that name.
  // Otherwise one name is taken, so "$x.a.b" yields three tokens, "$x", ".a" and ".b", which
  // Operand joins again.
  bool LexFieldOrVariable(Tok t) {
    size_t start = pos_;
    if (AtTerminator(pos_ + 1)) {
      ++pos_;
      Emit(t == Tok::kVariable ? Tok::kVariable : Tok::kDot, start, pos_);
      return true;
    }
    ++pos_;
    while (pos_ < in_.size() && IsAlnum(static_cast<unsigned char>(in_[pos_]))) ++pos_;
    if (!AtTerminator(pos_)) return Error(pos_, "bad character " + RuneText(in_, pos_));
    Emit(t, start, pos_);
    return true;
  }

  bool Accept(std::string_view valid) {
    if (pos_ < in_.size() && valid.find(in_[pos_]) != std::string_view::npos) {
      ++pos_;
      return true;
    }
    return false;
  }
  void AcceptRun(std::string_view valid) {
    while (pos_ < in_.size() && valid.find(in_[pos_]) != std::string_view::npos) ++pos_;
  }

  // Takes the longest run that looks like a number and leaves the exact checks to ParseNumber, so
  // "+" or "1__2" still comes out as a kNumber token and is refused by the parser.
  bool LexNumber() {
    size_t start = pos_;
    Accept("+-");
    std::string_view digits = "0123456789_";
    if (Accept("0")) {
      if (Accept("xX")) digits = "0123456789abcdefABCDEF_";
      else if (Accept("oO")) digits = "01234567_";
      else if (Accept("bB")) digits = "01_";
    }
    AcceptRun(digits);
    if (Accept(".")) AcceptRun(digits);
    // The size of digits tells the base: 11 characters mean decimal, 23 hexadecimal. An "e" begins
    // an exponent only in decimal, as it is a digit in hexadecimal, where "p" does that job.
    if (digits.size() == 11 && Accept("eE")) {
      Accept("+-");
      AcceptRun("0123456789_");
    }
    if (digits.size() == 23 && Accept("pP")) {
      Accept("+-");
      AcceptRun("0123456789_");
    }
    Accept("i");
    if (pos_ < in_.size() && IsAlnum(static_cast<unsigned char>(in_[pos_]))) {
      ++pos_;
      return Error(start, fmt::format("bad number syntax: \"{}\"", in_.substr(start, pos_ - start)));
    }
    Emit(Tok::kNumber, start, pos_);
    return true;
  }

  // Finds only the end of the literal: a backslash takes the next character with it, so an escaped
  // quote does not end the string. A line feed is not allowed, even after a backslash. The token
  // keeps both quotes, as Unquote expects.
  bool LexQuote() {
    size_t start = pos_++;
    for (;;) {
      if (pos_ >= in_.size() || in_[pos_] == '\n') return Error(start, "unterminated quoted string");
      char c = in_[pos_++];
      if (c == '\\') {
        if (pos_ >= in_.size() || in_[pos_] == '\n') return Error(start, "unterminated quoted string");
        ++pos_;
      } else if (c == '"') {
        break;
      }
    }
    Emit(Tok::kString, start, pos_);
    return true;
  }

  bool LexRaw() {
    size_t start = pos_;
    size_t e = in_.find('`', pos_ + 1);
    if (e == std::string_view::npos) return Error(start, "unterminated raw quoted string");
    pos_ = e + 1;
    Emit(Tok::kRawString, start, pos_);
    return true;
  }

  bool LexChar() {
    size_t start = pos_++;
    for (;;) {
      if (pos_ >= in_.size() || in_[pos_] == '\n') return Error(start, "unterminated character constant");
      char c = in_[pos_++];
      if (c == '\\') {
        if (pos_ >= in_.size() || in_[pos_] == '\n') return Error(start, "unterminated character constant");
        ++pos_;
      } else if (c == '\'') {
        break;
      }
    }
    Emit(Tok::kCharConst, start, pos_);
    return true;
  }

  std::string_view in_;
  size_t pos_ = 0;
  size_t action_start_ = 0;
  int paren_ = 0;
  std::vector<Token> toks_;
};

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One escaped or plain character of a quoted literal at s[i]; false on a bad escape.
bool UnquoteChar(std::string_view s, size_t& i, char quote, std::string& out) {
  char c = s[i];
  if (c != '\\') {
    if (c == quote && quote == '\'') return false;
    size_t len;
    DecodeRune(s, i, &len);
    out.append(s.substr(i, len));
    i += len;
    return true;
  }
  if (i + 1 >= s.size()) return false;
  char e = s[i + 1];
  i += 2;
  switch (e) {
    case 'a': out += '\a'; return true;
    case 'b': out += '\b'; return true;
    case 'f': out += '\f'; return true;
    case 'n': out += '\n'; return true;
    case 'r': out += '\r'; return true;
    case 't': out += '\t'; return true;
    case 'v': out += '\v'; return true;
    case '\\': out += '\\'; return true;
    case '\'':
    case '"':
      if (e != quote) return false;
      out += e;
      return true;
    case 'x':
    case 'u':
    case 'U': {
      int n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
      if (i + n > s.size()) return false;
      uint32_t v = 0;
      for (int k = 0; k < n; ++k) {
        int h = HexVal(s[i + k]);
        if (h < 0) return false;
        v = v * 16 + static_cast<uint32_t>(h);
      }
      i += n;
      if (e == 'x') {
        out += static_cast<char>(v);
        return true;
      }
      if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return false;
      AppendRune(out, v);
      return true;
    }
    default:
      if (e >= '0' && e <= '7') {
        // The first octal digit is already taken and two more are required: "\101" gives
        // (1*8+0)*8+1 = 65, the letter A, while "\400" comes to 256 and is refused below.
        if (i + 2 > s.size()) return false;
        uint32_t v = static_cast<uint32_t>(e - '0');
        for (int k = 0; k < 2; ++k) {
          char d = s[i + k];
          if (d < '0' || d > '7') return false;
          v = v * 8 + static_cast<uint32_t>(d - '0');
        }
        if (v > 255) return false;
        i += 2;
        out += static_cast<char>(v);
        return true;
      }
      return false;
  }
}

// Takes a whole string token with its quotes and returns nothing when an escape is bad. Raw
// strings are copied as they are except for carriage returns, so CR LF line ends in a template
// give the same value as LF.
std::optional<std::string> Unquote(std::string_view lit) {
  if (lit.size() < 2) return std::nullopt;
  if (lit[0] == '`') {
    std::string out;
    for (char c : lit.substr(1, lit.size() - 2))
      if (c != '\r') out += c;
    return out;
  }
  std::string out;
  std::string_view body = lit.substr(1, lit.size() - 2);
  for (size_t i = 0; i < body.size();) {
    if (!UnquoteChar(body, i, '"', out)) return std::nullopt;
  }
  return out;
}

// Checks Go's rules for underscores in a number literal: only between digits or after a prefix.
bool UnderscoreOK(std::string_view s) {
  // saw holds what came before the current character, which is enough to judge an underscore:
  // "0x_1" and "1_000" pass, while "1__2", "1_" and "1_.5" do not. A base prefix counts as a
  // digit.
  char saw = '^';  // ^ start, 0 digit, _ underscore, ! other
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s = s.substr(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0') {
    char p = static_cast<char>(s[1] | 0x20);
    if (p == 'x' || p == 'o' || p == 'b') {
      hex = p == 'x';
      i = 2;
      saw = '0';
    }
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (IsDigit(c) || (hex && HexVal(c) >= 0)) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// Several flags can be set at once, as a literal may fit more than one type: "5" sets all three,
// "-5" is_int and is_float, and 18446744073709551615 is_uint and is_float.
struct Number {
  bool is_int = false, is_uint = false, is_float = false;
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0;
};

// Reads an integer in the base its prefix gives, with a bare leading zero meaning octal: "0x1F" is
// 31, "017" is 15. The sign goes to neg and out gets the magnitude, only on success; the caller
// checks the signed range.
bool ParseIntBase0(std::string_view text, bool allow_sign, bool& neg, uint64_t& out) {
  std::string_view s = text;
  neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    if (!allow_sign) return false;
    neg = s[0] == '-';
    s = s.substr(1);
  }
  if (s.empty()) return false;
  int base = 10;
  bool prefixed = false;
  if (s[0] == '0' && s.size() > 1) {
    char p = static_cast<char>(s[1] | 0x20);
    if (p == 'x') { base = 16; s = s.substr(2); prefixed = true; }
    else if (p == 'o') { base = 8; s = s.substr(2); prefixed = true; }
    else if (p == 'b') { base = 2; s = s.substr(2); prefixed = true; }
    else { base = 8; s = s.substr(1); }
  }
  bool underscores = false;
  uint64_t v = 0;
  bool any = false;
  for (char c : s) {
    if (c == '_') {
      underscores = true;
      continue;
    }
    int d = HexVal(c);
    if (d < 0 || d >= base) return false;
    // Tests for overflow before multiplying, since unsigned arithmetic would wrap silently:
    // v*base+d fits exactly when v is at most (UINT64_MAX-d)/base.
    if (v > (UINT64_MAX - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) return false;
    v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    any = true;
  }
  if (!any && (prefixed || base != 8)) return false;
  if (underscores && !UnderscoreOK(text)) return false;
  out = v;
  return true;
}

bool ParseGoFloat(std::string_view text, double& out) {
  if (!UnderscoreOK(text)) return false;
  std::string s;
  for (char c : text)
    if (c != '_') s += c;
  std::string_view body = s;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) body = body.substr(1);
  bool hex = body.size() > 1 && body[0] == '0' && (body[1] | 0x20) == 'x';
  if (hex) {
    // strtod accepts more than Go does: it would read "0x1.8" without an exponent, and words such
    // as "inf" or "nan", which the character check for decimals keeps out.
    if (body.find_first_of("pP") == std::string_view::npos) return false;
  } else {
    if (body.empty()) return false;
    for (char c : body)
      if (!(IsDigit(c) || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-')) return false;
  }
  errno = 0;
  char* end = nullptr;
  double d = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size()) return false;
  // Too large a value is an error, but one too small to represent is kept as strtod rounds it, at
  // or near zero.
  if (errno == ERANGE && std::isinf(d)) return false;
  out = d;
  return true;
}

// Records the types the literal fits and returns an error text, or nothing on success. Integer
// readings come first as they are exact; the float reading is tried only if both fail.
std::optional<std::string> ParseNumber(std::string_view text, Number& n) {
  if (!text.empty() && text.back() == 'i') return std::string("complex numbers are not supported");
  bool neg;
  uint64_t u;
  if (ParseIntBase0(text, false, neg, u)) {
    n.is_uint = true;
    n.u = u;
  }
  if (ParseIntBase0(text, true, neg, u)) {
    if (!neg && u <= static_cast<uint64_t>(INT64_MAX)) {
      n.is_int = true;
      n.i = static_cast<int64_t>(u);
    } else if (neg && u <= static_cast<uint64_t>(INT64_MAX) + 1) {
      n.is_int = true;
      // -9223372036854775808 has the magnitude 2^63, which int64_t can't hold, so it can't be made
      // by negation and is given as INT64_MIN.
      n.i = u == static_cast<uint64_t>(INT64_MAX) + 1 ? INT64_MIN : -static_cast<int64_t>(u);
    }
  }
  if (n.is_int) {
    n.is_float = true;
    n.f = static_cast<double>(n.i);
  } else if (n.is_uint) {
    n.is_float = true;
    n.f = static_cast<double>(n.u);
  } else {
    double f;
    if (ParseGoFloat(text, f)) {
      // Without a point or exponent the text is no float literal, so 99999999999999999999 is
      // refused here rather than silently rounded.
      if (text.find_first_of(".eEpP") == std::string_view::npos)
        return fmt::format("integer overflow: \"{}\"", text);
      n.is_float = true;
      n.f = f;
      // The bounds are -2^63 and 2^63 as doubles. The upper one is excluded as it is one more than
      // int64_t holds, and the range is tested before the cast, which would be undefined outside
      // it. This way "1e3" also sets is_int, with 1000.
      if (f >= -9.2233720368547758e18 && f < 9.2233720368547758e18 && std::trunc(f) == f) {
        n.is_int = true;
        n.i = static_cast<int64_t>(f);
      }
    }
  }
  if (!n.is_int && !n.is_uint && !n.is_float) return fmt::format("illegal number syntax: \"{}\"", text);
  return std::nullopt;
}

// Recursive descent over the token list with i_ as the cursor. Methods return false on failure
// with the details in error_, and callers pass that straight up. State such as vars_ or
// range_depth_ isn't restored then, so a Parser is good for one Run.
class Parser {
 public:
  Parser(Set& set, std::string_view name, std::string_view text, const FuncMap& funcs)
      : set_(set), name_(name), text_(text), funcs_(funcs) {}

  std::expected<void, Error> Run() {
    // Must be filled before lexing, as the error path below already needs it to turn an offset
    // into a line.
    line_starts_.push_back(0);
    for (size_t k = 0; k < text_.size(); ++k)
      if (text_[k] == '\n') line_starts_.push_back(k + 1);
    toks_ = Lexer(text_).Run();
    // The whole text is lexed first, so a lexical error near the end is reported even if a syntax
    // error stands earlier.
    if (toks_.back().type == Tok::kError) {
      error_ = Error{Error::Kind::kParse, std::string(name_), 0, 0, toks_.back().error, {}, {}};
      SetPos(error_, toks_.back().pos);
      return std::unexpected(std::move(error_));
    }
    auto main = std::make_shared<Tree>();
    main->name = std::string(name_);
    main->parse_name = main->name;
    bool ok = ParseTop(*main);
    // The main tree goes in last, after the definitions inside its text, so it is the one refused
    // if both carry the same name and neither is blank. Trees already added stay in the set when a
    // later step fails.
    if (ok) ok = AddTree(main);
    if (!ok) return std::unexpected(std::move(error_));
    return {};
  }

 private:
  // Token access.
  const Token& Peek() const { return toks_[i_]; }
  // Stays put on the last token, so the cursor can't run off the list. Backup undoes one step and
  // must follow a Next that moved. The references handed out stay valid because toks_ no longer
  // changes while parsing.
  const Token& Next() {
    const Token& t = toks_[i_];
    if (i_ + 1 < toks_.size()) ++i_;
    return t;
  }
  void Backup() { --i_; }
  const Token& NextNonSpace() {
    while (Peek().type == Tok::kSpace) Next();
    return Next();
  }
  const Token& PeekNonSpace() {
    while (Peek().type == Tok::kSpace) Next();
    return Peek();
  }

  void SetPos(Error& e, size_t offset) {
    Pos p = P(offset);
    e.line = p.line;
    e.column = p.col;
  }
  bool Fail(size_t offset, std::string msg) {
    if (failed_) return false;
    failed_ = true;
    error_ = Error{Error::Kind::kParse, std::string(name_), 0, 0, std::move(msg), {}, {}};
    SetPos(error_, offset);
    return false;
  }
  bool Unexpected(const Token& t, std::string_view context) {
    if (t.type == Tok::kError) return Fail(t.pos, t.error);
    return Fail(t.pos, fmt::format("unexpected {} in {}", TokName(t), context));
  }
  Pos P(size_t offset) const {
    auto it = std::upper_bound(line_starts_.begin(), line_starts_.end(), offset);
    size_t line = static_cast<size_t>(it - line_starts_.begin());
    return Pos{static_cast<int>(line), static_cast<int>(offset - line_starts_[line - 1]) + 1};
  }

  // A tree with nothing but blank text counts as empty. It gives way to a later one and never
  // replaces one with content, so a text that holds only definitions doesn't wipe out an earlier
  // template of its name. Two trees with content under one name are an error.
  bool AddTree(const std::shared_ptr<Tree>& t) {
    t->empty = true;
    for (const auto& n : t->root)
      if (!(n.type == NodeType::kText &&
            n.text.find_first_not_of(" \t\r\n") == std::string::npos))
        t->empty = false;
    auto it = set_.trees.find(t->name);
    if (it == set_.trees.end() || it->second->empty) {
      set_.trees[t->name] = t;
      return true;
    }
    if (!t->empty)
      return Fail(0, fmt::format("template: multiple definition of template \"{}\"", t->name));
    return true;
  }

  bool ParseTop(Tree& tree) {
    vars_ = {"$"};
    while (Peek().type != Tok::kEOF) {
      if (Peek().type == Tok::kError) return Unexpected(Peek(), "input");
      if (Peek().type == Tok::kLeftDelim) {
        // Definitions are recognised at this level only; inside a block "define" reaches
        // ParsePipeline and is refused as unexpected. The cursor is saved because blanks may lie
        // between the braces and the keyword, more than one Backup could undo.
        size_t save = i_;
        Next();
        if (NextNonSpace().type == Tok::kDefine) {
          if (!ParseDefinition()) return false;
          continue;
        }
        i_ = save;
      }
      Node n;
      Ctl end = Ctl::kNone;
      if (!TextOrAction(n, end)) return false;
      if (end != Ctl::kNone)
        return Fail(last_ctl_pos_, end == Ctl::kEnd ? "unexpected {{end}}" : "unexpected {{else}}");
      tree.root.push_back(std::move(n));
    }
    return true;
  }

  bool ParseDefinition() {
    const Token& nt = NextNonSpace();
    if (nt.type != Tok::kString && nt.type != Tok::kRawString) return Unexpected(nt, "define clause");
    auto name = Unquote(nt.val);
    if (!name) return Fail(nt.pos, "invalid template name");
    const Token& rd = NextNonSpace();
    if (rd.type != Tok::kRightDelim) return Unexpected(rd, "define clause");
    auto tree = std::make_shared<Tree>();
    tree->name = *name;
    tree->parse_name = std::string(name_);
    auto saved_vars = std::move(vars_);
    int saved_range = range_depth_;
    vars_ = {"$"};
    range_depth_ = 0;
    Ctl end;
    if (!ItemList(tree->root, end)) return false;
    if (end != Ctl::kEnd) return Fail(last_ctl_pos_, "unexpected {{else}} in define clause");
    vars_ = std::move(saved_vars);
    range_depth_ = saved_range;
    return AddTree(tree);
  }

  // Tells which closing keyword Action has read. Such an action makes no node, and it is up to
  // whoever opened the list to accept or refuse it.
  enum class Ctl { kNone, kEnd, kElse };

  // Nodes up to {{end}} or {{else}}.
  bool ItemList(std::vector<Node>& list, Ctl& end) {
    while (Peek().type != Tok::kEOF) {
      Node n;
      Ctl ctl = Ctl::kNone;
      if (!TextOrAction(n, ctl)) return false;
      if (ctl != Ctl::kNone) {
        end = ctl;
        return true;
      }
      list.push_back(std::move(n));
    }
    return Fail(text_.size(), "unexpected EOF");
  }

  bool TextOrAction(Node& n, Ctl& ctl) {
    const Token& t = NextNonSpace();
    if (t.type == Tok::kText) {
      n.type = NodeType::kText;
      n.pos = P(t.pos);
      n.text = std::string(t.val);
      return true;
    }
    if (t.type == Tok::kLeftDelim) return Action(n, ctl, t.pos);
    return Unexpected(t, "input");
  }

  bool Deeper() {
    if (++depth_ > kMaxNesting || !StackLeft()) return Fail(Peek().pos, "nesting too deep");
    return true;
  }

  bool Action(Node& n, Ctl& ctl, size_t start) {
    if (!Deeper()) return false;
    // Lowers depth_ on every way out from here on. A failed Deeper returns before this, but that
    // ends the parse anyway.
    struct Leave { int& d; ~Leave() { --d; } } leave{depth_};
    const Token& t = NextNonSpace();
    n.pos = P(start);
    switch (t.type) {
      case Tok::kBlock: return BlockControl(n);
      case Tok::kBreak:
      case Tok::kContinue: {
        bool brk = t.type == Tok::kBreak;
        const Token& rd = NextNonSpace();
        if (rd.type != Tok::kRightDelim) return Unexpected(rd, brk ? "{{break}}" : "{{continue}}");
        if (range_depth_ == 0)
          return Fail(t.pos, brk ? "{{break}} outside {{range}}" : "{{continue}} outside {{range}}");
        n.type = brk ? NodeType::kBreak : NodeType::kContinue;
        return true;
      }
      case Tok::kElse: {
        last_ctl_pos_ = t.pos;
        // "{{else if" leaves the "if" for the enclosing if to take.
        if (PeekNonSpace().type != Tok::kIf) {
          const Token& rd = NextNonSpace();
          if (rd.type != Tok::kRightDelim) return Unexpected(rd, "else");
        }
        ctl = Ctl::kElse;
        return true;
      }
      case Tok::kEnd: {
        last_ctl_pos_ = t.pos;
        const Token& rd = NextNonSpace();
        if (rd.type != Tok::kRightDelim) return Unexpected(rd, "end");
        ctl = Ctl::kEnd;
        return true;
      }
      case Tok::kIf: return Control(n, NodeType::kIf, "if");
      case Tok::kRange: return Control(n, NodeType::kRange, "range");
      case Tok::kWith: return Control(n, NodeType::kWith, "with");
      case Tok::kTemplate: return TemplateControl(n);
      default: break;
    }
    Backup();
    n.type = NodeType::kAction;
    n.pipe = std::make_unique<Pipe>();
    return ParsePipeline(*n.pipe, "command", Tok::kRightDelim);
  }

  bool Control(Node& n, NodeType type, std::string_view context) {
    n.type = type;
    // Taken before the pipeline, so a variable declared in the condition is known in the list and
    // the else part and forgotten after the end.
    size_t mark = vars_.size();
    n.pipe = std::make_unique<Pipe>();
    if (!ParsePipeline(*n.pipe, context, Tok::kRightDelim)) return false;
    if (type == NodeType::kRange) ++range_depth_;
    Ctl end;
    if (!ItemList(n.list, end)) return false;
    // Lowered before the else part, which is not part of the loop, so break and continue there
    // need another range around them.
    if (type == NodeType::kRange) --range_depth_;
    if (end == Ctl::kElse) {
      // "{{if a}}x{{else if b}}y{{end}}" becomes an if whose else list holds one inner if. The
      // inner call reads up to the single {{end}}, which thus closes both, and no further end is
      // looked for here. After a with or range the "if" is left in place and fails as unexpected
      // input.
      if (type == NodeType::kIf && Peek().type == Tok::kIf) {
        size_t if_pos = Peek().pos;
        Next();
        Node inner;
        inner.pos = P(if_pos);
        if (!Control(inner, NodeType::kIf, "if")) return false;
        n.else_list.push_back(std::move(inner));
      } else {
        if (!ItemList(n.else_list, end)) return false;
        if (end != Ctl::kEnd) return Fail(last_ctl_pos_, "expected end; found {{else}}");
      }
    }
    vars_.resize(mark);
    return true;
  }

  bool TemplateName(const Token& t, std::string_view context, std::string& name) {
    if (t.type != Tok::kString && t.type != Tok::kRawString) return Unexpected(t, context);
    auto s = Unquote(t.val);
    if (!s) return Fail(t.pos, fmt::format("malformed quoted string {}", t.val));
    name = *s;
    return true;
  }

  bool TemplateControl(Node& n) {
    n.type = NodeType::kTemplate;
    if (!TemplateName(NextNonSpace(), "template clause", n.text)) return false;
    if (NextNonSpace().type != Tok::kRightDelim) {
      Backup();
      n.pipe = std::make_unique<Pipe>();
      if (!ParsePipeline(*n.pipe, "template clause", Tok::kRightDelim)) return false;
    }
    return true;
  }

  bool BlockControl(Node& n) {
    // A block defines a template and calls it in the same place: the node is a plain template
    // call, and the body goes into the set as a separate tree.
    n.type = NodeType::kTemplate;
    if (!TemplateName(NextNonSpace(), "block clause", n.text)) return false;
    n.pipe = std::make_unique<Pipe>();
    if (!ParsePipeline(*n.pipe, "block clause", Tok::kRightDelim)) return false;
    auto tree = std::make_shared<Tree>();
    tree->name = n.text;
    tree->parse_name = std::string(name_);
    // The pipeline above belongs to the surrounding template and may use its variables, so the
    // scope is swapped only now. In the body just "$" is known at first, and with the range depth
    // at 0 a break can't refer to a range around the block.
    auto saved_vars = std::move(vars_);
    int saved_range = range_depth_;
    vars_ = {"$"};
    range_depth_ = 0;
    Ctl end;
    if (!ItemList(tree->root, end)) return false;
    if (end != Ctl::kEnd) return Fail(last_ctl_pos_, "unexpected {{else}} in block clause");
    vars_ = std::move(saved_vars);
    range_depth_ = saved_range;
    return AddTree(tree);
  }

  // Reads commands up to and including the token end, so callers continue right behind it. context
  // goes into messages and also decides whether a second variable may be declared.
  bool ParsePipeline(Pipe& pipe, std::string_view context, Tok end) {
    if (!Deeper()) return false;
    struct Leave { int& d; ~Leave() { --d; } } leave{depth_};
    const Token& first = PeekNonSpace();
    pipe.pos = P(first.pos);
    size_t src_start = first.pos;
  decls:
    if (PeekNonSpace().type == Tok::kVariable) {
      size_t save = i_;
      const Token& v = Next();
      const Token& nx = PeekNonSpace();
      if (nx.type == Tok::kAssign || nx.type == Tok::kDeclare) {
        pipe.is_assign = nx.type == Tok::kAssign;
        NextNonSpace();
        pipe.decl.push_back(std::string(v.val));
        // An assignment to an undeclared variable fails when it runs.
        if (!pipe.is_assign)
          for (const auto& d : pipe.decl) vars_.push_back(d);
      } else if (nx.type == Tok::kChar && nx.val == ",") {
        NextNonSpace();
        pipe.decl.push_back(std::string(v.val));
        // "range $i, $v := .list" comes through here with $i, jumps back for $v, and ends with
        // both names in decl. The size check makes a second comma an error, as is a comma outside
        // range.
        if (context == "range" && pipe.decl.size() < 2) {
          Tok t = PeekNonSpace().type;
          if (t == Tok::kVariable || t == Tok::kRightDelim || t == Tok::kRightParen) goto decls;
          return Fail(nx.pos, "range can only initialize variables");
        }
        return Fail(nx.pos, fmt::format("too many declarations in {}", context));
      } else {
        i_ = save;
      }
    }
    for (;;) {
      const Token& t = NextNonSpace();
      if (t.type == end) {
        if (pipe.cmds.empty()) return Fail(t.pos, fmt::format("missing value for {}", context));
        // A later stage must begin with something that can take the value piped into it, so "1 |
        // 2" fails at stage 2. args[0] exists because ParseCommand refuses an empty command.
        for (size_t k = 1; k < pipe.cmds.size(); ++k) {
          const Arg& a = pipe.cmds[k].args[0];
          if (a.type == ArgType::kConst || a.type == ArgType::kBadConst || a.type == ArgType::kDot ||
              a.type == ArgType::kNil)
            return Fail(t.pos, fmt::format("non executable command in pipeline stage {}", k + 1));
        }
        pipe.source = text_.substr(src_start, t.pos - src_start);
        return true;
      }
      switch (t.type) {
        case Tok::kBool: case Tok::kCharConst: case Tok::kDot: case Tok::kField:
        case Tok::kIdentifier: case Tok::kNumber: case Tok::kNil: case Tok::kRawString:
        case Tok::kString: case Tok::kVariable: case Tok::kLeftParen: {
          Backup();
          Command cmd;
          if (!ParseCommand(cmd)) return false;
          pipe.cmds.push_back(std::move(cmd));
          break;
        }
        default:
          return Unexpected(t, context);
      }
    }
  }

  // Operands up to "|", "}}" or ")"; a "|" is consumed, the others are left for the caller.
  bool ParseCommand(Command& cmd) {
    size_t start = PeekNonSpace().pos;
    cmd.pos = P(start);
    for (;;) {
      PeekNonSpace();
      Arg a;
      bool got;
      if (!Operand(a, got)) return false;
      if (got) cmd.args.push_back(std::move(a));
      const Token& t = Next();
      // Operands have to be parted by blanks; two strings side by side are an unexpected token.
      // After a trailing blank the next round finds no operand, adds nothing, and then meets the
      // pipe or closing token.
      if (t.type == Tok::kSpace) continue;
      if (t.type == Tok::kRightDelim || t.type == Tok::kRightParen) {
        Backup();
      } else if (t.type != Tok::kPipe) {
        return Unexpected(t, "operand");
      }
      cmd.source = text_.substr(start, t.pos - start);
      while (!cmd.source.empty() && IsSpace(cmd.source.back())) cmd.source.remove_suffix(1);
      break;
    }
    if (cmd.args.empty()) return Fail(Peek().pos, "empty command");
    return true;
  }

  bool UseVar(const Token& t) {
    std::string_view name = t.val;
    for (auto it = vars_.rbegin(); it != vars_.rend(); ++it)
      if (*it == name) return true;
    return Fail(t.pos, fmt::format("undefined variable \"{}\"", name));
  }

  bool Operand(Arg& a, bool& got) {
    if (!Term(a, got)) return false;
    if (!got) return true;
    // Blanks are not skipped here: in "$x .y" the blank makes .y a separate operand, while in
    // "$x.y" it is a field of $x.
    if (Peek().type == Tok::kField) {
      // Relies on source being a view into text_, so that the distance between the pointers is the
      // offset.
      size_t s = static_cast<size_t>(a.source.data() - text_.data());
      size_t chain_start = Peek().pos;
      std::vector<std::string> fields;
      size_t end = chain_start;
      while (Peek().type == Tok::kField) {
        const Token& f = Next();
        fields.push_back(std::string(f.val.substr(1)));
        end = f.pos + f.val.size();
      }
      switch (a.type) {
        case ArgType::kField:
        case ArgType::kVariable:
          for (auto& f : fields) a.fields.push_back(std::move(f));
          break;
        case ArgType::kConst:
        case ArgType::kBadConst:
        case ArgType::kNil:
        case ArgType::kDot:
          return Fail(chain_start, fmt::format("unexpected . after term \"{}\"", a.source));
        default: {
          // A chain: the term's value, then fields on it.
          Arg chain;
          chain.type = ArgType::kChain;
          chain.pos = a.pos;
          chain.fields = std::move(fields);
          // The chain holds its base as a pipeline of one command, so "(f .x).y" keeps the
          // parenthesised part there and y in fields. Position and source are copied before a is
          // moved away.
          auto base_pipe = std::make_unique<Pipe>();
          Command c;
          c.pos = a.pos;
          c.source = a.source;
          c.args.push_back(std::move(a));
          base_pipe->cmds.push_back(std::move(c));
          base_pipe->source = base_pipe->cmds[0].source;
          chain.pipe = std::move(base_pipe);
          a = std::move(chain);
          break;
        }
      }
      a.source = text_.substr(s, end - s);
    }
    return true;
  }

  bool Term(Arg& a, bool& got) {
    const Token& t = PeekNonSpace();
    switch (t.type) {
      case Tok::kIdentifier: case Tok::kDot: case Tok::kNil: case Tok::kVariable: case Tok::kField:
      case Tok::kBool: case Tok::kCharConst: case Tok::kNumber: case Tok::kString:
      case Tok::kRawString: case Tok::kLeftParen:
        break;
      default:
        got = false;  // not a term: left for the caller
        return true;
    }
    got = true;
    Next();
    a.pos = P(t.pos);
    a.source = t.val;
    switch (t.type) {
      case Tok::kIdentifier: {
        // Functions are looked up while parsing, so a misspelled name fails now and not when the
        // template runs. A builtin needs no entry in funcs_.
        bool known = IsBuiltin(t.val) || funcs_.find(t.val) != funcs_.end();
        if (!known) return Fail(t.pos, fmt::format("function \"{}\" not defined", t.val));
        a.type = ArgType::kIdentifier;
        a.name = std::string(t.val);
        a.func = FuncIndex(a.name);
        return true;
      }
      case Tok::kDot: a.type = ArgType::kDot; return true;
      case Tok::kNil: a.type = ArgType::kNil; return true;
      case Tok::kVariable: {
        if (!UseVar(t)) return false;
        a.type = ArgType::kVariable;
        a.name = std::string(t.val);
        return true;
      }
      case Tok::kField:
        a.type = ArgType::kField;
        a.fields.push_back(std::string(t.val.substr(1)));
        return true;
      case Tok::kBool:
        a.type = ArgType::kConst;
        a.constant = Value(t.val == "true");
        return true;
      case Tok::kCharConst: {
        std::string s;
        size_t i = 1;
        std::string_view body = t.val;
        // i starts behind the opening quote, and after one character it must stand on the closing
        // one: 'a' ends at index 2 as needed, while 'ab' also stops at 2 where 3 is needed and is
        // refused.
        if (body.size() < 3 || !UnquoteChar(body, i, '\'', s) || i != body.size() - 1)
          return Fail(t.pos, fmt::format("malformed character constant: {}", t.val));
        size_t len;
        // A single byte is taken as it is, since '\xff' means 255 and that byte alone is not valid
        // UTF-8.
        char32_t r = s.size() == 1 ? static_cast<unsigned char>(s[0]) : DecodeRune(s, 0, &len);
        a.type = ArgType::kConst;
        a.constant = Value(static_cast<int64_t>(r));
        return true;
      }
      case Tok::kNumber: {
        Number n;
        if (auto err = ParseNumber(t.val, n)) return Fail(t.pos, *err);
        // In "0x1e" the e is a digit, not an exponent, so hexadecimal text without p is kept from
        // the float test below and gives the integer 30.
        bool hex_int = t.val.size() > 1 && (t.val.find("0x") != std::string_view::npos ||
                                             t.val.find("0X") != std::string_view::npos) &&
                       t.val.find_first_of("pP") == std::string_view::npos;
        a.type = ArgType::kConst;
        if (n.is_float && !hex_int && t.val.find_first_of(".eEpP") != std::string_view::npos) {
          a.constant = Value(n.f);
        } else if (n.is_int) {
          a.constant = Value(n.i);
        } else {
          // A value that fits only uint64_t, such as 18446744073709551615, doesn't fail the parse;
          // the message is kept in name in place of a constant.
          a.type = ArgType::kBadConst;
          a.name = fmt::format("{} overflows int", t.val);
        }
        return true;
      }
      case Tok::kString:
      case Tok::kRawString: {
        auto s = Unquote(t.val);
        if (!s) return Fail(t.pos, fmt::format("malformed quoted string {}", t.val));
        a.type = ArgType::kConst;
        a.constant = Value(std::move(*s));
        return true;
      }
      case Tok::kLeftParen: {
        a.type = ArgType::kPipe;
        a.pipe = std::make_unique<Pipe>();
        if (!ParsePipeline(*a.pipe, "parenthesized pipeline", Tok::kRightParen)) return false;
        // ParsePipeline has just consumed the ")", so it is the token before the cursor, and its
        // one character ends the source.
        size_t end = i_ > 0 ? toks_[i_ - 1].pos + 1 : t.pos + 1;
        a.source = text_.substr(t.pos, end - t.pos);
        return true;
      }
      default:
        got = false;
        return true;
    }
  }

  // Gives a function name one number for the whole set, so texts parsed into it at different times
  // agree. func_index_ only caches this parser's lookups; the numbers are positions in func_names,
  // so entries there must not be moved or removed.
  int FuncIndex(const std::string& name) {
    auto it = func_index_.find(name);
    if (it != func_index_.end()) return it->second;
    for (size_t k = 0; k < set_.func_names.size(); ++k)
      if (set_.func_names[k] == name) return func_index_[name] = static_cast<int>(k);
    set_.func_names.push_back(name);
    return func_index_[name] = static_cast<int>(set_.func_names.size() - 1);
  }

  Set& set_;
  std::string_view name_;
  std::string_view text_;
  const FuncMap& funcs_;
  std::vector<Token> toks_;
  std::vector<size_t> line_starts_;
  size_t i_ = 0;
  // Names in scope, newest last; Control cuts the list back to its old length at the end of a
  // block.
  std::vector<std::string> vars_;
  int range_depth_ = 0;
  int depth_ = 0;
  size_t last_ctl_pos_ = 0;
  bool failed_ = false;
  Error error_;
  std::unordered_map<std::string, int> func_index_;
};

}  // namespace

bool IsBuiltin(std::string_view name) {
  static const std::vector<std::string_view> kNames = {
      "and", "call", "html", "index", "slice", "js", "len", "not", "or", "print", "printf",
      "println", "urlquery", "eq", "ge", "gt", "le", "lt", "ne"};
  for (auto n : kNames)
    if (n == name) return true;
  return false;
}

// Gives the same column as P but scans from the start, so it needs no table of line starts.
// Offsets past the end are pulled back to it.
Pos PosOf(std::string_view text, size_t offset) {
  if (offset > text.size()) offset = text.size();
  Pos p;
  size_t line_start = 0;
  for (size_t k = 0; k < offset; ++k) {
    if (text[k] == '\n') {
      ++p.line;
      line_start = k + 1;
    }
  }
  p.col = static_cast<int>(offset - line_start) + 1;
  return p;
}

std::expected<void, Error> ParseInto(Set& set, std::string_view name, std::string_view text,
                                     const FuncMap& funcs) {
  // Held through a pointer so that the string keeps its address when texts grows; views from
  // earlier parses would dangle otherwise. The text stays there even if the parse fails.
  set.texts.push_back(std::make_unique<const std::string>(text));
  Parser p(set, name, *set.texts.back(), funcs);
  return p.Run();
}

}  // namespace yub::common::tmpl::detail
