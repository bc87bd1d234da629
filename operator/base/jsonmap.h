// Reading records out of JSON for the operator's packages: absent keys and null leave a field as
// it is, unknown keys are ignored, a value of the wrong JSON type throws (callers at a boundary
// turn it into an error value). Include it from .cc files: it brings nlohmann/json.
#pragma once

#include <optional>
#include <stdexcept>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace yub::op::base::jsonmap {

// Throws "json: cannot unmarshal <JSON type> into <into>" unless j is an object or null.
inline void RequireObject(const nlohmann::json& j, std::string_view into) {
  if (!j.is_object() && !j.is_null()) {
    throw std::invalid_argument(fmt::format("json: cannot unmarshal {} into {}", j.type_name(), into));
  }
}

// Reads key into out when j is an object holding it with a value other than null.
template <class T>
void Get(const nlohmann::json& j, const char* key, T& out) {
  if (!j.is_object()) return;
  auto it = j.find(key);
  if (it != j.end() && !it->is_null()) it->get_to(out);
}

template <class T>
void Get(const nlohmann::json& j, const char* key, std::optional<T>& out) {
  if (!j.is_object()) return;
  auto it = j.find(key);
  if (it != j.end() && !it->is_null()) out = it->get<T>();
}

}  // namespace yub::op::base::jsonmap
