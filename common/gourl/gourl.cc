/*
 * Splits URL text into the fields of Url and puts them back together as text. Parse and
 * ParseRequestURI both run ParseUrlParts, which peels off scheme, query, authority and path in
 * that order and decodes pieces through Unescape; a failure comes back as a bare reason, which the
 * two callers wrap with the quoted URL. Going the other way, String escapes the decoded fields for
 * their place, yet keeps the written spelling of path and fragment while it still decodes to the
 * same text. ShouldEscape is the one table both directions consult. Url::JoinPath edits the
 * escaped path and tidies it with CleanPath.
 */
#include "common/gourl/gourl.h"

#include <fmt/core.h>

#include "common/encoding/quote.h"

namespace yub::gourl {
namespace {

using Text = std::expected<std::string, std::string>;
using Done = std::expected<void, std::string>;

bool IsAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

unsigned char Lower(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }

// URL escaping in the manner of the common URL libraries: which bytes a component must escape.
enum class UrlPart { kPath, kHost, kUserPassword, kFragment };

bool ShouldEscape(unsigned char c, UrlPart part) {
  if (IsAlnum(c)) return false;
  if (part == UrlPart::kHost) {
    switch (c) {
      // Brackets and colon must pass, or "[::1]:80" could be neither read nor written as a host;
      // "/", "?", "@" and space fall through and are escaped.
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
        // Of this group only "?" would end a path early. "/" stays, so a slash that was written
        // "%2F" survives through raw_path alone.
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
  // Unsigned, so that c >> 4 stays within 0 to 15 for bytes from 0x80 up: 0xE9 becomes "%E9".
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

Text Unescape(std::string_view s, UrlPart part) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must exist: in "%4" i + 2 equals the size, so the test fails before s[i + 2]
      // is read.
      if (i + 2 >= s.size() || HexValue(s[i + 1]) < 0 || HexValue(s[i + 2]) < 0) {
        std::string bad(s.substr(i, 3));
        return std::unexpected(std::string("invalid URL escape " + yub::common::encoding::GoQuote(bad)));
      }
      out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
      i += 2;
      continue;
    }
    // Escapes were handled above, so only literal bytes are judged: "a b" fails while "a%20b" is
    // decoded. Bytes from 0x80 up pass as they are.
    if (part == UrlPart::kHost && static_cast<unsigned char>(c) < 0x80 &&
        ShouldEscape(static_cast<unsigned char>(c), part)) {
      return std::unexpected(std::string("invalid character " +
                                             yub::common::encoding::GoQuote(std::string(1, c)) + " in host name"));
    }
    out += c;
  }
  return out;
}

// True when raw is an acceptable escaped form for its part, so that it can be written back as is.
bool ValidEncoded(std::string_view raw, UrlPart part) {
  for (unsigned char c : raw) {
    switch (c) {
      // "%" passes without a look at its digits, so callers must still run Unescape. Brackets pass
      // too, although Escape would write them as "%5B" and "%5D" in a path.
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
      case ';': case '=': case ':': case '@': case '[': case ']': case '%':
        continue;
      default:
        if (ShouldEscape(c, part)) return false;
    }
  }
  return true;
}

// Takes the port with its colon; an empty text and a bare ":" both pass, and the number has no
// upper bound here.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port.front() != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}


Text ParseHost(std::string_view host) {
  if (host.starts_with('[')) {
    auto close = host.rfind(']');
    if (close == std::string_view::npos) return std::unexpected(std::string("missing ']' in host"));
    auto port = host.substr(close + 1);
    if (!ValidOptionalPort(port)) {
      return std::unexpected(
          (fmt::format("invalid port {} after host", yub::common::encoding::GoQuote(port))));
    }
  } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    // From the last colon on: "h:x" gives ":x" and fails, "h:80" gives ":80" and passes.
    auto port = host.substr(colon);
    if (!ValidOptionalPort(port)) {
      return std::unexpected(
          (fmt::format("invalid port {} after host", yub::common::encoding::GoQuote(port))));
    }
  }
  return Unescape(host, UrlPart::kHost);
}

// Fills u step by step, so after an error u holds partial results and the callers drop it.
// via_request asks for the stricter form: no empty text, no relative path, and "//" without a
// scheme read as path.
Done ParseUrlParts(std::string_view raw, Url& u, bool via_request) {
  for (unsigned char c : raw) {
    if (c < 0x20 || c == 0x7f) {
      return std::unexpected(std::string("net/url: invalid control character in URL"));
    }
  }
  if (raw.empty()) {
    if (via_request) return std::unexpected(std::string("empty url"));
    return {};
  }
  if (via_request && raw == "*") {
    u.path = "*";
    return {};
  }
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
      if (i == 0) return std::unexpected(std::string("missing protocol scheme"));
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
      // No slash after the scheme: "mailto:x@y" keeps "x@y" undecoded and leaves host and path
      // empty.
      u.opaque = std::string(rest);
      return {};
    }
    if (via_request) return std::unexpected(std::string("invalid URI for request"));
    auto slash = rest.find('/');
    // A colon is fine once a slash came before it, as in "x/a:b"; in the first segment it could be
    // mistaken for the end of a scheme.
    if (rest.substr(0, slash).find(':') != std::string_view::npos) {
      return std::unexpected(std::string("first path segment in URL cannot contain colon"));
    }
  }
  if ((!u.scheme.empty() || (!via_request && !rest.starts_with("///"))) && rest.starts_with("//")) {
    auto authority = rest.substr(2);
    auto slash = authority.find('/');
    // Must run before authority is shortened, which would leave nothing from slash on.
    rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    authority = authority.substr(0, slash);
    // The last "@" and the first ":" divide: "u:p:q@r@h" has host "h", user "u" and password
    // "p:q@r".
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
        // "u:@h" has an empty password, "u@h" has none; the flag keeps them apart for String.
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

// raw_path counts only while it still decodes to path, so a caller that changes path alone gets
// the new path escaped, not the stale spelling.
std::string EscapedPathOf(const Url& u) {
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

std::string Url::String() const {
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
    std::string path = EscapedPathOf(u);
    // Without this slash host "h" and path "a" would run together as "ha".
    if (!path.empty() && path.front() != '/' && !u.host.empty()) out += "/";
    // Nothing precedes the path, so "a:b" would read back as scheme "a"; it is written "./a:b".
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


std::string Url::Hostname() const {
  std::string_view h = host;
  if (h.starts_with('[')) {
    auto close = h.find(']');
    return std::string(close == std::string_view::npos ? h.substr(1) : h.substr(1, close - 1));
  }
  auto colon = h.find(':');
  return std::string(h.substr(0, colon));
}

std::string Url::Port() const {
  std::string_view h = host;
  if (h.starts_with('[')) {
    auto close = h.find(']');
    if (close == std::string_view::npos) return "";
    // Dropping the bracketed address first keeps the colons of "[fe80::1]" from being taken for
    // the one before a port.
    h = h.substr(close + 1);
  }
  auto colon = h.rfind(':');
  if (colon == std::string_view::npos || !ValidOptionalPort(h.substr(colon))) return "";
  return std::string(h.substr(colon + 1));
}

std::expected<Url, std::string> Parse(std::string_view url) {
  Url u;
  std::string_view rest = url;
  std::string_view frag;
  bool has_frag = false;
  // The fragment is cut first, so a "?" behind "#" stays in it: "x#a?b" has the fragment "a?b" and
  // no query.
  if (auto hash = url.find('#'); hash != std::string_view::npos) {
    rest = url.substr(0, hash);
    frag = url.substr(hash + 1);
    has_frag = true;
  }
  auto parse_error = [&](const std::string& why) {
    return fmt::format("parse {}: {}", yub::common::encoding::GoQuote(url), why);
  };
  if (auto s = ParseUrlParts(rest, u, false); !s) return std::unexpected(parse_error(s.error()));
  if (has_frag) {
    auto f = Unescape(frag, UrlPart::kFragment);
    if (!f) return std::unexpected(parse_error(f.error()));
    u.fragment = *f;
    u.raw_fragment = std::string(frag);
  }
  return u;
}

// "#" is not special here: "/a#b" is all path, which String writes as "/a%23b".
std::expected<Url, std::string> ParseRequestURI(std::string_view url) {
  Url u;
  if (auto s = ParseUrlParts(url, u, true); !s)
    return std::unexpected(fmt::format("parse {}: {}", yub::common::encoding::GoQuote(url), s.error()));
  return u;
}

std::string Url::EscapedPath() const { return EscapedPathOf(*this); }

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    std::string_view seg = path.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
    if (seg == "..") {
      // ".." removes the segment before it unless that is itself a kept "..". With nothing to
      // remove it is dropped under a root and kept in a relative path.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(seg);
      }
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

// Elements are taken as escaped text, so "a%2Fb" adds one segment with a slash inside. Host, query
// and fragment come over with the copy.
Url Url::JoinPath(const std::vector<std::string>& elems) const {
  std::vector<std::string> all = {EscapedPath()};
  all.insert(all.end(), elems.begin(), elems.end());
  bool relative = !all[0].starts_with('/');
  // The borrowed slash stops ".." at the top: "a/b" with "../../../c" cleans to "/c", and the
  // erase below leaves "c".
  if (relative) all[0] = "/" + all[0];
  std::string joined;
  for (const auto& e : all) {
    if (e.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += e;
  }
  std::string p = joined.empty() ? "" : CleanPath(joined);
  if (relative && !p.empty()) p.erase(0, 1);
  // CleanPath drops final slashes, so the last element is asked again. An empty base path without
  // elements ends as "/" this way.
  if (all.back().ends_with('/') && !p.ends_with('/')) p += '/';
  Url u = *this;
  if (auto unescaped = Unescape(p, UrlPart::kPath)) {  // Go leaves the URL as it was otherwise
    u.path = *unescaped;
    // An empty raw_path means plain escaping already gives p. For "a b" p is kept, but
    // EscapedPathOf rejects its space and writes "a%20b".
    u.raw_path = Escape(u.path, UrlPart::kPath) == p ? "" : p;
  }
  return u;
}

// Only a base that does not parse is an error; a malformed escape in elems gives the base back
// unjoined.
std::expected<std::string, std::string> JoinPath(std::string_view base, const std::vector<std::string>& elems) {
  auto u = Parse(base);
  if (!u) return std::unexpected(u.error());
  return u->JoinPath(elems).String();
}

}  // namespace yub::gourl
