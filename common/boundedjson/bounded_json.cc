#include "common/boundedjson/bounded_json.h"

#include <utility>
#include <vector>

namespace yub::common::boundedjson {
namespace {

template <class J>
bool DeeperThanImpl(const J& value, std::size_t max_depth) {
  // (value, its depth); a scalar at depth d adds nothing, a container at d holds values at d+1.
  std::vector<std::pair<const J*, std::size_t>> todo{{&value, 0}};
  while (!todo.empty()) {
    auto [v, d] = todo.back();
    todo.pop_back();
    if (!v->is_structured()) continue;
    if (d + 1 > max_depth) return true;
    for (const auto& child : *v) {
      if (child.is_structured()) todo.emplace_back(&child, d + 1);
    }
  }
  return false;
}

}  // namespace

std::string TooDeepText(std::size_t max_depth) {
  return "nesting deeper than " + std::to_string(max_depth) + " levels";
}

nlohmann::json ParseOrDiscarded(std::string_view text, std::size_t max_depth) {
  auto v = Parse(text, max_depth);
  if (!v) return nlohmann::json(nlohmann::json::value_t::discarded);
  return std::move(*v);
}

bool Accept(std::string_view text, std::size_t max_depth) { return Parse(text, max_depth).has_value(); }

bool DeeperThan(const nlohmann::json& value, std::size_t max_depth) {
  return DeeperThanImpl(value, max_depth);
}
bool DeeperThan(const nlohmann::ordered_json& value, std::size_t max_depth) {
  return DeeperThanImpl(value, max_depth);
}

}  // namespace yub::common::boundedjson
