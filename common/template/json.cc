/*
 * Copies a JSON tree into template values by recursion, filling arrays and objects with their
 * converted children before wrapping them.
 */
#include "common/template/json.h"

#include <nlohmann/json.hpp>

namespace yub::common::tmpl {

Value FromJson(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::null: return Value::Null();
    case nlohmann::json::value_t::boolean: return Value(j.get<bool>());
    case nlohmann::json::value_t::number_integer: return Value(j.get<int64_t>());
    case nlohmann::json::value_t::number_unsigned: {
      auto u = j.get<uint64_t>();
      // Up to 2^63-1 the number fits int64_t; 9223372036854775808 and above become doubles and may
      // be rounded.
      if (u <= static_cast<uint64_t>(INT64_MAX)) return Value(static_cast<int64_t>(u));
      return Value(static_cast<double>(u));
    }
    case nlohmann::json::value_t::number_float: return Value(j.get<double>());
    case nlohmann::json::value_t::string: return Value(j.get<std::string>());
    case nlohmann::json::value_t::array: {
      Array a;
      a.reserve(j.size());
      for (const auto& e : j) a.push_back(FromJson(e));
      return Value(std::move(a));
    }
    case nlohmann::json::value_t::object: {
      Object o;
      for (const auto& [k, e] : j.items()) o.emplace(k, FromJson(e));
      return Value(std::move(o));
    }
    // Binary and discarded JSON values have no template counterpart and end up null.
    default: return Value::Null();
  }
}

}  // namespace yub::common::tmpl
