/*
 * Reads version texts into Version values, prints them and ranks them. Parse and ParseLenient
 * share Read, which cuts off the build metadata, then the pre-release, and takes what is left as
 * the numbers. String joins the same three lists again. Compare looks at the numbers first and at
 * the pre-release identifiers only when the numbers tie.
 */
#include "common/semver/semver.h"

#include <algorithm>

namespace yub::semver {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAlnumOrHyphen(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
bool AllDigits(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), IsDigit); }

// Keeps empty pieces: "1..2" gives "1", "" and "2", and an empty text gives one empty piece. Read
// depends on this to refuse stray dots.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    out.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

bool ToNumber(std::string_view s, std::uint64_t& out) {
  if (!AllDigits(s)) return false;
  std::uint64_t v = 0;
  for (char c : s) {
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, as unsigned overflow would wrap silently. For
    // 18446744073709551616, v is 1844674407370955161 and the last d is 6; the bound is then
    // 1844674407370955160, so the text is refused, while a last digit of 5 still fits.
    if (v > (UINT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  out = v;
  return true;
}

std::expected<Version, std::string> Read(std::string_view text, bool strict) {
  auto bad = [&] { return std::unexpected("invalid semantic version \"" + std::string(text) + "\""); };
  std::string_view s = text;
  if (!strict && !s.empty() && s.front() == 'v') s.remove_prefix(1);
  Version v;
  // The plus must be handled before the hyphen, because build metadata may hold hyphens: in
  // "1.0.0+a-b" there is no pre-release.
  size_t plus = s.find('+');
  if (plus != std::string_view::npos) {
    for (auto id : Split(s.substr(plus + 1), '.')) {
      if (id.empty() || !std::all_of(id.begin(), id.end(), IsAlnumOrHyphen)) return bad();
      v.build.emplace_back(id);
    }
    s = s.substr(0, plus);
  }
  // Only the first hyphen separates; later ones belong to the identifiers, so "39.0.0-alpha-7" has
  // the single identifier "alpha-7".
  size_t dash = s.find('-');
  if (dash != std::string_view::npos) {
    for (auto id : Split(s.substr(dash + 1), '.')) {
      bool ok = !id.empty() && std::all_of(id.begin(), id.end(), [&](char c) {
        return IsAlnumOrHyphen(c) || (!strict && c == '~');
      });
      // The strict form refuses "01" but takes "0" and "0a". Build identifiers above have no such
      // rule.
      if (!ok || (strict && AllDigits(id) && id.size() > 1 && id.front() == '0')) return bad();
      v.pre.emplace_back(id);
    }
    s = s.substr(0, dash);
  }
  auto parts = Split(s, '.');
  if (strict && parts.size() != 3) return bad();
  for (auto part : parts) {
    std::uint64_t n = 0;
    // ToNumber refuses an empty part, which also covers an empty text, a lone "v" and a trailing
    // dot.
    if (!ToNumber(part, n) || (strict && part.size() > 1 && part.front() == '0')) return bad();
    v.numbers.push_back(n);
  }
  while (v.numbers.size() < 3) v.numbers.push_back(0);
  return v;
}

int ComparePre(const std::string& a, const std::string& b) {
  bool na = AllDigits(a), nb = AllDigits(b);
  if (na && nb) {
    // Numbers of any length: without leading zeros, the longer is the larger.
    std::string_view x(a), y(b);
    while (x.size() > 1 && x.front() == '0') x.remove_prefix(1);
    while (y.size() > 1 && y.front() == '0') y.remove_prefix(1);
    // With equal lengths, comparing digit by digit gives the numeric order. Nothing is converted,
    // so identifiers beyond 64 bits work too.
    if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
    return x.compare(y) < 0 ? -1 : x.compare(y) > 0 ? 1 : 0;
  }
  if (na != nb) return na ? -1 : 1;  // numeric identifiers rank below alphanumeric ones
  return a < b ? -1 : a > b ? 1 : 0;
}

}  // namespace

std::string Version::String() const {
  std::string out;
  for (size_t i = 0; i < numbers.size(); ++i) {
    if (i) out += '.';
    out += std::to_string(numbers[i]);
  }
  for (size_t i = 0; i < pre.size(); ++i) out += (i ? "." : "-") + pre[i];
  for (size_t i = 0; i < build.size(); ++i) out += (i ? "." : "+") + build[i];
  return out;
}

std::expected<Version, std::string> Parse(std::string_view text) { return Read(text, true); }
std::expected<Version, std::string> ParseLenient(std::string_view text) { return Read(text, false); }

int Compare(const Version& a, const Version& b) {
  size_t n = std::max(a.numbers.size(), b.numbers.size());
  for (size_t i = 0; i < n; ++i) {
    std::uint64_t x = i < a.numbers.size() ? a.numbers[i] : 0;
    std::uint64_t y = i < b.numbers.size() ? b.numbers[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  // With equal numbers, a version without a pre-release ranks higher: 1.0.0-rc.1 comes before
  // 1.0.0.
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? 1 : -1;
  for (size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i)
    if (int c = ComparePre(a.pre[i], b.pre[i])) return c;
  // Reached when the shared identifiers are all equal; the longer list then wins, so 1.0.0-alpha
  // ranks below 1.0.0-alpha.1.
  if (a.pre.size() != b.pre.size()) return a.pre.size() < b.pre.size() ? -1 : 1;
  return 0;
}

}  // namespace yub::semver
