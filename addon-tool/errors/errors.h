// The one error type of the add-on tool. An Error is a shared handle to an error value: either the
// tool's own (a PlrExtError: message, wrapped error, cause and the call stack of where it was made)
// or a foreign error that only has a text. A default-constructed Error is "no error".
//
//   Result<Config> Load(...) {
//     if (bad) return std::unexpected(errors::Newf("invalid key {}", key));
//     auto r = Read(path);
//     if (!r) return std::unexpected(errors::Wrap(r.error(), "reading config"));
//   }
//
// Print forms: Plain() (parts joined by ": "), Detailed() (messages and call stacks over several
// lines), Quoted(); fmt's "{}" gives the plain form, "{:+}" the detailed one, "{:q}" the quoted.
// Errors are made and read by one thread and handed to others only when finished; CausedBy
// changes its receiver without a lock.
#pragma once

#include <exception>
#include <expected>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "addon-tool/errors/stack.h"

namespace yub::addon::errors {

class ErrorValue;
class PlrExtError;

// A shared, nullable reference to an error value. Copies refer to the same value.
class Error {
 public:
  Error() = default;
  explicit Error(std::shared_ptr<ErrorValue> value) : value_(std::move(value)) {}

  explicit operator bool() const { return value_ != nullptr; }
  // Same error object.
  friend bool operator==(const Error& a, const Error& b) { return a.value_ == b.value_; }

  std::string Plain() const;     // "<nil>" for no error
  std::string Detailed() const;  // "<nil>" for no error; call stacks as raw addresses
  // The detailed form for the user: the call stacks resolved within the process's time limit
  // (see ShownScope).
  std::string Shown() const;
  // The wrapped error's text in double quotes with escapes; empty when nothing is wrapped.
  std::string Quoted() const;

  // The tool's own error, or null for a foreign one (and for no error).
  PlrExtError* Own() const;
  // The cause attached with CausedBy; no error for a foreign error.
  Error Cause() const;
  // The stack captured when the error was made; null when none (or foreign).
  StackPtr Stack() const;
  // Attaches a cause (see PlrExtError::CausedBy) and returns this same error. A foreign error
  // takes no cause and is returned unchanged.
  Error CausedBy(const Error& cause) const;

  const std::shared_ptr<ErrorValue>& value() const { return value_; }

 private:
  std::shared_ptr<ErrorValue> value_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// Any error: its plain text and its detailed form (the text, for a simple error).
class ErrorValue {
 public:
  virtual ~ErrorValue() = default;
  virtual std::string Text() const = 0;
  virtual std::string DetailedText() const { return Text(); }
};

// The tool's own error value. Immutable once made, except for CausedBy.
class PlrExtError : public ErrorValue {
 public:
  virtual errors::Error Cause() const = 0;
  // When the cause is no error nothing changes; the tool's own cause is attached as it is, a
  // foreign one inside a box of its own (empty message, empty stack). Returns `self`, the handle
  // of this error.
  virtual errors::Error CausedBy(const errors::Error& self, const errors::Error& cause) = 0;
  virtual std::string Error() const = 0;
  virtual StackPtr Stack() const = 0;

  virtual const std::string& Message() const = 0;
  virtual errors::Error Wrapped() const = 0;
  // The captured stack as frames; empty when the error has none.
  virtual errors::StackTrace StackTrace() const = 0;
};

// A fault: the C++ form of an unrecoverable failure raised inside an operation (the panic-level
// log raises one). Operation boundaries catch it and turn it into an error with Wrap.
class Fault : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A foreign error with only a text (as made by a library or the system).
Error Foreign(std::string text);
// A foreign error from a system error code, with the system's text.
Error FromErrorCode(std::error_code ec);

namespace detail {
Error NewAt(std::string msg);
Error WrapAt(Error value, std::string text);
Error WrapFaultAt(std::exception_ptr fault, std::string text);
Error CombineAt(const std::vector<Error>& list);
std::string JoinTexts(std::initializer_list<std::string_view> texts);
}  // namespace detail

// The wrappers are forced inline so that the stack starts at the function that made the error.

// A new error with this message and the caller's stack.
[[gnu::always_inline]] inline Error New(std::string msg) { return detail::NewAt(std::move(msg)); }

// A new error with the formatted message and the caller's stack.
template <class... Args>
[[gnu::always_inline]] inline Error Newf(fmt::format_string<Args...> format, Args&&... args) {
  return detail::NewAt(fmt::format(format, std::forward<Args>(args)...));
}

// No error for no error. Otherwise the texts joined with ": " become the message: the tool's own
// error with no text comes back unchanged, with a text it is wrapped without a stack of its own;
// a foreign error is wrapped with a fresh stack.
template <class... Texts>
[[gnu::always_inline]] inline Error Wrap(Error value, const Texts&... texts) {
  return detail::WrapAt(std::move(value), detail::JoinTexts({std::string_view(texts)...}));
}

// A caught fault (a value that is no error): wrapped as a foreign error whose text is the fault's
// text, with a fresh stack. No error for a null pointer.
template <class... Texts>
[[gnu::always_inline]] inline Error Wrap(std::exception_ptr fault, const Texts&... texts) {
  return detail::WrapFaultAt(std::move(fault), detail::JoinTexts({std::string_view(texts)...}));
}

// As Wrap, with the one text made from the format; an empty result counts as no text.
template <class... Args>
[[gnu::always_inline]] inline Error Wrapf(Error value, fmt::format_string<Args...> format,
                                          Args&&... args) {
  return detail::WrapAt(std::move(value), fmt::format(format, std::forward<Args>(args)...));
}

// No error for an empty list; else one new error whose message is "[" the plain forms separated
// by one blank "]" ("<nil>" for an entry that is no error), with the caller's stack.
[[gnu::always_inline]] inline Error Combine(const std::vector<Error>& list) {
  return detail::CombineAt(list);
}

}  // namespace yub::addon::errors

// "{}" plain, "{:+}" detailed, "{:q}" quoted.
template <>
struct fmt::formatter<yub::addon::errors::Error> {
  char form = 'v';
  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && (*it == '+' || *it == 'q')) form = *it++;
    if (it != ctx.end() && *it != '}') ctx.on_error("invalid error format");
    return it;
  }
  template <class Ctx>
  auto format(const yub::addon::errors::Error& e, Ctx& ctx) const {
    std::string s = form == '+' ? e.Detailed() : form == 'q' ? e.Quoted() : e.Plain();
    return fmt::format_to(ctx.out(), "{}", s);
  }
};
