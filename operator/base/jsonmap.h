// Reading records out of JSON for the operator's packages: absent keys and null leave a field as
// it is, unknown keys are ignored, a value of the wrong JSON type throws (callers at a boundary
// turn it into an error value). Include it from .cc files: it brings nlohmann/json.
#pragma once

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/jsonmap/record.h"

namespace yub::op::base::jsonmap {

using ::yub::common::jsonmap::RequireObject;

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
