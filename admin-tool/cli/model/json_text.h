// Reading one text field of a JSON object the keeper or the middleware sent.
#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <string>

namespace yub::admin::model {

// Sets *out to the value of key; a missing or null key leaves it as it is. Another type than
// a text is an error with the reason.
inline std::expected<void, std::string> ReadJsonText(const nlohmann::json& obj, const char* key, std::string* out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return std::unexpected(std::string("cannot read the value of \"") + key + "\" as a text");
  *out = it->get<std::string>();
  return {};
}

}  // namespace yub::admin::model
