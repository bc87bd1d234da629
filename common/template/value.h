// Values a template runs on: JSON-like data plus caller values that print in their own form.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <variant>
#include <vector>

namespace yub::common::tmpl {

class Value;
using Array = std::vector<Value>;
using Object = std::map<std::string, Value, std::less<>>;

// A caller value: the engine prints it with Text() and treats it as a non-empty value.
class Custom {
 public:
  virtual ~Custom() = default;
  virtual std::string Text() const = 0;
  virtual std::string TypeName() const { return "value"; }
};

// The failure of a caller function. Callers derive their own kinds and get them back from the
// execution error with Error::As<T>().
class Failure {
 public:
  virtual ~Failure() = default;
  virtual std::string Message() const = 0;
};
using FailurePtr = std::shared_ptr<const Failure>;

// A plain failure with a fixed text.
FailurePtr Fail(std::string message);

using Args = std::span<const Value>;
using Result = std::expected<Value, FailurePtr>;
using Func = std::function<Result(Args)>;

struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
using FuncMap = std::unordered_map<std::string, Func, StringHash, std::equal_to<>>;

class Value {
 public:
  // kMissing is "no value" (an absent map key, no data); kNull is JSON null.
  enum class Kind : uint8_t { kMissing, kNull, kBool, kInt, kFloat, kString, kArray, kObject, kCustom, kFunc };

  Value() = default;
  static Value Null() { Value v; v.v_ = nullptr; return v; }
  Value(bool b) : v_(b) {}
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>)
  Value(T i) : v_(static_cast<int64_t>(i)) {}
  Value(double d) : v_(d) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Array a) : v_(std::make_shared<const Array>(std::move(a))) {}
  Value(Object o) : v_(std::make_shared<const Object>(std::move(o))) {}
  Value(std::shared_ptr<const Custom> c) : v_(std::move(c)) {}
  static Value Function(Func f) { Value v; v.v_ = std::make_shared<const Func>(std::move(f)); return v; }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_missing() const { return kind() == Kind::kMissing; }
  bool is_nil() const { return kind() <= Kind::kNull; }  // missing or null

  bool as_bool() const { return std::get<bool>(v_); }
  int64_t as_int() const { return std::get<int64_t>(v_); }
  double as_float() const { return std::get<double>(v_); }
  const std::string& as_string() const { return std::get<std::string>(v_); }
  const Array& as_array() const { return *std::get<std::shared_ptr<const Array>>(v_); }
  const Object& as_object() const { return *std::get<std::shared_ptr<const Object>>(v_); }
  const Custom& as_custom() const { return *std::get<std::shared_ptr<const Custom>>(v_); }
  const std::shared_ptr<const Custom>& custom_ptr() const { return std::get<std::shared_ptr<const Custom>>(v_); }
  const Func& as_func() const { return *std::get<std::shared_ptr<const Func>>(v_); }

  // The value's default text form ("%v").
  std::string Text() const;
  // Name of the value's type as error texts show it.
  std::string TypeName() const;
  // Truth as conditions see it: false, 0, nil and empty texts and collections are false.
  bool Truth() const;

 private:
  std::variant<std::monostate, std::nullptr_t, bool, int64_t, double, std::string,
               std::shared_ptr<const Array>, std::shared_ptr<const Object>,
               std::shared_ptr<const Custom>, std::shared_ptr<const Func>>
      v_;
};

// Appends the default text form of v.
void AppendText(std::string& out, const Value& v);

}  // namespace yub::common::tmpl
