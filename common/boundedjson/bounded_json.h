// JSON read from outside (Pellory, the API server, an agent machine, an add-on, an archive, an
// RPC caller) with its nesting bounded while it is parsed. nlohmann's parser is iterative, but
// copying, comparing and dumping a value recurse once per level: a document nested 100,000 deep
// would end the process there. Every reader of outside JSON goes through here; YAML's reader
// (common/yamljson) bounds its values by the same depth.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace yub::common::boundedjson {

// Far deeper than any document of this system's peers, and shallow enough that every recursive
// walk of a value stays well inside a thread's stack (also under the sanitizer and on Windows).
inline constexpr std::size_t kMaxDepth = 512;

struct Error {
  std::string message;   // nlohmann's text for a syntax error, else TooDeepText
  std::size_t byte = 0;  // where the parser stopped (1-based, as nlohmann counts)
  bool too_deep = false;
};

// "nesting deeper than 512 levels"
std::string TooDeepText(std::size_t max_depth = kMaxDepth);

namespace detail {

// The DOM builder of nlohmann, with every opened object and array counted: past the limit the
// parse stops at once (nothing deeper is built).
template <class J>
class BoundedSax {
 public:
  BoundedSax(J& root, std::size_t max_depth) : dom_(root, false), max_depth_(max_depth) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(typename J::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(typename J::number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(typename J::number_float_t v, const typename J::string_t& s) {
    return dom_.number_float(v, s);
  }
  bool string(typename J::string_t& v) { return dom_.string(v); }
  bool binary(typename J::binary_t& v) { return dom_.binary(v); }
  bool start_object(std::size_t n) { return Open() && dom_.start_object(n); }
  bool key(typename J::string_t& v) { return dom_.key(v); }
  bool end_object() {
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t n) { return Open() && dom_.start_array(n); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  template <class Exception>
  bool parse_error(std::size_t byte, const std::string&, const Exception& ex) {
    error_ = Error{ex.what(), byte, false};
    return false;
  }

  const std::optional<Error>& error() const { return error_; }

 private:
  bool Open() {
    if (++depth_ <= max_depth_) return true;
    error_ = Error{TooDeepText(max_depth_), 0, true};
    return false;
  }

  nlohmann::detail::json_sax_dom_parser<J> dom_;
  std::size_t max_depth_;
  std::size_t depth_ = 0;
  std::optional<Error> error_;
};

}  // namespace detail

// The whole text as one JSON value (trailing bytes other than white space are an error), for
// nlohmann::json and nlohmann::ordered_json alike.
template <class J = nlohmann::json>
std::expected<J, Error> Parse(std::string_view text, std::size_t max_depth = kMaxDepth) {
  J out;
  detail::BoundedSax<J> sax(out, max_depth);
  bool ok = false;
  try {
    ok = J::sax_parse(text.begin(), text.end(), &sax, nlohmann::json::input_format_t::json, true);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(Error{e.what(), 0, false});
  }
  if (sax.error()) return std::unexpected(*sax.error());
  if (!ok) return std::unexpected(Error{"syntax error", 0, false});
  return out;
}

// The first JSON value of the text, what follows it not read (as nlohmann's operator>> of a
// stream).
template <class J = nlohmann::json>
std::expected<J, Error> ParseFirst(std::string_view text, std::size_t max_depth = kMaxDepth) {
  J out;
  detail::BoundedSax<J> sax(out, max_depth);
  bool ok = false;
  try {
    ok = J::sax_parse(text.begin(), text.end(), &sax, nlohmann::json::input_format_t::json, false);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(Error{e.what(), 0, false});
  }
  if (sax.error()) return std::unexpected(*sax.error());
  if (!ok) return std::unexpected(Error{"syntax error", 0, false});
  return out;
}

// As nlohmann's parse(text, nullptr, false): a discarded value (is_discarded()) on any error.
nlohmann::json ParseOrDiscarded(std::string_view text, std::size_t max_depth = kMaxDepth);

// Whether the text is one JSON value nested at most max_depth deep.
bool Accept(std::string_view text, std::size_t max_depth = kMaxDepth);

// Whether a value already built (from YAML, by hand) nests deeper than max_depth; walked
// without recursion, so any value can be asked.
bool DeeperThan(const nlohmann::json& value, std::size_t max_depth = kMaxDepth);
bool DeeperThan(const nlohmann::ordered_json& value, std::size_t max_depth = kMaxDepth);

}  // namespace yub::common::boundedjson
