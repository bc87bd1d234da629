/*
 * Parses selector text into requirements and tests label maps against them. The text is cut at its
 * top-level commas, each term becomes one Requirement, and Matches demands that all of them hold.
 * Labels and fields share the parser; a flag limits fields to comparisons. One bad term fails the
 * whole selector.
 */
#include "operator/kube/selector.h"

#include <algorithm>

namespace yub::op::kube {

namespace {

std::string_view Trim(std::string_view s) {
  auto b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

// Splits at commas that stand outside parentheses.
std::vector<std::string_view> SplitTerms(std::string_view text) {
  // The depth count keeps "a in (1,2),b" as two terms. The piece after the last comma is added
  // even when empty, so "a=b," yields an empty term, which ParseTerm then rejects.
  std::vector<std::string_view> out;
  int depth = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '(') ++depth;
    else if (text[i] == ')') --depth;
    else if (text[i] == ',' && depth == 0) {
      out.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  out.push_back(text.substr(start));
  return out;
}

bool ValidKey(std::string_view k) {
  if (k.empty()) return false;
  return std::none_of(k.begin(), k.end(), [](char c) {
    return c == ' ' || c == '\t' || c == '=' || c == '!' || c == '(' || c == ')' || c == ',';
  });
}

base::Result<Requirement> ParseTerm(std::string_view term, bool fields) {
  auto bad = [&] { return base::Fail(base::Errorf("unable to parse requirement: \"{}\"", std::string(term))); };
  std::string_view t = Trim(term);
  // Order matters: "=" also occurs inside "==" and "!=", so it is tried last. In "a=b=c" the first
  // "=" splits off "b=c", which is refused for its own "=". An empty value, as in "a=", is
  // allowed.
  for (const char* op : {"==", "!=", "="}) {
    auto p = t.find(op);
    if (p == std::string_view::npos) continue;
    std::string_view key = Trim(t.substr(0, p)), value = Trim(t.substr(p + std::string_view(op).size()));
    if (!ValidKey(key) || value.find_first_of("=!(), \t") != std::string_view::npos) return bad();
    return Requirement{std::string(key), op, {std::string(value)}};
  }
  if (fields) return bad();
  if (!t.empty() && t.front() == '!') {
    std::string_view key = Trim(t.substr(1));
    if (!ValidKey(key)) return bad();
    return Requirement{std::string(key), "!", {}};
  }
  // With no parenthesis the term is a bare key that must exist; "a in 1" fails here because of its
  // spaces.
  auto open = t.find('(');
  if (open == std::string_view::npos) {
    if (!ValidKey(t)) return bad();
    return Requirement{std::string(t), "exists", {}};
  }
  if (t.back() != ')') return bad();
  std::string_view head = Trim(t.substr(0, open));
  // The last blank separates key from operator, so extra blanks between them do no harm; the key
  // is trimmed.
  auto sp = head.find_last_of(" \t");
  if (sp == std::string_view::npos) return bad();
  std::string_view key = Trim(head.substr(0, sp)), op = head.substr(sp + 1);
  if (!ValidKey(key) || (op != "in" && op != "notin")) return bad();
  Requirement r{std::string(key), std::string(op), {}};
  // Drops both parentheses: "tier in (1, 2)" has 14 characters with "(" at 8, leaving the 4
  // characters "1, 2".
  std::string_view inner = t.substr(open + 1, t.size() - open - 2);
  for (auto v : SplitTerms(inner)) {
    v = Trim(v);
    if (v.find_first_of("=!() \t") != std::string_view::npos) return bad();
    r.values.emplace_back(v);
  }
  return r;
}

// The requirements go to out; the returned Selector is an empty one that only signals success, and
// callers look at nothing but its error.
base::Result<Selector> Parse(std::string_view text, bool fields, std::vector<Requirement>& out) {
  if (Trim(text).empty()) return Selector();
  for (auto term : SplitTerms(text)) {
    auto r = ParseTerm(term, fields);
    if (!r) return base::Fail(r.error());
    out.push_back(std::move(*r));
  }
  return Selector();
}

}  // namespace

base::Result<Selector> Selector::ParseLabels(std::string_view text) {
  Selector s;
  if (auto r = Parse(text, false, s.reqs_); !r) return base::Fail(r.error());
  return s;
}

base::Result<Selector> Selector::ParseFields(std::string_view text) {
  Selector s;
  if (auto r = Parse(text, true, s.reqs_); !r) return base::Fail(r.error());
  return s;
}

// A missing label satisfies "!=", "notin" and "!", and fails the other operators. values[0] exists
// for comparisons because ParseTerm always stores one value there, even an empty one.
bool Selector::Matches(const std::map<std::string, std::string>& labels) const {
  for (const auto& r : reqs_) {
    auto it = labels.find(r.key);
    bool has = it != labels.end();
    bool ok = true;
    if (r.op == "=" || r.op == "==") ok = has && it->second == r.values[0];
    else if (r.op == "!=") ok = !has || it->second != r.values[0];
    else if (r.op == "in") ok = has && std::find(r.values.begin(), r.values.end(), it->second) != r.values.end();
    else if (r.op == "notin") ok = !has || std::find(r.values.begin(), r.values.end(), it->second) == r.values.end();
    else if (r.op == "exists") ok = has;
    else if (r.op == "!") ok = !has;
    if (!ok) return false;
  }
  return true;
}

}  // namespace yub::op::kube
