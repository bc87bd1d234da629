// Values of log fields and message parts: texts, numbers, booleans and errors.
#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>

#include "addon-tool/errors/errors.h"

namespace yub::addon::logging {

class Value {
 public:
  using Data = std::variant<std::nullptr_t, bool, std::int64_t, std::uint64_t, double, std::string,
                            errors::Error>;

  Value() : data_(nullptr) {}
  Value(std::nullptr_t) : data_(nullptr) {}
  Value(bool b) : data_(b) {}
  template <std::signed_integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  Value(T v) : data_(static_cast<std::int64_t>(v)) {}
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  Value(T v) : data_(static_cast<std::uint64_t>(v)) {}
  Value(double v) : data_(v) {}
  Value(float v) : data_(static_cast<double>(v)) {}
  Value(const char* s) : data_(std::string(s)) {}
  Value(std::string s) : data_(std::move(s)) {}
  Value(std::string_view s) : data_(std::string(s)) {}
  Value(errors::Error e) : data_(std::move(e)) {}

  const Data& data() const { return data_; }
  bool IsText() const { return std::holds_alternative<std::string>(data_); }
  // The default text form: texts unchanged, errors in their plain form, floats in their shortest
  // form (exponent below 1e-4 and from 1e6 on), "<nil>" for none.
  std::string Text() const;

 private:
  Data data_;
};

// Field name to value; kept in name order.
using Fields = std::map<std::string, Value>;

}  // namespace yub::addon::logging
