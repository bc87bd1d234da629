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
#include <vector>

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

// The records of a list answer (see ParseList): the DOM builder of Parse, with every record
// of the list judged on its own. A record that gets too deep is cut there (nothing deeper is
// built; the cut value is null) and its index noted; too deep elsewhere fails the parse.
template <class J>
class ListSax {
 public:
  ListSax(J& root, std::string_view list_key, std::size_t max_depth)
      : dom_(root, false), list_key_(list_key), max_depth_(max_depth) {}

  bool null() { return skip_ ? true : (Element(), dom_.null()); }
  bool boolean(bool v) { return skip_ ? true : (Element(), dom_.boolean(v)); }
  bool number_integer(typename J::number_integer_t v) { return skip_ ? true : (Element(), dom_.number_integer(v)); }
  bool number_unsigned(typename J::number_unsigned_t v) {
    return skip_ ? true : (Element(), dom_.number_unsigned(v));
  }
  bool number_float(typename J::number_float_t v, const typename J::string_t& s) {
    return skip_ ? true : (Element(), dom_.number_float(v, s));
  }
  bool string(typename J::string_t& v) { return skip_ ? true : (Element(), dom_.string(v)); }
  bool binary(typename J::binary_t& v) { return skip_ ? true : (Element(), dom_.binary(v)); }
  bool key(typename J::string_t& v) {
    if (skip_) return true;
    if (depth_ == 1 && top_object_) list_next_ = !list_key_.empty() && v == list_key_;
    return dom_.key(v);
  }
  bool start_object(std::size_t n) {
    if (skip_) return ++depth_, true;
    Element();
    if (depth_ == 0) top_object_ = true;
    if (!Open()) return false;
    return skip_ || dom_.start_object(n);
  }
  bool start_array(std::size_t n) {
    if (skip_) return ++depth_, true;
    Element();
    const bool opens_list = list_key_.empty() ? depth_ == 0 : depth_ == 1 && top_object_ && list_next_;
    if (!Open()) return false;
    if (skip_) return true;
    if (opens_list) {
      // A repeated key replaces the list before it, as the DOM does.
      list_depth_ = depth_;
      count_ = 0;
      too_deep_.clear();
    }
    return dom_.start_array(n);
  }
  bool end_object() { return Close() || dom_.end_object(); }
  bool end_array() {
    if (!skip_ && list_depth_ == depth_) list_depth_ = 0;
    return Close() || dom_.end_array();
  }
  template <class Exception>
  bool parse_error(std::size_t byte, const std::string&, const Exception& ex) {
    error_ = Error{ex.what(), byte, false};
    return false;
  }

  const std::optional<Error>& error() const { return error_; }
  std::vector<std::size_t>& too_deep() { return too_deep_; }

 private:
  // A value begins: one more record when it stands in the list itself.
  void Element() {
    if (list_depth_ != 0 && depth_ == list_depth_) ++count_;
  }
  bool Open() {
    if (++depth_ <= max_depth_) return true;
    if (list_depth_ == 0 || depth_ <= list_depth_) {
      error_ = Error{TooDeepText(max_depth_), 0, true};
      return false;
    }
    skip_ = depth_;
    if (too_deep_.empty() || too_deep_.back() != count_ - 1) too_deep_.push_back(count_ - 1);
    // Keeps the record's place (and its member) in the DOM.
    return dom_.null();
  }
  // true: handled here (the value was cut), the DOM is not told.
  bool Close() {
    if (!skip_) {
      --depth_;
      return false;
    }
    if (depth_-- == skip_) skip_ = 0;
    return true;
  }

  nlohmann::detail::json_sax_dom_parser<J> dom_;
  std::string list_key_;
  std::size_t max_depth_;
  std::size_t depth_ = 0;
  bool top_object_ = false;
  bool list_next_ = false;       // the top object's next value is the list
  std::size_t list_depth_ = 0;   // depth of the list while it is open, else 0
  std::size_t count_ = 0;        // records of the list begun so far
  std::size_t skip_ = 0;         // depth of the cut value while inside it, else 0
  std::vector<std::size_t> too_deep_;
  std::optional<Error> error_;
};

// Runs a SAX reader over the text; strict: nothing but white space may follow the value.
template <class J, class Sax>
std::expected<void, Error> RunSax(std::string_view text, Sax& sax, bool strict) {
  bool ok = false;
  try {
    ok = J::sax_parse(text.begin(), text.end(), &sax, nlohmann::json::input_format_t::json, strict);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(Error{e.what(), 0, false});
  }
  if (sax.error()) return std::unexpected(*sax.error());
  if (!ok) return std::unexpected(Error{"syntax error", 0, false});
  return {};
}

}  // namespace detail

// The whole text as one JSON value (trailing bytes other than white space are an error), for
// nlohmann::json and nlohmann::ordered_json alike.
template <class J = nlohmann::json>
std::expected<J, Error> Parse(std::string_view text, std::size_t max_depth = kMaxDepth) {
  J out;
  detail::BoundedSax<J> sax(out, max_depth);
  if (auto ok = detail::RunSax<J>(text, sax, true); !ok) return std::unexpected(ok.error());
  return out;
}

// The first JSON value of the text, what follows it not read (as nlohmann's operator>> of a
// stream).
template <class J = nlohmann::json>
std::expected<J, Error> ParseFirst(std::string_view text, std::size_t max_depth = kMaxDepth) {
  J out;
  detail::BoundedSax<J> sax(out, max_depth);
  if (auto ok = detail::RunSax<J>(text, sax, false); !ok) return std::unexpected(ok.error());
  return out;
}

// A list answer: its value and the records of the list that nest too deep.
template <class J>
struct ListAnswer {
  J value;
  std::vector<std::size_t> too_deep;  // indices into the list, ascending
};

// For an answer that carries a list of records: the top value itself when list_key is empty,
// else the list under list_key of the top object (a page of a collection). Read as by Parse,
// except that a record nesting deeper than max_depth (counted from the top of the answer) does
// not fail the whole: it is cut where it gets too deep (the cut value is null, nothing deeper is
// built) and its index listed, so that the caller refuses that record alone.
template <class J = nlohmann::json>
std::expected<ListAnswer<J>, Error> ParseList(std::string_view text, std::string_view list_key,
                                              std::size_t max_depth = kMaxDepth) {
  ListAnswer<J> out;
  detail::ListSax<J> sax(out.value, list_key, max_depth);
  if (auto ok = detail::RunSax<J>(text, sax, true); !ok) return std::unexpected(ok.error());
  out.too_deep = std::move(sax.too_deep());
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
