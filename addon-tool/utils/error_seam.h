// Temporary stand-in for the tool's error type until addon-tool/errors lands; offers the subset
// of its interface that this package uses, under the same names.
#pragma once

#include <exception>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/core.h>

namespace yub::addon::errors {

// An error is a shared text, and a null pointer means no error. An error made from an empty text
// still counts as one.
class Error {
 public:
  Error() = default;
  explicit operator bool() const { return text_ != nullptr; }
  // Compares identity, not wording: a copy equals its source, two calls of New("x") differ, and
  // two empty errors are equal.
  friend bool operator==(const Error& a, const Error& b) { return a.text_ == b.text_; }
  std::string Plain() const { return text_ ? *text_ : "<nil>"; }
  static Error Make(std::string text) {
    Error e;
    e.text_ = std::make_shared<std::string>(std::move(text));
    return e;
  }

 private:
  std::shared_ptr<std::string> text_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline Error New(std::string msg) { return Error::Make(std::move(msg)); }
inline Error Foreign(std::string text) { return Error::Make(std::move(text)); }
template <class... Args>
Error Newf(fmt::format_string<Args...> format, Args&&... args) {
  return Error::Make(fmt::format(format, std::forward<Args>(args)...));
}
// Puts the texts in front, outermost first: Wrap(New("c"), "a", "b") reads "a: b: c". The result
// is a new error, unequal to the one wrapped.
template <class... Texts>
Error Wrap(Error value, const Texts&... texts) {
  // No error stays no error, so wrapping cannot create a failure.
  if (!value) return value;
  std::string text;
  std::vector<std::string_view> parts{std::string_view(texts)...};
  for (std::string_view t : parts) {
    if (!text.empty()) text += ": ";
    text += t;
  }
  // With nothing to add, the same error is returned and keeps its identity.
  if (text.empty()) return value;
  return Error::Make(text + ": " + value.Plain());
}
// Turns a caught exception into an error; a null pointer gives an empty one.
template <class... Texts>
Error Wrap(std::exception_ptr fault, const Texts&... texts) {
  if (!fault) return {};
  std::string what;
  try {
    std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "unknown fault";
  }
  return Wrap(Error::Make(what), texts...);
}

}  // namespace yub::addon::errors

// Formats an error as its plain text, so string options such as width apply, and an empty error
// prints "<nil>".
template <>
struct fmt::formatter<yub::addon::errors::Error> : fmt::formatter<std::string> {
  template <class Ctx>
  auto format(const yub::addon::errors::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string>::format(e.Plain(), ctx);
  }
};
