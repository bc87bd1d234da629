#include "addon-tool/utils/text.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/core.h>

#include "addon-tool/utils/random.h"
#include "common/encoding/percent.h"
#include "common/encoding/quote.h"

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

locale_t Utf8Locale() {
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

char32_t Lower(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  if (r > 0x10FFFF || Utf8Locale() == static_cast<locale_t>(0)) return r;
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(r), Utf8Locale()));
}

char32_t Upper(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') ? r - 32 : r;
  if (r > 0x10FFFF || Utf8Locale() == static_cast<locale_t>(0)) return r;
  return static_cast<char32_t>(towupper_l(static_cast<wint_t>(r), Utf8Locale()));
}

bool IsAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// URL escaping in the manner of the common URL libraries: which bytes a component must escape.
enum class UrlPart { kPath, kHost, kUserPassword, kFragment };

bool ShouldEscape(unsigned char c, UrlPart part) {
  if (IsAlnum(c)) return false;
  if (part == UrlPart::kHost) {
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+':
      case ',': case ';': case '=': case ':': case '[': case ']': case '<': case '>': case '"':
        return false;
      default: break;
    }
  }
  switch (c) {
    case '-': case '_': case '.': case '~':
      return false;
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '?':
    case '@':
      switch (part) {
        case UrlPart::kPath: return c == '?';
        case UrlPart::kUserPassword: return c == '@' || c == '/' || c == '?' || c == ':';
        case UrlPart::kFragment: return false;
        case UrlPart::kHost: return true;
      }
      return true;
    default: break;
  }
  if (part == UrlPart::kFragment && (c == '!' || c == '(' || c == ')' || c == '*')) return false;
  return true;
}

std::string Escape(std::string_view s, UrlPart part) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (ShouldEscape(c, part)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

errors::Result<std::string> Unescape(std::string_view s, UrlPart part) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || HexValue(s[i + 1]) < 0 || HexValue(s[i + 2]) < 0) {
        std::string bad(s.substr(i, 3));
        return std::unexpected(errors::Foreign("invalid URL escape " + common::encoding::GoQuote(bad)));
      }
      out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
      i += 2;
      continue;
    }
    if (part == UrlPart::kHost && static_cast<unsigned char>(c) < 0x80 &&
        ShouldEscape(static_cast<unsigned char>(c), part)) {
      return std::unexpected(errors::Foreign("invalid character " +
                                             common::encoding::GoQuote(std::string(1, c)) + " in host name"));
    }
    out += c;
  }
  return out;
}

// True when raw is an acceptable escaped form for its part, so that it can be written back as is.
bool ValidEncoded(std::string_view raw, UrlPart part) {
  for (unsigned char c : raw) {
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
      case ';': case '=': case ':': case '@': case '[': case ']': case '%':
        continue;
      default:
        if (ShouldEscape(c, part)) return false;
    }
  }
  return true;
}

bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port.front() != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

using Url = ParsedUrl;

errors::Result<std::string> ParseHost(std::string_view host) {
  if (host.starts_with('[')) {
    auto close = host.rfind(']');
    if (close == std::string_view::npos) return std::unexpected(errors::Foreign("missing ']' in host"));
    auto port = host.substr(close + 1);
    if (!ValidOptionalPort(port)) {
      return std::unexpected(
          errors::Foreign(fmt::format("invalid port {} after host", common::encoding::GoQuote(port))));
    }
  } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    auto port = host.substr(colon);
    if (!ValidOptionalPort(port)) {
      return std::unexpected(
          errors::Foreign(fmt::format("invalid port {} after host", common::encoding::GoQuote(port))));
    }
  }
  return Unescape(host, UrlPart::kHost);
}

errors::Status ParseUrlParts(std::string_view raw, Url& u) {
  for (unsigned char c : raw) {
    if (c < 0x20 || c == 0x7f) {
      return std::unexpected(errors::Foreign("net/url: invalid control character in URL"));
    }
  }
  if (raw.empty()) return {};
  std::string_view rest = raw;
  // Scheme: a letter, then letters, digits, "+", "-" or ".", ended by ":".
  for (std::size_t i = 0; i < raw.size(); ++i) {
    unsigned char c = raw[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (letter) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return std::unexpected(errors::Foreign("missing protocol scheme"));
      u.scheme = std::string(raw.substr(0, i));
      for (auto& ch : u.scheme) ch = static_cast<char>(Lower(static_cast<unsigned char>(ch)));
      rest = raw.substr(i + 1);
    }
    break;
  }
  if (rest.ends_with('?') && rest.find('?') == rest.size() - 1) {
    u.force_query = true;
    rest.remove_suffix(1);
  } else if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (!rest.starts_with('/')) {
    if (!u.scheme.empty()) {
      u.opaque = std::string(rest);
      return {};
    }
    auto slash = rest.find('/');
    if (rest.substr(0, slash).find(':') != std::string_view::npos) {
      return std::unexpected(errors::Foreign("first path segment in URL cannot contain colon"));
    }
  }
  if ((!u.scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    auto authority = rest.substr(2);
    auto slash = authority.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    authority = authority.substr(0, slash);
    auto at = authority.rfind('@');
    auto host = ParseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
    if (!host) return std::unexpected(host.error());
    u.host = *host;
    if (at != std::string_view::npos) {
      auto info = authority.substr(0, at);
      u.has_user = true;
      auto colon = info.find(':');
      auto user = Unescape(info.substr(0, colon), UrlPart::kUserPassword);
      if (!user) return std::unexpected(user.error());
      u.user = *user;
      if (colon != std::string_view::npos) {
        auto pass = Unescape(info.substr(colon + 1), UrlPart::kUserPassword);
        if (!pass) return std::unexpected(pass.error());
        u.has_password = true;
        u.password = *pass;
      }
    }
  }
  auto path = Unescape(rest, UrlPart::kPath);
  if (!path) return std::unexpected(path.error());
  u.path = *path;
  u.raw_path = std::string(rest);
  return {};
}

std::string EscapedPath(const Url& u) {
  if (!u.raw_path.empty() && ValidEncoded(u.raw_path, UrlPart::kPath)) {
    auto back = Unescape(u.raw_path, UrlPart::kPath);
    if (back && *back == u.path) return u.raw_path;
  }
  if (u.path == "*") return "*";
  return Escape(u.path, UrlPart::kPath);
}

std::string EscapedFragment(const Url& u) {
  if (!u.raw_fragment.empty() && ValidEncoded(u.raw_fragment, UrlPart::kFragment)) {
    auto back = Unescape(u.raw_fragment, UrlPart::kFragment);
    if (back && *back == u.fragment) return u.raw_fragment;
  }
  return Escape(u.fragment, UrlPart::kFragment);
}

}  // namespace

std::string ParsedUrl::String() const {
  const Url& u = *this;
  std::string out;
  if (!u.scheme.empty()) out += u.scheme + ":";
  if (!u.opaque.empty()) {
    out += u.opaque;
  } else {
    if (!u.scheme.empty() || !u.host.empty() || u.has_user) {
      if (!u.host.empty() || !u.path.empty() || u.has_user) out += "//";
      if (u.has_user) {
        out += Escape(u.user, UrlPart::kUserPassword);
        if (u.has_password) out += ":" + Escape(u.password, UrlPart::kUserPassword);
        out += "@";
      }
      out += Escape(u.host, UrlPart::kHost);
    }
    std::string path = EscapedPath(u);
    if (!path.empty() && path.front() != '/' && !u.host.empty()) out += "/";
    if (out.empty()) {
      auto slash = path.find('/');
      if (path.substr(0, slash).find(':') != std::string::npos) out += "./";
    }
    out += path;
  }
  if (u.force_query || !u.query.empty()) out += "?" + u.query;
  if (!u.fragment.empty()) out += "#" + EscapedFragment(u);
  return out;
}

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
  Url u;
  std::string_view rest = url;
  std::string_view frag;
  bool has_frag = false;
  if (auto hash = url.find('#'); hash != std::string_view::npos) {
    rest = url.substr(0, hash);
    frag = url.substr(hash + 1);
    has_frag = true;
  }
  auto parse_error = [&](const errors::Error& e) {
    return errors::Foreign(fmt::format("parse {}: {}", common::encoding::GoQuote(url), e.Plain()));
  };
  if (auto s = ParseUrlParts(rest, u); !s) return std::unexpected(parse_error(s.error()));
  if (has_frag) {
    auto f = Unescape(frag, UrlPart::kFragment);
    if (!f) return std::unexpected(parse_error(f.error()));
    u.fragment = *f;
    u.raw_fragment = std::string(frag);
  }
  return u;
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
