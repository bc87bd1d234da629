// URLs read the way Go's net/url reads them: Parse takes a URL reference (relative forms and a
// fragment allowed), ParseRequestURI only an absolute URI or an absolute path, as a request
// line carries it. Errors are Go's texts: "parse \"<url>\": <why>". Pure functions.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace yub::gourl {

// `path` and `fragment` are unescaped, `raw_path` and `raw_fragment` as written; `query` is the
// raw query without "?"; `host` keeps its port and the brackets of an IPv6 literal.
struct Url {
  std::string scheme, opaque, user, password, host, path, raw_path, query, fragment, raw_fragment;
  bool has_user = false, has_password = false, force_query = false;

  // The URL in its canonical escaped form.
  std::string String() const;
  // The host without port and without IPv6 brackets.
  std::string Hostname() const;
  // The port digits, or empty.
  std::string Port() const;
  // The path as the URL writes it: raw_path when it is a valid spelling of path.
  std::string EscapedPath() const;
  // Go's URL.JoinPath: the elements joined onto the escaped path and cleaned ("." and ".."
  // resolved, repeated slashes merged), a trailing slash of the last element kept.
  Url JoinPath(const std::vector<std::string>& elems) const;
};

std::expected<Url, std::string> Parse(std::string_view url);
std::expected<Url, std::string> ParseRequestURI(std::string_view url);
// Go's url.JoinPath: Parse, then Url::JoinPath, as text.
std::expected<std::string, std::string> JoinPath(std::string_view base, const std::vector<std::string>& elems);
// Go's path.Clean of a slash-separated path ("." for an empty one).
std::string CleanPath(std::string_view path);

}  // namespace yub::gourl
