/*
 * Answers paged list queries over JSON values held in memory. PageReply checks the paging
 * parameters, filters and sorts pointers to the caller's values, then writes one page as JSON
 * text. Filtering goes through MatchesFilter, which parses the expression again for each value and
 * evaluates it while parsing. Filters and sort keys share one dotted-path lookup and one text
 * form, so all comparisons are between strings. A parameter or filter that cannot be read becomes
 * a 400 reply.
 */
#include "testing/pellory_fake_pages.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <optional>

namespace yub::testsupport {
namespace {

using json = nlohmann::json;

// Walks objects only: "a.b" looks up "a", then "b" inside it, and a missing key or a non-object on
// the way gives nullptr. The result points into value and lives no longer than it.
const json* At(const json& value, const std::string& path) {
  const json* at = &value;
  size_t start = 0;
  for (;;) {
    size_t dot = path.find('.', start);
    std::string key = path.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (!at->is_object()) return nullptr;
    auto it = at->find(key);
    if (it == at->end()) return nullptr;
    at = &*it;
    if (dot == std::string::npos) return at;
    start = dot + 1;
  }
}

// Strings lose their JSON quotes, so a filter can name them bare; a number or boolean compares as
// its dump, such as 5 or true.
std::string TextOf(const json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

// "*" matches any run, everything else itself.
bool Glob(std::string_view pattern, std::string_view text) {
  size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      // On a mismatch the latest star takes one more character and matching resumes after it. With
      // "a*bc" on "abbc", the star first takes nothing, fails at the second b, then takes one b
      // and matches.
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// or := and ("," and)*; and := term (";" term)*; term := "(" or ")" | key "==" value
class FilterParser {
 public:
  // Keeps a reference and a view, so the value and the filter text must outlive the parser.
  FilterParser(const json& value, std::string_view text) : value_(value), s_(text) {}

  std::expected<bool, std::string> Run() {
    auto r = Or();
    // Text left over after a complete expression, such as a stray ")", is an error.
    if (r && pos_ != s_.size()) return Bad();
    return r;
  }

 private:
  std::unexpected<std::string> Bad() const {
    return std::unexpected("cannot read filter \"" + std::string(s_) + "\" at " + std::to_string(pos_));
  }

  std::expected<bool, std::string> Or() {
    auto left = And();
    if (!left) return left;
    bool r = *left;
    while (pos_ < s_.size() && s_[pos_] == ',') {
      ++pos_;
      // The right side is parsed even when the result is already true, since parsing is what moves
      // pos_ and finds syntax errors. And() does the same.
      auto next = And();
      if (!next) return next;
      r = r || *next;
    }
    return r;
  }

  std::expected<bool, std::string> And() {
    auto left = Term();
    if (!left) return left;
    bool r = *left;
    while (pos_ < s_.size() && s_[pos_] == ';') {
      ++pos_;
      auto next = Term();
      if (!next) return next;
      r = r && *next;
    }
    return r;
  }

  std::expected<bool, std::string> Term() {
    if (pos_ < s_.size() && s_[pos_] == '(') {
      ++pos_;
      auto inner = Or();
      if (!inner) return inner;
      if (pos_ >= s_.size() || s_[pos_] != ')') return Bad();
      ++pos_;
      return inner;
    }
    size_t eq = s_.find("==", pos_);
    if (eq == std::string_view::npos || eq == pos_) return Bad();
    std::string key(s_.substr(pos_, eq - pos_));
    // The search for "==" can run past the end of this term: "a,b==c" would give the key "a,b",
    // which is refused here.
    if (key.find_first_of(",;()") != std::string::npos) return Bad();
    pos_ = eq + 2;
    size_t end = s_.find_first_of(",;()", pos_);
    if (end == std::string_view::npos) end = s_.size();
    std::string_view want = s_.substr(pos_, end - pos_);
    pos_ = end;
    const json* got = At(value_, key);
    // A missing or null field matches nothing, not even "*".
    return got != nullptr && !got->is_null() && Glob(want, TextOf(*got));
  }

  const json& value_;
  std::string_view s_;
  size_t pos_ = 0;
};

std::optional<int> ToInt(const std::string& s) {
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole string must be a number that fits an int, so "", "12x" and an overflow all give
  // nullopt.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

FakeReply BadRequest(const std::string& message) {
  json doc = {{"majorErrorCode", 400}, {"minorErrorCode", "BAD_REQUEST"}, {"message", message},
              {"stackTrace", nullptr}};
  return {.status = 400, .body = doc.dump()};
}

}  // namespace

std::expected<bool, std::string> MatchesFilter(const json& value, const std::string& filter) {
  if (filter.empty()) return true;
  return FilterParser(value, filter).Run();
}

std::string SegmentAfter(const std::string& path, const std::string& base) {
  // Skips base and the slash after it: "/a/b/7/x" with base "/a/b" gives "7". The min keeps substr
  // from throwing when path is no longer than base.
  std::string rest = path.substr(std::min(path.size(), base.size() + 1));
  return rest.substr(0, rest.find('/'));
}

FakeReply PageReply(const FakeRequest& req, const std::vector<json>& values) {
  int page = 1, size = 25;
  if (std::string p = req.Query("page"); !p.empty()) {
    auto v = ToInt(p);
    if (!v || *v < 1) return BadRequest("invalid page \"" + p + "\"");
    page = *v;
  }
  if (std::string p = req.Query("pageSize"); !p.empty()) {
    auto v = ToInt(p);
    if (!v || *v < 1) return BadRequest("invalid pageSize \"" + p + "\"");
    // A larger request is cut to 128, and the reply reports the reduced size.
    size = std::min(*v, 128);
  }
  // Read once; without a filter or a sort key every value is kept in place, so that a page of a
  // large collection costs its own values rather than a pass over the whole collection.
  const std::string filter = req.Query("filter");
  std::string asc = req.Query("sortAsc"), desc = req.Query("sortDesc");
  const bool all = filter.empty() && asc.empty() && desc.empty();
  std::vector<const json*> kept;
  if (!all) {
    for (const auto& v : values) {
      auto m = MatchesFilter(v, filter);
      if (!m) return BadRequest(m.error());
      if (*m) kept.push_back(&v);
    }
  }
  if (!asc.empty() || !desc.empty()) {
    // sortAsc wins when both are given.
    const std::string& key = asc.empty() ? desc : asc;
    auto text = [&](const json* v) {
      const json* at = At(*v, key);
      // Values without the key sort as empty text, so they come first ascending and last
      // descending.
      return at == nullptr ? std::string() : TextOf(*at);
    };
    std::stable_sort(kept.begin(), kept.end(), [&](const json* a, const json* b) {
      // Order is by text, so "10" comes before "9". Descending swaps the operands instead of
      // reversing the list, which keeps ties in their original order.
      return asc.empty() ? text(b) < text(a) : text(a) < text(b);
    });
  }
  const size_t total = all ? values.size() : kept.size();
  // The document's text as its dump gives it (keys in order, no blanks), written out directly:
  // copying the page's values into a document first costs more than the rest of the answer, and
  // a paged read beside it pays for that in CPU time.
  std::string body = "{\"associations\":null,\"page\":" + std::to_string(page) +
                     ",\"pageCount\":" + std::to_string((total + size - 1) / size) +
                     ",\"pageSize\":" + std::to_string(size) + ",\"resultTotal\":" + std::to_string(total) +
                     ",\"values\":[";
  // Widened before multiplying, so a huge page number does not overflow int. A page past the end
  // skips the loop and yields an empty list with status 200.
  size_t first = static_cast<size_t>(page - 1) * static_cast<size_t>(size);
  for (size_t i = first; i < total && i < first + static_cast<size_t>(size); ++i) {
    if (i > first) body += ',';
    body += (all ? values[i] : *kept[i]).dump();
  }
  body += "]}";
  return {.status = 200, .body = std::move(body)};
}

}  // namespace yub::testsupport
