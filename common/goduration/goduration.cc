/*
 * Parses and prints durations in Go's notation. Both directions work on an unsigned magnitude in
 * nanoseconds and apply the sign last, because the most negative duration has no positive
 * counterpart in 64 bits. Parse adds up number-and-unit pairs from the left, while Format fills a
 * buffer from its right end, smallest unit first, with helpers that take and return the current
 * start.
 */
#include "common/goduration/goduration.h"

#include <cstdint>

namespace yub::goduration {
namespace {

// Also the magnitude of the most negative duration, so Parse lets values reach it and turns it
// down for positive results only at the end.
constexpr std::uint64_t kMax = 1ULL << 63;  // one past the largest duration

// The time package's own quoting in its errors (not strconv's): every byte outside printable
// ASCII as \xNN, quote and backslash escaped.
std::string Quote(std::string_view s) {
  static const char* hex = "0123456789abcdef";
  std::string out = "\"";
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c >= 0x80) {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      if (c == '"' || c == '\\') out += '\\';
      out += ch;
    }
  }
  return out + "\"";
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

std::uint64_t UnitOf(std::string_view u) {
  if (u == "ns") return 1;
  // The micro sign U+00B5 and the Greek letter mu U+03BC look alike, and both are accepted.
  if (u == "us" || u == "\xc2\xb5s" || u == "\xce\xbcs") return 1000;
  if (u == "ms") return 1000000;
  if (u == "s") return 1000000000ULL;
  if (u == "m") return 60ULL * 1000000000ULL;
  if (u == "h") return 3600ULL * 1000000000ULL;
  // Stands for an unknown unit; Parse must test for it before it divides by the unit.
  return 0;
}

// Writes the fraction of v / 10^prec without trailing zeros (and no point when it is zero),
// from the right end of buf; answers the new start and v / 10^prec.
size_t FormatFrac(char* buf, size_t w, std::uint64_t& v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    // Stays false through the zeros at the right end. With v = 1500 and prec = 3 two zeros are
    // dropped, ".5" is written and v is left at 1.
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

size_t FormatInt(char* buf, size_t w, std::uint64_t v) {
  // The loop below writes nothing for 0, yet "3m0s" needs its digit.
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

}  // namespace

std::expected<std::chrono::nanoseconds, std::string> Parse(std::string_view text) {
  const std::string_view orig = text;
  auto invalid = [&] { return std::unexpected("time: invalid duration " + Quote(orig)); };
  std::string_view s = text;
  std::uint64_t d = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid();
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigit(s[0]))) return invalid();
    // The whole part.
    std::uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && IsDigit(s[i]); ++i) {
      // Tested before multiplying, so that v * 10 cannot wrap around.
      if (v > kMax / 10) return invalid();
      v = v * 10 + static_cast<std::uint64_t>(s[i] - '0');
      if (v > kMax) return invalid();
    }
    bool pre = i > 0;
    s.remove_prefix(i);
    // The fraction: digits past what fits are dropped.
    std::uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      bool overflow = false;
      for (; j < s.size() && IsDigit(s[j]); ++j) {
        // Goes on counting j, so that surplus digits are consumed and not taken for the start of a
        // unit. scale grows only with digits kept in f, so f / scale remains the fraction.
        if (overflow) continue;
        if (f > (kMax - 1) / 10) {
          overflow = true;
          continue;
        }
        std::uint64_t y = f * 10 + static_cast<std::uint64_t>(s[j] - '0');
        if (y > kMax) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    if (!pre && !post) return invalid();
    // The unit runs up to the next digit or point, blanks included: "1h 30m" has the unit "h ".
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !IsDigit(s[u])) ++u;
    if (u == 0) return std::unexpected("time: missing unit in duration " + Quote(orig));
    std::string_view unit_text = s.substr(0, u);
    s.remove_prefix(u);
    std::uint64_t unit = UnitOf(unit_text);
    if (unit == 0)
      return std::unexpected("time: unknown unit " + Quote(unit_text) + " in duration " + Quote(orig));
    if (v > kMax / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // For "1.5h" f is 5 and scale 10, which adds 1800000000000 ns, or 30 minutes. The cast drops
      // any part of a nanosecond.
      v += static_cast<std::uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kMax) return invalid();
    }
    d += v;
    if (d > kMax) return invalid();
  }
  // Negated while unsigned: a d of 2^63 stays 2^63 and becomes the smallest int64.
  if (neg) return std::chrono::nanoseconds(static_cast<std::int64_t>(0 - d));
  if (d > kMax - 1) return invalid();
  return std::chrono::nanoseconds(static_cast<std::int64_t>(d));
}

std::string Format(std::chrono::nanoseconds dur) {
  // Large enough for the longest result, "-2562047h47m16.854775808s", at 25 characters.
  char buf[32];
  size_t w = sizeof buf;
  std::int64_t d = dur.count();
  std::uint64_t u = static_cast<std::uint64_t>(d);
  bool neg = d < 0;
  if (neg) u = 0 - u;
  if (u < 1000000000ULL) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) return "0s";
    if (u < 1000) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < 1000000) {
      prec = 3;
      // The buffer fills backwards, so the second byte of the character goes in first.
      buf[--w] = '\xb5';  // µ, U+00B5, as Go writes it
      buf[--w] = '\xc2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    w = FormatFrac(buf, w, u, prec);
    w = FormatInt(buf, w, u);
  } else {
    buf[--w] = 's';
    // FormatFrac also leaves the whole seconds in u. For 5h6m7.001s that is 18367: 7 seconds, then
    // 306 minutes, which split into 6 minutes and 5 hours.
    w = FormatFrac(buf, w, u, 9);
    w = FormatInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = FormatInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = FormatInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

}  // namespace yub::goduration
