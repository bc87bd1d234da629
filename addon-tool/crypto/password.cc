/*
 * Makes random passwords from up to four character classes, each with a minimum and a limit. Next
 * collects the usable classes, works out a length that the policy allows, places the required
 * characters first and fills the rest from classes with room left. Random choices go through
 * RandomBelow, and its failure ends the call with an error. Lengths count characters, not bytes,
 * so a multi-byte symbol counts once.
 */
#include "addon-tool/crypto/password.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "addon-tool/crypto/openssl_util.h"

namespace yub::addon::crypto {
namespace {

// The working record of one class while a password is made.
struct passwordSet {
  std::vector<std::string> chars;
  int required = 0;
  int limit = 0;
  int count = 0;
};

// Splits UTF-8 text into its characters (a malformed byte counts as one character).
std::vector<std::string> SplitCharacters(std::string_view text) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < text.size();) {
    auto lead = static_cast<unsigned char>(text[i]);
    // The lead byte's top bits give the length: 0xC3 >> 5 is 6, so 0xC3 0xA9 is one character of
    // two bytes. A sequence cut short or with a wrong continuation byte falls back to a length of
    // 1.
    std::size_t n = lead < 0x80 ? 1 : (lead >> 5) == 6 ? 2 : (lead >> 4) == 14 ? 3 : (lead >> 3) == 30 ? 4 : 1;
    if (i + n > text.size()) n = 1;
    for (std::size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) {
        n = 1;
        break;
      }
    }
    out.emplace_back(text.substr(i, n));
    i += n;
  }
  return out;
}

std::vector<std::string> Range(char first, char last) {
  std::vector<std::string> out;
  for (char c = first; c <= last; ++c) out.emplace_back(1, c);
  return out;
}

// The list must not be empty: RandomBelow(0) returns 0, which would index past the end. Both
// callers test for this in their loop condition.
template <class T>
Result<T*> Pick(std::vector<T*>& from) {
  auto i = RandomBelow(from.size());
  if (!i) return std::unexpected(i.error());
  return from[*i];
}

}  // namespace

PasswordFactory NewPasswordFactory() {
  PasswordFactory f;
  f.MinLowerLetters = f.MinUpperLetters = f.MinDigits = f.MinSymbols = 1;
  // A negative limit means no limit, while 0 allows nothing beyond the required characters.
  f.MaxLowerLetters = f.MaxUpperLetters = f.MaxDigits = f.MaxSymbols = -1;
  f.Symbols = std::string(kDefaultSymbols);
  f.MinLength = 8;
  f.MaxLength = 20;
  return f;
}

Result<std::string> PasswordFactory::Next() const {
  std::vector<passwordSet> all;
  all.reserve(4);
  auto take = [&](std::vector<std::string> chars, int required, int limit) {
    // Leaves out a class that could never supply a character, so that no draw is made from an
    // empty list.
    if (chars.empty() || (required <= 0 && limit == 0)) return;
    all.push_back(passwordSet{std::move(chars), std::max(required, 0), limit, 0});
  };
  take(Range('a', 'z'), MinLowerLetters, MaxLowerLetters);
  take(Range('A', 'Z'), MinUpperLetters, MaxUpperLetters);
  take(Range('0', '9'), MinDigits, MaxDigits);
  take(SplitCharacters(Symbols), MinSymbols, MaxSymbols);

  std::vector<passwordSet*> sets;
  // Pointers are taken only after the last push_back, so they stay valid while their order is
  // shuffled.
  for (auto& s : all) sets.push_back(&s);
  for (std::size_t i = sets.size(); i > 1; --i) {
    auto j = RandomBelow(i);
    if (!j) return std::unexpected(j.error());
    std::swap(sets[i - 1], sets[*j]);
  }

  long long required = 0;
  long long capacity = 0;  // the most characters the limits allow; negative: unbounded
  bool unbounded = false;
  for (auto* s : sets) {
    required += s->required;
    if (s->limit < 0) unbounded = true;
    // A minimum wins over a smaller limit: 3 required with a limit of 1 counts as 3.
    capacity += std::max(s->required, s->limit);
  }
  const long long base = std::max<long long>(MinLength, required);
  if (!unbounded && capacity < base) {
    return std::unexpected(New(fmt::format(
        "password policy cannot be met: the class limits allow {} characters but the length is at least {}",
        capacity, base)));
  }
  long long length = base;
  long long top = MaxLength;
  if (!unbounded) top = std::min(top, capacity);
  // With the default settings base is 8 and top is 20, so extra runs from 0 to 12. When MaxLength
  // is zero, negative or not above base, the length is simply base.
  if (MaxLength > 0 && top > base) {
    auto extra = RandomBelow(static_cast<std::uint64_t>(top - base + 1));
    if (!extra) return std::unexpected(extra.error());
    length = base + static_cast<long long>(*extra);
  }

  std::string password;
  std::vector<passwordSet*> owing;
  for (auto* s : sets) {
    if (s->required > 0) owing.push_back(s);
  }
  long long placed = 0;
  auto place = [&](passwordSet* s) -> Result<void> {
    auto c = RandomBelow(s->chars.size());
    if (!c) return std::unexpected(c.error());
    password += s->chars[*c];
    ++s->count;
    ++placed;
    return {};
  };
  // Draws among the classes that still owe characters, so the required ones come in random order.
  // A class leaves once its minimum is met.
  while (!owing.empty()) {
    auto s = Pick(owing);
    if (!s) return std::unexpected(s.error());
    if (auto r = place(*s); !r) return std::unexpected(r.error());
    if (--(*s)->required == 0) owing.erase(std::find(owing.begin(), owing.end(), *s));
  }

  std::vector<passwordSet*> pool;
  for (auto* s : sets) {
    // The required characters already count against the limit, so a class may be full before the
    // filling starts.
    if (s->limit < 0 || s->count < s->limit) pool.push_back(s);
  }
  while (placed < length && !pool.empty()) {
    auto s = Pick(pool);
    if (!s) return std::unexpected(s.error());
    if (auto r = place(*s); !r) return std::unexpected(r.error());
    // Unlimited classes never leave the pool. With limits on all classes, length was kept within
    // capacity, so the pool cannot run dry too early.
    if ((*s)->limit > 0 && (*s)->count >= (*s)->limit) pool.erase(std::find(pool.begin(), pool.end(), *s));
  }
  return password;
}

}  // namespace yub::addon::crypto
