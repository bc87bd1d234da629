#include "addon-tool/utils/text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/core.h>

#include "addon-tool/platform/env.h"
#include "addon-tool/utils/random.h"
#include "common/encoding/percent.h"
#include "common/encoding/quote.h"
#include "common/gourl/gourl.h"

namespace yub::addon::utils {
namespace {

// Decodes one UTF-8 character at s[i]; an invalid byte decodes as itself (offset 0xDC00 marks
// it, so it never equals a valid character).
char32_t DecodeRune(std::string_view s, std::size_t& i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  auto cont = [&](std::size_t k) {
    return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
  };
  auto byte = [&](std::size_t k) { return static_cast<char32_t>(s[i + k] & 0x3F); };
  if (c < 0x80) {
    i += 1;
    return c;
  }
  if ((c & 0xE0) == 0xC0 && c >= 0xC2 && cont(1)) {
    char32_t r = ((c & 0x1F) << 6) | byte(1);
    i += 2;
    return r;
  }
  if ((c & 0xF0) == 0xE0 && cont(1) && cont(2)) {
    char32_t r = ((c & 0x0F) << 12) | (byte(1) << 6) | byte(2);
    if (r >= 0x800 && (r < 0xD800 || r > 0xDFFF)) {
      i += 3;
      return r;
    }
  }
  if ((c & 0xF8) == 0xF0 && cont(1) && cont(2) && cont(3)) {
    char32_t r = ((c & 0x07) << 18) | (byte(1) << 12) | (byte(2) << 6) | byte(3);
    if (r >= 0x10000 && r <= 0x10FFFF) {
      i += 4;
      return r;
    }
  }
  i += 1;
  return 0x110000 + c;
}

char32_t Lower(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  if (r > 0x10FFFF) return r;
  return platform::Env::Default().ToLower(r);
}

char32_t Upper(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') ? r - 32 : r;
  if (r > 0x10FFFF) return r;
  return platform::Env::Default().ToUpper(r);
}

bool IsAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    char32_t ra = DecodeRune(a, i);
    char32_t rb = DecodeRune(b, j);
    if (ra == rb) continue;
    if (Lower(ra) == Lower(rb) || Upper(ra) == Upper(rb)) continue;
    return false;
  }
  return i == a.size() && j == b.size();
}

std::string ToLower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    char32_t r = DecodeRune(text, i);
    char32_t l = r > 0x10FFFF ? r : Lower(r);
    if (l == r) {
      out.append(text.substr(start, i - start));
    } else if (l < 0x80) {
      out += static_cast<char>(l);
    } else if (l < 0x800) {
      out += static_cast<char>(0xC0 | (l >> 6));
      out += static_cast<char>(0x80 | (l & 0x3F));
    } else if (l < 0x10000) {
      out += static_cast<char>(0xE0 | (l >> 12));
      out += static_cast<char>(0x80 | ((l >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (l & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (l >> 18));
      out += static_cast<char>(0x80 | ((l >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((l >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (l & 0x3F));
    }
  }
  return out;
}

std::vector<std::string> StringSplitRemoveEmpty(std::string_view text, std::string_view sep) {
  std::vector<std::string> parts;
  if (sep.empty()) {
    for (std::size_t i = 0; i < text.size();) {
      std::size_t start = i;
      DecodeRune(text, i);
      parts.emplace_back(text.substr(start, i - start));
    }
    return parts;
  }
  std::size_t pos = 0;
  while (true) {
    auto hit = text.find(sep, pos);
    auto part = text.substr(pos, hit == std::string_view::npos ? std::string_view::npos : hit - pos);
    if (!part.empty()) parts.emplace_back(part);
    if (hit == std::string_view::npos) break;
    pos = hit + sep.size();
  }
  return parts;
}

std::string ReplaceAllNonAlphanumericCharacters(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (IsAlnum(c) || c == ' ') out += static_cast<char>(c);
  }
  return out;
}

bool StringArrayContains(const std::vector<std::string>& list, std::string_view text) {
  for (const auto& s : list) {
    if (s == text) return true;
  }
  return false;
}

bool StringArrayContainsIgnoreCase(const std::vector<std::string>& list, std::string_view text) {
  for (const auto& s : list) {
    if (EqualFold(s, text)) return true;
  }
  return false;
}

bool StringInSlice(std::string_view text, const std::vector<std::string>& list) {
  return StringArrayContains(list, text);
}

bool IntInSlice(std::int64_t value, const std::vector<std::int64_t>& list) {
  for (auto v : list) {
    if (v == value) return true;
  }
  return false;
}


errors::Result<ParsedUrl> ParseUrl(std::string_view url) {
  auto u = gourl::Parse(url);
  if (!u) return std::unexpected(errors::Foreign(u.error()));
  return *u;
}

errors::Result<std::string> UrlEncoded(std::string_view url) {
  auto u = ParseUrl(url);
  if (!u) return std::unexpected(u.error());
  return u->String();
}

static errors::Result<std::string> QueryUnescape(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      if (i + 2 >= text.size() || HexValue(text[i + 1]) < 0 || HexValue(text[i + 2]) < 0) {
        std::string bad(text.substr(i, 3));
        return std::unexpected(errors::Foreign("invalid URL escape " + common::encoding::GoQuote(bad)));
      }
      out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

QueryValues ParseQuery(std::string_view query) {
  QueryValues out;
  for (std::size_t pos = 0; pos <= query.size();) {
    std::size_t amp = query.find('&', pos);
    std::string_view part = query.substr(pos, amp == std::string_view::npos ? amp : amp - pos);
    pos = amp == std::string_view::npos ? query.size() + 1 : amp + 1;
    if (part.empty() || part.find(';') != std::string_view::npos) continue;
    std::size_t eq = part.find('=');
    auto key = QueryUnescape(part.substr(0, eq));
    auto value = QueryUnescape(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1));
    if (key && value) out.emplace_back(std::move(*key), std::move(*value));
  }
  return out;
}

std::string EncodeQuery(QueryValues values) {
  std::stable_sort(values.begin(), values.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [key, value] : values) {
    if (!out.empty()) out += '&';
    out += common::encoding::FormEscape(key);
    out += '=';
    out += common::encoding::FormEscape(value);
  }
  return out;
}

std::string NewUuid() {
  std::string bytes = PseudoRandomBytes(16);
  bytes[6] = static_cast<char>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<char>((bytes[8] & 0x3F) | 0x80);
  std::string out;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += fmt::format("{:02x}", static_cast<unsigned char>(bytes[i]));
  }
  return out;
}

std::int64_t AsInt(double value) {
  if (std::isnan(value)) return 0;
  if (value >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (value <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(value);
}

std::int64_t AsInt(float value) { return AsInt(static_cast<double>(value)); }
std::int64_t AsInt(std::int64_t value) { return value; }
std::int64_t AsInt(int value) { return value; }
std::int64_t AsInt(bool) { return 0; }

std::int64_t AsInt(std::string_view text) {
  std::string_view digits = text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() || digits.starts_with('-') != text.starts_with('-')) return 0;
  std::int64_t value = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return 0;
  return value;
}

}  // namespace yub::addon::utils
