// A JSON value (an entity's payload, a type's schema, an answer read as an object) held behind a
// pointer, so that headers of the operator need no JSON library; code that reads or builds one
// includes <nlohmann/json.hpp> and uses get(). A plain value: not shared between copies; one
// thread at a time.
#pragma once

#include <memory>

#include <nlohmann/json_fwd.hpp>

namespace yub::op::plrclient {

class JsonValue {
 public:
  JsonValue();  // null
  JsonValue(const nlohmann::json& value);  // NOLINT: converts
  ~JsonValue();
  JsonValue(const JsonValue& other);
  JsonValue& operator=(const JsonValue& other);
  JsonValue(JsonValue&&) noexcept;
  JsonValue& operator=(JsonValue&&) noexcept;

  nlohmann::json& get() { return *v_; }
  const nlohmann::json& get() const { return *v_; }
  // Null, or an empty object, list or text: left out of a body where a key is omitted when empty.
  bool empty() const;

 private:
  std::unique_ptr<nlohmann::json> v_;
};

}  // namespace yub::op::plrclient
